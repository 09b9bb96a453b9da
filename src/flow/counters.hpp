// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The counter set of a flow end, beside the code that counts; docs/metrics.md names every value.
#include "metrics/registry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::metrics {

// How a flow ended.
enum class end_e { eot, timeout, breach, interrupted, none };

struct FlowCounters final : Source {
    explicit FlowCounters(labels_t labels) : Source(std::move(labels)) {}
    void collect(std::vector<Sample>& out) const override;
    // The first end counts; a flow ends once.
    void ended(end_e how) noexcept
    {
        if (end.get() == static_cast<std::int64_t>(end_e::none)) end.set(static_cast<std::int64_t>(how));
    }

    Counter dats, pays;
    Gauge credit_in_flight;
    Counter stalls;
    Duration stall_time;
    Gauge end{static_cast<std::int64_t>(end_e::none)};
    // The giver's credit round trip: from its first DAT after a PAY (or the BOT) to the
    // next PAY. The start is the flow thread's alone; zero: no DAT waits for a PAY.
    Histogram credit_round_trip;
    std::chrono::steady_clock::time_point round_trip_from{};
    void giver_sent_dat() noexcept
    {
        if (round_trip_from == std::chrono::steady_clock::time_point{})
            round_trip_from = std::chrono::steady_clock::now();
    }
    void giver_took_pay() noexcept
    {
        if (round_trip_from == std::chrono::steady_clock::time_point{}) return;
        credit_round_trip.observe(std::chrono::steady_clock::now() - round_trip_from);
        round_trip_from = {};
    }
    Registration reg{*this};
};

}  // namespace qel::metrics
