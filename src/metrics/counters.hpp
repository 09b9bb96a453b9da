// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The counter set of each kind of counted object. The owner holds its set for its own
// lifetime and updates it from its own thread; docs/metrics.md names every value.
#include "metrics/registry.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace qel::metrics {

using clock_t_ = std::chrono::steady_clock;

// Counts one wait and adds its time when it ends, however it ends; nothing when the
// object is not counted (null).
class Timed {
  public:
    Timed(Counter* count, Duration* time) : m_time(time)
    {
        if (!m_time) return;
        count->add();
        m_start = clock_t_::now();
    }
    ~Timed()
    {
        if (m_time) m_time->add(clock_t_::now() - m_start);
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

  private:
    Duration* m_time;
    clock_t_::time_point m_start{};
};

// Why a port refused a message.
enum class refused_e { undecodable, unroutable, too_large };

struct PortCounters final : Source {
    explicit PortCounters(const std::string& port) : Source({{"node", ""}, {"port", port}}) {}
    void collect(std::vector<Sample>& out) const override;

    Counter messages_sent, messages_received, bytes_sent, bytes_received;
    Counter send_waits;
    Duration send_wait_time;
    std::array<Counter, 3> refused;  // by refused_e
    Gauge connections;               // written by the port's connection watch
    Registration reg{*this};

    void sent(std::size_t bytes) noexcept
    {
        messages_sent.add();
        bytes_sent.add(bytes);
    }
    void received(std::size_t bytes) noexcept
    {
        messages_received.add();
        bytes_received.add(bytes);
    }
    void refuse(refused_e why) noexcept { refused[static_cast<std::size_t>(why)].add(); }
};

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
    Registration reg{*this};
};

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

// A broker as a whole.
struct BrokerCounters final : Source {
    BrokerCounters() : Source({}) {}
    void collect(std::vector<Sample>& out) const override;

    Gauge queue_bytes;
    Counter dropped, expired, workers_lost;
    Registration reg{*this};
};

// One service of a broker, for as long as the broker keeps its record.
struct ServiceCounters final : Source {
    explicit ServiceCounters(const std::string& service) : Source({{"service", service}}) {}
    void collect(std::vector<Sample>& out) const override;

    Counter requests, replies;
    Gauge queue_requests, queue_bytes, workers;
    Registration reg{*this};
};

struct HubCounters final : Source {
    HubCounters() : Source({}) {}
    void collect(std::vector<Sample>& out) const override;

    Gauge clients, tuples;
    Counter evictions;  // a copy of the table's own count
    Registration reg{*this};
};

}  // namespace qel::metrics
