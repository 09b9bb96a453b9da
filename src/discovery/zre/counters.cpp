// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/counters.hpp"

#include <iterator>

namespace qel::metrics {

namespace {
// Turns a discovery agent's counters into metric samples: single values go out as they are, the
// two counter arrays as one labelled sample per enumerator. An enumerator's value indexes both the
// counter array and the name table, so the names must stand in the enum's order.
const char* const peer_refused_names[] = {"undecodable", "bad_beacon",  "bad_endpoint", "header_bound",
                                          "lost_messages", "wrong_key", "not_allowed", "revoked"};
const char* const peer_event_names[] = {"enter", "exit", "evasive"};
// Stops the build when an enumerator is added without a name. Two swapped names would pass and
// label the counts wrongly.
static_assert(std::size(peer_refused_names) == static_cast<std::size_t>(peer_refused_e::count_));
static_assert(std::size(peer_event_names) == static_cast<std::size_t>(peer_event_e::count_));
}  // namespace

void AgentCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_peers", peers.get());
    for (std::size_t i = 0; i < events.size(); ++i)
        put(out, "qel_peer_events_total", "event", peer_event_names[i], events[i].get());
    put(out, "qel_peer_beacons_received_total", beacons_received.get());
    put(out, "qel_peer_beacons_sent_total", beacons_sent.get());
    for (std::size_t i = 0; i < refused.size(); ++i)
        put(out, "qel_peer_input_refused_total", "reason", peer_refused_names[i], refused[i].get());
    put(out, "qel_peer_gossip_tuples_total", gossip_tuples.get());
}

}  // namespace qel::metrics
