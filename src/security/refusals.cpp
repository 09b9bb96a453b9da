// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "security/refusals.hpp"

#include "core/monitor_event.hpp"
#include "core/sockopt.hpp"

#include <spdlog/spdlog.h>
#include <zmq_addon.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace qel::core {

struct RefusalWatch::State {
    State(zmq::context_t& ctx, std::string owner) : who(std::move(owner)), monitor(ctx, zmq::socket_type::pair) {}

    // Takes in one event (version 2: id, value count, values, local and remote endpoint);
    // false once the monitor has stopped.
    bool apply(const zmq::multipart_t& frames)
    {
        const auto ev = monitor_event(frames);
        if (!ev) return true;
        if (ev->id == ZMQ_EVENT_MONITOR_STOPPED) return false;
        if (ev->id != ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && ev->id != ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
            return true;
        const std::string_view from = ev->remote.empty() ? std::string_view("an unknown address") : ev->remote;
        // A plain peer that reads our greeting first hangs up before it has sent its
        // mechanism, so a connection that ends during the handshake is one too (or a client
        // that gave up on us: a port scan, a refused key's last try).
        if (ev->id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL || ev->value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
            log.log(spdlog::level::warn, "[{}] refused a connection from {} on {}: no CURVE handshake", who,
                    peer_text{from}, ev->local);
        else
            log.log(spdlog::level::warn,
                    "[{}] refused a connection from {} on {}: broken CURVE handshake (ZMTP error {:#x})", who,
                    peer_text{from}, ev->local, ev->value);
        return true;
    }

    void run() noexcept
    {
        // The slice only bounds how long a stop goes unseen should the stop event be lost.
        constexpr long slice_ms = 250;
        bool going = true;
        while (going && !stop.load(std::memory_order_acquire)) {
            try {
                zmq::pollitem_t item{monitor.handle(), 0, ZMQ_POLLIN, 0};
                if (zmq::poll(&item, 1, std::chrono::milliseconds(slice_ms)) <= 0) continue;
                zmq::multipart_t event;
                while (going && event.recv(monitor, ZMQ_DONTWAIT)) {
                    going = apply(event);
                    event.clear();
                }
            }
            catch (const zmq::error_t& err) {
                if (err.num() == EINTR) continue;  // a signal is no reason to stop watching
                // The context is ending: nothing more to watch.
                spdlog::debug("[{}] stopped watching refused connections: {}", who, err.what());
                going = false;
            }
        }
        // Closed here, by its thread, so a context ending under us is not held up by it.
        monitor.close();
    }

    std::atomic<bool> stop{false};
    const std::string who;
    zmq::socket_t monitor;
    LogLimiter log;
};

RefusalWatch::RefusalWatch(zmq::context_t& ctx, zmq::socket_t& sock, const Curve* curve, std::string who)
{
    if (!curve) return;
    static std::atomic<std::uint64_t> serial{0};
    const std::string ep = "inproc://qel-refusals-" + std::to_string(serial.fetch_add(1));
    if (zmq_socket_monitor_versioned(sock.handle(), ep.c_str(),
                                     ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                         ZMQ_EVENT_MONITOR_STOPPED,
                                     2, ZMQ_PAIR) != 0) {
        spdlog::debug("[{}] cannot watch refused connections: {}", who, zmq_strerror(zmq_errno()));
        return;
    }
    try {
        auto state = std::make_shared<State>(ctx, std::move(who));
        apply(state->monitor, profile::monitor_reader);
        state->monitor.connect(ep);
        m_reader = std::thread([state] { state->run(); });
        m_state = std::move(state);
        m_sock = sock.handle();
    }
    catch (const std::exception& err) {
        zmq_socket_monitor(sock.handle(), nullptr, 0);
        spdlog::debug("[{}] cannot watch refused connections: {}", who, err.what());
    }
}

RefusalWatch::~RefusalWatch()
{
    if (!m_state) return;
    // The stop event ends the reader; libzmq's side of the monitor goes first.
    zmq_socket_monitor(m_sock, nullptr, 0);
    m_state->stop.store(true, std::memory_order_release);
    if (m_reader.joinable()) m_reader.join();
}

}  // namespace qel::core
