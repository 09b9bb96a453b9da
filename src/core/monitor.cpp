// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/monitor.hpp"
#include "core/thread_name.hpp"

#include "core/sliced.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"

#include <spdlog/spdlog.h>
#include <zmq_addon.hpp>

#include <cstdint>
#include <exception>

namespace qel::core {

MonitorPipe::MonitorPipe(zmq::context_t& ctx, zmq::socket_t& sock, int events)
    : m_reader(ctx, zmq::socket_type::pair)
{
    static std::atomic<std::uint64_t> serial{0};
    const std::string ep = "inproc://qel-monitor-" + std::to_string(serial.fetch_add(1));
    if (zmq_socket_monitor_versioned(sock.handle(), ep.c_str(),
                                     static_cast<std::uint64_t>(events) | ZMQ_EVENT_MONITOR_STOPPED, 2,
                                     ZMQ_PAIR) != 0)
        throw zmq::error_t();
    try {
        apply(m_reader, profile::monitor_reader);
        m_reader.connect(ep);
    }
    catch (...) {
        zmq_socket_monitor(sock.handle(), nullptr, 0);
        throw;
    }
    m_sock = sock.handle();
}

bool MonitorPipe::read(const monitor_fn& on_event, std::size_t max)
{
    zmq::multipart_t frames;
    for (std::size_t n = 0; n < max && frames.recv(m_reader, ZMQ_DONTWAIT); ++n) {
        const auto ev = monitor_event(frames);
        frames.clear();
        if (!ev) continue;
        if (ev->id == ZMQ_EVENT_MONITOR_STOPPED) return false;
        on_event(*ev);
    }
    return true;
}

void MonitorPipe::stop() noexcept
{
    if (!m_sock) return;
    zmq_socket_monitor(m_sock, nullptr, 0);
    m_sock = nullptr;
}

Monitor::Monitor(zmq::context_t& ctx, zmq::socket_t& sock, int events, monitor_fn on_event, std::string who,
                 std::function<void()> on_end)
    : m_pipe(ctx, sock, events)
{
    m_thread = std::thread([this, on_event = std::move(on_event), who = std::move(who),
                            on_end = std::move(on_end)] {
        name_this_thread("qel-monitor");
        run(on_event, who, on_end);
    });
}

void Monitor::run(const monitor_fn& on_event, const std::string& who,
                  const std::function<void()>& on_end) noexcept
{
    // The slice only bounds how long a stop goes unseen should the stop event be lost.
    constexpr time_unit_t slice{250};
    bool going = true;
    try {
        while (going && !m_stop.load(std::memory_order_acquire)) {
            // A signal is no reason to stop watching.
            if (wait_socket(m_pipe.socket(), ZMQ_POLLIN, Deadline::in(slice), on_interrupt_e::keep_waiting) !=
                wait_e::ready)
                continue;
            (void)call_once([&] {
                going = m_pipe.read(on_event);
                return true;
            });
        }
    }
    catch (const std::exception& err) {
        // The context is ending, or the monitor broke: nothing more to watch.
        spdlog::debug("[{}] stopped reading its socket monitor: {}", who, err.what());
    }
    // Closed here, by its thread, so a context ending under us is not held up by it.
    m_pipe.socket().close();
    if (!on_end) return;
    try {
        on_end();
    }
    catch (const std::exception& err) {
        spdlog::debug("[{}] after its socket monitor: {}", who, err.what());
    }
}

void Monitor::stop() noexcept
{
    if (!m_thread.joinable()) return;
    // The stop event wakes the reader at once; libzmq's side of the monitor goes first.
    m_pipe.stop();
    m_stop.store(true, std::memory_order_release);
    m_thread.join();
}

}  // namespace qel::core
