// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Port's watch on the connections its socket accepted, read by a thread of its own.
#include "metrics/registry.hpp"
#include "qel/port.hpp"

#include <zmq.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qel {

// The connections a bound port has accepted, seen through a socket monitor that lives as
// long as the port. libzmq lends no other view of them, and offline() needs one: an
// unbind stops what is queued here from leaving, so a port that closes right after its
// last send can lose that message.
//
// A thread of its own reads the monitor as the events come. The monitor's queue cannot be
// bounded (libzmq's I/O thread blocks on a full one, stalling the port), so it must never
// wait for the port's owner: a port that nobody calls would otherwise keep every event of
// the connections peers make and end.
struct Port::Watch {
    Watch(zmq::context_t& ctx, const std::string& port_name, metrics::Gauge* open)
        : name(port_name), monitor(ctx, zmq::socket_type::pair), connections(open)
    {
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch()
    {
        stop = true;
        if (reader.joinable()) reader.join();
    }
    void run() noexcept;
    // Takes in one event; false once the monitor has stopped. Called with the lock held.
    bool apply(const zmq::multipart_t& event);

    const std::string name;
    zmq::socket_t monitor;  // the reader's alone once it runs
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
    // Set by the port on its way out; the reader also ends on the monitor's stop event.
    std::atomic<bool> stop{false};
    std::thread reader;
};

}  // namespace qel
