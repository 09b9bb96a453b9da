// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "security/refusals.hpp"

#include "core/monitor.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <string_view>

namespace qel::core {

struct RefusalWatch::State {
    explicit State(std::string owner) : who(std::move(owner)) {}

    // Takes in one event (on the monitor's thread).
    void apply(const MonitorEvent& ev)
    {
        if (ev.id != ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && ev.id != ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) return;
        const std::string_view from = ev.remote.empty() ? std::string_view("an unknown address") : ev.remote;
        // A plain peer that reads our greeting first hangs up before it has sent its
        // mechanism, so a connection that ends during the handshake is one too (or a client
        // that gave up on us: a port scan, a refused key's last try).
        const bool plain =
            ev.id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL || ev.value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH;
        count_refused(plain ? handshake_refused_e::no_curve : handshake_refused_e::broken);
        if (plain)
            log.log(spdlog::level::warn, "[{}] refused a connection from {} on {}: no CURVE handshake", who,
                    peer_text{from}, ev.local);
        else
            log.log(spdlog::level::warn,
                    "[{}] refused a connection from {} on {}: broken CURVE handshake (ZMTP error {:#x})", who,
                    peer_text{from}, ev.local, ev.value);
    }

    const std::string who;
    LogLimiter log;
};

RefusalWatch::RefusalWatch(zmq::context_t& ctx, zmq::socket_t& sock, const Curve* curve, std::string who)
{
    if (!curve) return;
    try {
        auto state = std::make_shared<State>(who);
        m_monitor = std::make_unique<Monitor>(
            ctx, sock, ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL,
            [state](const MonitorEvent& ev) { state->apply(ev); }, who);
    }
    catch (const std::exception& err) {
        spdlog::debug("[{}] cannot watch refused connections: {}", who, err.what());
    }
}

RefusalWatch::~RefusalWatch() = default;

}  // namespace qel::core
