// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Port's watch on the connections its socket accepted, read by a thread of its own.
#include "core/monitor.hpp"
#include "metrics/registry.hpp"
#include "qel/port.hpp"

#include <zmq.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qel {

// The connections a bound port has accepted, seen through a socket monitor that lives as
// long as the port. libzmq lends no other view of them, and offline() needs one: an
// unbind stops what is queued here from leaving, so a port that closes right after its
// last send can lose that message.
//
// A thread of its own (core::Monitor) reads the monitor as the events come: a port that
// nobody calls would otherwise keep every event of the connections peers make and end.
struct Port::Watch {
    Watch(const std::string& port_name, metrics::Gauge* open) : name(port_name), connections(open) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { monitor.reset(); }
    // Takes in one event. Called with the lock held.
    void apply(const core::MonitorEvent& ev);

    const std::string name;
    metrics::Gauge* connections;  // the port's counter of open connections, if counted
    std::mutex mutex;
    std::condition_variable changed;
    // File descriptors of accepted connections that are still open.
    std::unordered_set<std::uint32_t> accepted;
    // While offline() watches its unbinds: endpoints of closed sockets, in order.
    bool collect_closed{false};
    std::vector<std::string> closed;
    // The reader has stopped: what the watch holds no longer changes.
    bool ended{false};
    // Last, so it stops before what its thread writes goes.
    std::optional<core::Monitor> monitor;
};

}  // namespace qel
