// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The one reader of libzmq's socket monitors. MonitorPipe opens a version 2 monitor of a
// socket (events name both ends of a connection) and reads its events, decoded, for an
// owner that polls it in a loop of its own (the gossip client). Monitor adds a thread that
// reads them as they come (a port's connection watch, the refusal watch): the monitor's
// queue cannot be bounded without stalling libzmq's I/O thread, so its reader must never
// wait for an owner that is busy.
#include "core/monitor_event.hpp"

#include <zmq.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace qel::core {

using monitor_fn = std::function<void(const MonitorEvent&)>;

class MonitorPipe {
  public:
    // Monitors nothing.
    MonitorPipe() = default;
    // Monitors events (ZMQ_EVENT_* bits; the stop event is always added) of sock, a socket
    // of ctx, on an inproc endpoint of its own; by the thread that owns sock. Throws
    // zmq::error_t when libzmq will not monitor it, with nothing left behind.
    MonitorPipe(zmq::context_t& ctx, zmq::socket_t& sock, int events);
    ~MonitorPipe() { stop(); }
    MonitorPipe(const MonitorPipe&) = delete;
    MonitorPipe& operator=(const MonitorPipe&) = delete;

    bool active() const { return m_sock != nullptr; }
    // The reader, to poll for ZMQ_POLLIN.
    zmq::socket_t& socket() { return m_reader; }
    // Hands up to max queued events to on_event without waiting, in order; false once the
    // monitor has stopped (its stop event read). Frames that are not an event are skipped.
    // zmq::error_t when the reader breaks (EINTR included: nothing is lost, read again).
    bool read(const monitor_fn& on_event, std::size_t max = static_cast<std::size_t>(-1));
    // Stops libzmq's side of the monitor (which sends the stop event); idempotent; by the
    // thread that owns the socket, before it closes.
    void stop() noexcept;

  private:
    void* m_sock = nullptr;
    zmq::socket_t m_reader;
};

class Monitor {
  public:
    // Monitors nothing.
    Monitor() = default;
    // A MonitorPipe of sock and a thread that hands each event to on_event as it comes (on
    // that thread), and calls on_end (if any) there once it reads no more. `who` opens the
    // debug line written if the reader breaks. Throws zmq::error_t as MonitorPipe does.
    Monitor(zmq::context_t& ctx, zmq::socket_t& sock, int events, monitor_fn on_event, std::string who,
            std::function<void()> on_end = {});
    ~Monitor() { stop(); }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    Monitor(Monitor&&) = delete;
    Monitor& operator=(Monitor&&) = delete;

    bool active() const { return m_thread.joinable(); }
    // Stops the monitor and joins the thread: on_event is not called after it returns.
    // Idempotent; by the thread that owns the socket, before it closes.
    void stop() noexcept;

  private:
    void run(const monitor_fn& on_event, const std::string& who, const std::function<void()>& on_end) noexcept;

    MonitorPipe m_pipe;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace qel::core
