// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The counter set of a discovery agent, beside the code that counts; docs/metrics.md names every value.
#include "metrics/registry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::metrics {

// Peer input a discovery agent refused, by reason.
enum class peer_refused_e {
    undecodable, bad_beacon, bad_endpoint, header_bound, lost_messages,
    // secure mode: a mailbox message whose connection's key is not its UUID's, a beacon
    // of a key our allow list does not admit, input of a key taken out of the list
    wrong_key, not_allowed, revoked,
    count_
};
// Discovery events.
enum class peer_event_e { enter, exit, evasive, count_ };

struct AgentCounters final : Source {
    explicit AgentCounters(const std::string& node) : Source({{"node", node}}) {}
    void collect(std::vector<Sample>& out) const override;

    Gauge peers;
    std::array<Counter, static_cast<std::size_t>(peer_event_e::count_)> events;
    Counter beacons_received, beacons_sent;
    std::array<Counter, static_cast<std::size_t>(peer_refused_e::count_)> refused;
    Counter gossip_tuples;
    Registration reg{*this};

    void event(peer_event_e e) noexcept { events[static_cast<std::size_t>(e)].add(); }
    void refuse(peer_refused_e r) noexcept { refused[static_cast<std::size_t>(r)].add(); }
};

}  // namespace qel::metrics
