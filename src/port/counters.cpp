// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "port/counters.hpp"

#include <iterator>

namespace qel::metrics {

namespace {
// Turns a port's counters into named samples; the reason texts stand in refused_e order, so
// too_large, value 2, reads refused[2] and the third text.
const char* const refused_names[] = {"undecodable", "unroutable", "too_large"};
}  // namespace

void PortCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_port_messages_sent_total", messages_sent.get());
    put(out, "qel_port_messages_received_total", messages_received.get());
    put(out, "qel_port_bytes_sent_total", bytes_sent.get());
    put(out, "qel_port_bytes_received_total", bytes_received.get());
    put(out, "qel_port_send_waits_total", send_waits.get());
    put(out, "qel_port_send_wait_seconds_total", send_wait_time.seconds());
    // The bound is the size of refused, not of refused_names: a new reason needs the enum, the
    // array and the texts extended together, or this reads past the texts.
    for (std::size_t i = 0; i < refused.size(); ++i)
        put(out, "qel_port_messages_refused_total", "reason", refused_names[i], refused[i].get());
    // A gauge, not a running total, hence no _total suffix.
    put(out, "qel_port_connections", connections.get());
}

}  // namespace qel::metrics
