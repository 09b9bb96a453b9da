// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/domo/client.hpp"

#include "core/routed.hpp"
#include "core/sliced.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"
#include "domo/codec.hpp"
#include "qel/domo/protocol.hpp"
#include "qel/error.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace qel::domo {

struct Client::Impl {
    explicit Impl(zmq::socket_t& sock) : routed(sock) {}
    core::Routed routed;
    remote_identity_t none;  // client sockets have no peer to name
    Security security;
    std::string server_key;
};

Client::Client(zmq::socket_t& sock, std::string broker_address)
    : Client(sock, std::move(broker_address), std::string{})
{
}

Client::Client(zmq::socket_t& sock, std::string broker_address, std::string server_key,
               const Security& security)
    : m_sock(sock), m_address(std::move(broker_address)), m_timeout(HEARTBEAT_INTERVAL)
{
    const int kind = sock_type(sock);
    if (kind != ZMQ_CLIENT && kind != ZMQ_DEALER) {
        throw std::runtime_error("client must be given DEALER or CLIENT socket");
    }
    m_impl = std::make_unique<Impl>(sock);
    m_impl->security = security.secure() || server_key.empty() ? security : Security::transient();
    m_impl->server_key = std::move(server_key);
    connect_to_broker(false);
}

Client::~Client() = default;

void Client::set_timeout(time_unit_t timeout) { m_timeout = timeout; }

void Client::connect_to_broker(bool reconnect)
{
    if (reconnect) {
        // libzmq drops what the old connection's pipe still holds, and the broker knows
        // the new connection under a new identity: a late reply has nowhere to go.
        m_sock.disconnect(m_address);
    }
    const core::Curve* curve = m_impl->security.curve_state();
    core::apply(m_sock, core::profile::domo_end, curve);
    core::before_connect(m_sock, core::profile::domo_end, curve, m_impl->server_key,
                         "the broker at " + m_address);
    m_sock.connect(m_address);
    spdlog::debug("qel::domo::Client connect to {}", m_address);
}

void Client::send(std::string service, zmq::multipart_t& request)
{
    request.pushstr(service);
    request.pushstr(mdp::client::ident);
    spdlog::debug("qel::domo::Client send request for {}", service);
    const core::Deadline deadline = core::Deadline::in(m_timeout);
    while (m_impl->routed.send(request, m_impl->none) != core::send_e::sent) {
        const core::wait_e outcome = core::wait_socket(m_sock, ZMQ_POLLOUT, deadline);
        if (outcome != core::wait_e::ready) {
            core::throw_wait(outcome, "the broker to take a request");
        }
    }
}

void Client::recv(zmq::multipart_t& reply)
{
    // The wait is inside blocking receives of a slice at most (fewer system calls than a
    // poll before each receive); the caller's receive time-out is put back after.
    zmq::multipart_t mmsg;
    remote_identity_t unused;
    core::recv_e res = core::recv_e::would_block;
    switch (core::recv_sliced(m_impl->routed, mmsg, unused, core::Deadline::in(m_timeout), res)) {
    case core::wait_e::ready:
        break;
    case core::wait_e::interrupted:
        spdlog::error("qel::domo::Client interupted on recv");
        throw interrupted_error("qel::domo::Client interupted on recv");
    case core::wait_e::timed_out:
        spdlog::error("qel::domo::Client timeout");
        connect_to_broker(true);
        throw timeout_error("qel::domo::Client timeout");
    }
    if (res == core::recv_e::undecodable) {
        // A CLIENT frame that does not unpack is as unreadable as a short reply.
        const std::string text =
            std::string("qel::domo::Client undecodable reply: ") + decode_text(m_impl->routed.reason());
        spdlog::error("{}", text);
        throw std::runtime_error(text);
    }
    if (const char* fault = codec::client_reply_fault(mmsg)) {
        spdlog::error("{}", fault);
        throw std::runtime_error(fault);
    }
    mmsg.pop();  // "MDPC01"
    mmsg.pop();  // the service name
    reply = std::move(mmsg);
}

}  // namespace qel::domo
