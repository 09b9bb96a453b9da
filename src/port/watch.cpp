// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/peer_log.hpp"
#include "port/watch.hpp"
#include "port/counters.hpp"

#include "core/deadline.hpp"
#include "core/monitor_event.hpp"
#include "core/sliced.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"

#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>
#include <memory>

namespace qel {

bool Port::Watch::apply(const zmq::multipart_t& frames)
{
    const auto ev = core::monitor_event(frames);
    if (!ev) return true;
    const auto fd = static_cast<std::uint32_t>(ev->value);
    switch (ev->id) {
    case ZMQ_EVENT_ACCEPTED:
        accepted.insert(fd);
        if (connections) connections->set(static_cast<std::int64_t>(accepted.size()));
        spdlog::debug("[port {}] accepted a connection ({} open)", name, accepted.size());
        break;
    case ZMQ_EVENT_DISCONNECTED:
        // Also the end of connections this port made; those were never counted.
        if (accepted.erase(fd) != 0) {
            if (connections) connections->set(static_cast<std::int64_t>(accepted.size()));
            spdlog::debug("[port {}] an accepted connection ended ({} open)", name, accepted.size());
        }
        break;
    case ZMQ_EVENT_CLOSED:
        if (collect_closed) closed.push_back(ev->local);
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        // Secure mode only (the watch asks for these then): a plain or broken peer. A
        // refused key is logged by the ZAP handler, with the peer's address.
        QEL_PEER_WARN("[port {}] refused a connection from {} on {}: no CURVE handshake", name,
                      core::peer_text{ev->remote.empty() ? std::string_view("an unknown address")
                                                         : std::string_view(ev->remote)},
                      ev->local);
        break;
    case ZMQ_EVENT_MONITOR_STOPPED:
        return false;
    default:
        break;
    }
    return true;
}

void Port::Watch::run() noexcept
{
    // The slice only bounds how long a stop can go unseen should the stop event be lost.
    constexpr time_unit_t slice{250};
    bool going = true;
    try {
        while (going && !stop) {
            const auto outcome = core::wait_socket(monitor, ZMQ_POLLIN, core::Deadline::in(slice),
                                                   core::on_interrupt_e::keep_waiting);
            if (outcome != core::wait_e::ready) continue;
            zmq::multipart_t event;
            std::lock_guard<std::mutex> lock(mutex);
            // A signal is no reason to stop watching; anything else is.
            (void)core::call_once([&] {
                while (going && event.recv(monitor, ZMQ_DONTWAIT)) {
                    going = apply(event);
                    event.clear();
                }
                return true;
            });
            changed.notify_all();
        }
    }
    catch (const std::exception& err) {
        // A monitor that broke: what the watch lacks only shortens offline()'s bounded waits.
        spdlog::debug("[port {}] stopped watching its connections: {}", name, err.what());
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
}

void Port::start_watch()
{
    if (m_watch) return;
    const std::string ep = "inproc://qel-port-watch";  // the port's own context
    // Version 2: events about a connection name the peer too.
    if (zmq_socket_monitor_versioned(m_sock.handle(), ep.c_str(),
                                     ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED |
                                         ZMQ_EVENT_MONITOR_STOPPED |
                                         (m_security.secure() ? ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                                                    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL
                                                              : 0),
                                     2, ZMQ_PAIR) != 0) {
        spdlog::debug("[port {}] cannot watch connections: offline() will not wait for peers", m_name);
        return;
    }
    try {
        auto watch = std::make_unique<Watch>(m_ctx, m_name, m_counters ? &m_counters->connections : nullptr);
        core::apply(watch->monitor, core::profile::monitor_reader);
        watch->monitor.connect(ep);
        Watch* const w = watch.get();
        watch->reader = std::thread([w] { w->run(); });
        m_watch = std::move(watch);
    }
    catch (const std::exception& err) {
        zmq_socket_monitor(m_sock.handle(), nullptr, 0);
        spdlog::debug("[port {}] cannot watch connections: {}", m_name, err.what());
    }
}

void Port::stop_watch() noexcept
{
    if (!m_watch) return;
    // The stop event wakes the reader at once; libzmq's side of the monitor goes first.
    zmq_socket_monitor(m_sock.handle(), nullptr, 0);
    m_watch.reset();
}

void Port::wait_watch(const core::Deadline& deadline, const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(m_watch->mutex);
    const auto outcome = core::wait_changed(
        lock, m_watch->changed, [&] { return m_watch->ended || done(); }, deadline);
    if (outcome != core::wait_e::ready) {
        spdlog::debug("[port {}] stopped watching its connections: {}", m_name, core::wait_name(outcome));
    }
}

}  // namespace qel
