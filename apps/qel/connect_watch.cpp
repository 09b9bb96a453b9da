// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "connect_watch.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qel::cli {

namespace {

std::atomic<unsigned> s_watches{0};  // one monitor endpoint per watch

}  // namespace

ConnectWatch::ConnectWatch(zmq::context_t& ctx, zmq::socket_t& sock, std::chrono::milliseconds after,
                           silence_fn on_silence)
    : m_sock(sock), m_events(ctx, zmq::socket_type::pair)
{
    const std::string endpoint = "inproc://qel-connect-watch-" + std::to_string(++s_watches);
    if (zmq_socket_monitor(sock.handle(), endpoint.c_str(),
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) != 0)
        throw zmq::error_t();
    m_events.set(zmq::sockopt::linger, 0);
    m_events.connect(endpoint);
    m_thread = std::thread([this, after, on_silence] { run(after, on_silence); });
}

ConnectWatch::~ConnectWatch()
{
    m_stop = true;
    m_thread.join();
    m_events.close();
    zmq_socket_monitor(m_sock.handle(), nullptr, 0);
}

void ConnectWatch::run(std::chrono::milliseconds after, silence_fn on_silence)
{
    const auto silent_at = std::chrono::steady_clock::now() + after;
    bool told = !on_silence;
    while (!m_stop) {
        zmq::pollitem_t item{m_events.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 100) > 0) {
            zmq::message_t event;
            zmq::message_t address;
            if (m_events.recv(event, zmq::recv_flags::dontwait) && event.more() &&
                m_events.recv(address, zmq::recv_flags::dontwait) && event.size() >= 2) {
                std::uint16_t id = 0;
                std::uint32_t value = 0;
                std::memcpy(&id, event.data(), sizeof id);
                if (event.size() >= sizeof id + sizeof value)
                    std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof id, sizeof value);
                const state_e was = m_state;
                if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
                    m_state = state_e::accepted;
                else if (was == state_e::accepted)
                    ;  // one connection spoke: later failures of others do not undo it
                else if (id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH)
                    m_state = state_e::refused;
                else if (id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL &&
                         value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
                    m_state = state_e::mechanism;
                else if (id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && was != state_e::refused &&
                         was != state_e::mechanism)
                    m_state = state_e::closed;
                else if (was == state_e::nothing)  // connected, or its handshake failed
                    m_state = state_e::connected;
            }
        }
        if (!told && m_state != state_e::accepted && std::chrono::steady_clock::now() >= silent_at) {
            told = true;
            on_silence(m_state);
        }
    }
}

std::string ConnectWatch::why_silent(state_e state, const std::string& endpoint, const std::string& service,
                                     const std::string& socket_kind, bool secure)
{
    const std::string families =
        "a ROUTER broker takes --socket dealer (the default), a SERVER broker --socket client";
    switch (state) {
    case state_e::accepted:
        if (service.compare(0, 4, "mmi.") == 0) return "the broker there is connected but did not answer";
        return "the broker there is connected, but no worker of " + service + " answered (qel mmi " +
               endpoint + " " + service + " tells whether it has one)";
    case state_e::refused:
        return "the peer there refused this end's security handshake (keys or credentials)";
    case state_e::mechanism:
        return secure ? "the broker there runs in plain mode and this end in secure mode (CURVE): drop "
                        "--server-key and unset QEL_CURVE_CERT, or run the broker in secure mode"
                      : "the broker there runs in secure mode (CURVE) and this end does not: give its public key "
                        "with --server-key FILE|Z85 (qel broker prints it at start)";
    case state_e::closed:
        if (secure)
            return "the broker there closed the secure handshake: is --server-key the broker's public key (qel "
                   "broker prints it at start)? Socket families that do not match end the same way: " +
                   families;
        [[fallthrough]];
    case state_e::connected:
        // A broker of the matching family completes the handshake at once; one of the
        // other family fails it or closes the connection.
        return "something listens there but did not take this end's " + socket_kind + " socket; " + families;
    case state_e::nothing:
        break;
    }
    return "nothing answers there; is a broker running (qel broker " + endpoint + ")?";
}

}  // namespace qel::cli
