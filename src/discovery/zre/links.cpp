// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/links.hpp"

#include "core/bounds.hpp"
#include "core/peer_log.hpp"
#include "core/sockopt.hpp"

#include <algorithm>

namespace qel::zre {

// The limit is applied in 64 bits before the cast, so a long expiry cannot overflow the int.
// `name` is kept by reference and must outlive this object.
Links::Links(zmq::context_t& ctx, const raw_uuid_t& self, std::chrono::milliseconds expired,
             const std::string& name)
    : m_ctx(ctx),
      m_identity(1, '\x01'),
      // As Zyre: the queue towards a peer grows with its expiry time.
      m_sndhwm(static_cast<int>(std::min<std::int64_t>(expired.count() * bounds::ZRE_LINK_SNDHWM_PER_MS,
                                                       bounds::ZRE_LINK_SNDHWM_MAX))),
      m_name(name)
{
    m_identity.append(reinterpret_cast<const char*>(self.data()), self.size());
}

bool Links::open(const raw_uuid_t& uuid, const std::string& endpoint, const std::string& who,
                 const std::string& public_key, const core::Curve* curve)
{
    // The link is built aside and stored only once connect() has accepted the endpoint, so a
    // failure leaves an existing link to this peer untouched. Success replaces that link, and
    // numbering starts afresh.
    Link link;
    link.public_key = public_key;
    try {
        auto dealer = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::dealer);
        core::SocketProfile p = core::profile::zre_link;
        p.routing_id = m_identity;
        p.sndhwm = m_sndhwm;
        core::apply(*dealer, p, curve);
        // Has to precede connect(), because a ZeroMQ socket does not use IPv6 by default.
        if (endpoint.find('[') != std::string::npos) dealer->set(zmq::sockopt::ipv6, 1);
        core::before_connect(*dealer, p, curve, public_key, "peer " + who);
        dealer->connect(endpoint);
        link.dealer = std::move(dealer);
    } catch (const zmq::error_t& e) {
        QEL_PEER_WARN("[zre {}] cannot connect to {} at {}: {}", m_name, who, endpoint, e.what());
        return false;
    } catch (const std::runtime_error& e) {
        QEL_PEER_WARN("[zre {}] cannot connect to {} at {}: {}", m_name, who, endpoint, e.what());
        return false;
    }
    m_links[uuid] = std::move(link);
    return true;
}

Links::sent_e Links::send(const raw_uuid_t& uuid, Message& msg, const std::string& who)
{
    auto it = m_links.find(uuid);
    if (it == m_links.end() || !it->second.dealer) {
        return sent_e::no_link;
    }
    Link& link = it->second;
    // The first message carries 1, and after 65535 the cast wraps the number to 0.
    msg.sequence = static_cast<std::uint16_t>(link.sent_seq + 1);
    const std::string body = encode(msg);
    bool sent = false;
    try {
        // dontwait keeps the discovery thread from blocking: a full queue gives an empty result,
        // which counts as not sent.
        sent = link.dealer->send(zmq::buffer(body), zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t& e) {
        QEL_PEER_WARN("[zre {}] send to {} failed: {}", m_name, who, e.what());
    }
    if (sent) {
        // The counter moves only after a successful send, so the peer sees no gap from a failed
        // one.
        link.sent_seq = msg.sequence;
        return sent_e::sent;
    }
    QEL_PEER_WARN("[zre {}] peer {} does not keep up, dropping our link", m_name, who);
    // Only the DEALER goes. The entry and its key stay, so for_each() still reports the peer,
    // while further sends return no_link until open() makes a new link.
    link.dealer.reset();
    return sent_e::dropped;
}

void Links::linger_farewell(const raw_uuid_t& uuid)
{
    auto it = m_links.find(uuid);
    if (it != m_links.end() && it->second.dealer) {
        // ZeroMQ applies linger when a socket closes, so this must come before close() or clear().
        core::apply(*it->second.dealer, core::profile::zre_link_farewell);
    }
}

}  // namespace qel::zre
