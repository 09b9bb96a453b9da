// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "flow/counters.hpp"

#include <iterator>

namespace qel::metrics {

namespace {
// Writes one flow's counters out as named samples. These names are indexed by the value of end_e,
// so their order must match the enum.
const char* const end_names[] = {"eot", "timeout", "breach", "interrupted"};
}  // namespace

void FlowCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_flow_dats_total", dats.get());
    put(out, "qel_flow_pays_total", pays.get());
    put(out, "qel_flow_credit_in_flight", credit_in_flight.get());
    put(out, "qel_flow_credit_stalls_total", stalls.get());
    put(out, "qel_flow_credit_stall_seconds_total", stall_time.seconds());
    credit_round_trip.collect(*this, out, "qel_flow_credit_round_trip_seconds");
    // Read once so that the four samples agree: timeout gives 0 1 0 0, while none is 4, matches no
    // index and gives four zeros.
    const auto how = end.get();
    for (std::size_t i = 0; i < std::size(end_names); ++i)
        put(out, "qel_flow_ends_total", "end", end_names[i], how == static_cast<std::int64_t>(i) ? 1 : 0);
}

}  // namespace qel::metrics
