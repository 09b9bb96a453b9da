// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/peer_log.hpp"
#include "port/watch.hpp"
#include "port/counters.hpp"

#include "core/deadline.hpp"
#include "core/monitor.hpp"
#include "core/wait.hpp"

#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>
#include <memory>

namespace qel {

// Turns the socket events of one port into a set of open accepted connections that other threads
// can wait on. start_watch builds the state and the monitor; the monitor's callbacks lock the
// mutex, change the state and notify `changed`. wait_watch sleeps on that condition until the
// caller's predicate holds, the reader ends or the wait gives up on its deadline, and stop_watch
// ends the monitor before it frees the state. wait_watch uses m_watch unchecked, so a caller must
// know that start_watch succeeded.
void Port::Watch::apply(const core::MonitorEvent& ev)
{
    const auto fd = static_cast<std::uint32_t>(ev.value);
    switch (ev.id) {
    case ZMQ_EVENT_ACCEPTED:
        accepted.insert(fd);
        // The gauge is set from the size of the set, not stepped up and down, so a descriptor
        // inserted twice cannot make it drift: {7, 9} plus another 9 still gives 2.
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
        // Gathered on request, so the vector does not grow with each socket closed during the
        // port's life.
        if (collect_closed) closed.push_back(ev.local);
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        // Secure mode only (the watch asks for these then): a plain or broken peer. A
        // refused key is logged by the ZAP handler, with the peer's address.
        QEL_PEER_WARN("[port {}] refused a connection from {} on {}: no CURVE handshake", name,
                      core::peer_text{ev.remote.empty() ? std::string_view("an unknown address")
                                                         : std::string_view(ev.remote)},
                      ev.local);
        break;
    default:
        break;
    }
}

void Port::start_watch()
{
    if (m_watch) return;
    try {
        auto watch = std::make_unique<Watch>(m_name, m_counters ? &m_counters->connections : nullptr);
        // The callbacks keep this raw pointer. Moving the unique_ptr into m_watch below hands over
        // ownership but leaves the Watch at the same address, so w stays valid.
        Watch* const w = watch.get();
        const int events = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED |
                           (m_security.secure() ? ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                                      ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL
                                                : 0);
        watch->monitor.emplace(
            m_ctx, m_sock, events,
            [w](const core::MonitorEvent& ev) {
                const std::lock_guard<std::mutex> lock(w->mutex);
                w->apply(ev);
                w->changed.notify_all();
            },
            "port " + m_name,
            [w] {
                const std::lock_guard<std::mutex> lock(w->mutex);
                w->ended = true;
                w->changed.notify_all();
            });
        // Stored once the monitor exists. If its construction throws, m_watch stays null, and a
        // later start_watch may try again.
        m_watch = std::move(watch);
    }
    catch (const std::exception& err) {
        spdlog::debug("[port {}] cannot watch connections: offline() will not wait for peers ({})", m_name,
                      err.what());
    }
}

void Port::stop_watch() noexcept
{
    if (!m_watch) return;
    m_watch->monitor.reset();
    m_watch.reset();
}

void Port::wait_watch(const core::Deadline& deadline, const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(m_watch->mutex);
    // `ended` is part of the condition because a stopped reader sends no more events: without it,
    // a wait whose predicate is still false would last until the deadline.
    const auto outcome = core::wait_changed(
        lock, m_watch->changed, [&] { return m_watch->ended || done(); }, deadline);
    if (outcome != core::wait_e::ready) {
        spdlog::debug("[port {}] stopped watching its connections: {}", m_name, core::wait_name(outcome));
    }
}

}  // namespace qel
