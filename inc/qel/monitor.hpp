// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A socket's monitor read on a thread of its own: libzmq's events about the socket's
// connections (connected, accepted, handshake done or failed, closed), each naming both
// ends. The library's one monitor reader: its ports and secure sockets watch through the
// same code, and programs built on the library (the qel program's connection watch) take
// it from here.
#include "qel/export.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qel {

struct SocketEvent {
    std::uint64_t id = 0;     // one ZMQ_EVENT_* bit
    std::uint64_t value = 0;  // the first value (a descriptor, an error number or code); 0 when none
    std::string local;        // our endpoint
    std::string remote;       // the peer's, for events about one connection; may be empty
};

class QEL_API SocketMonitor {
  public:
    using event_fn = std::function<void(const SocketEvent&)>;

    // Watches events (ZMQ_EVENT_* bits) of sock, a socket of ctx, and calls on_event for
    // each as it comes, on the monitor's thread; made by the thread that owns sock, before
    // its binds and connects whose events it should see. The thread never waits for
    // on_event's caller: keep on_event short. Throws zmq::error_t when libzmq will not
    // monitor the socket.
    SocketMonitor(zmq::context_t& ctx, zmq::socket_t& sock, int events, event_fn on_event);
    // stop().
    ~SocketMonitor();
    SocketMonitor(const SocketMonitor&) = delete;
    SocketMonitor& operator=(const SocketMonitor&) = delete;

    // Ends the monitor and joins its thread: on_event is not called once this returns.
    // Idempotent; by the thread that owns sock, before sock closes. Does not block beyond
    // the event on_event is handling.
    void stop() noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qel
