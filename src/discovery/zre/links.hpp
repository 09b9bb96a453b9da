// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Our ends of the ZRE peers: one DEALER per peer towards its mailbox, with its sequence
// counter. Links opens, writes to and closes them; which peer deserves one is the table's
// decision, taken in Loop. Used by the discovery thread only.
#include "security/curve.hpp"
#include "discovery/zre/codec.hpp"
#include "discovery/zre/table.hpp"

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::zre {

// Our end of one peer: the DEALER we send on and its sequence counter.
struct Link {
    std::unique_ptr<zmq::socket_t> dealer;
    std::uint16_t sent_seq{0};
    std::string public_key;  // secure mode: the peer's, Z85, from its beacon or HELLO
};

class Links {
  public:
    enum class sent_e { sent, no_link, dropped };

    // Links carry our identity (0x01 and our uuid) and a send queue that grows with the
    // expiry time; `name` names us in log lines.
    Links(zmq::context_t& ctx, const raw_uuid_t& self, std::chrono::milliseconds expired,
          const std::string& name);

    // A DEALER connected to endpoint; false (logged, rate-limited) when it cannot be made.
    // `who` names the peer in that line. In secure mode (curve set) the peer's mailbox is a
    // CURVE server with `public_key`; without a usable key no link is made.
    bool open(const raw_uuid_t& uuid, const std::string& endpoint, const std::string& who,
              const std::string& public_key, const core::Curve* curve);
    // The key the link was opened with, or null without a link.
    const std::string* public_key(const raw_uuid_t& uuid) const
    {
        const auto it = m_links.find(uuid);
        return it == m_links.end() ? nullptr : &it->second.public_key;
    }
    // Numbers and sends msg. dropped: the peer does not keep up (or the send failed), and
    // its link is closed, as Zyre does, until the peer expires.
    sent_e send(const raw_uuid_t& uuid, Message& msg, const std::string& who);
    // Gives what is queued on an open link the farewell linger before it closes.
    void linger_farewell(const raw_uuid_t& uuid);
    void close(const raw_uuid_t& uuid) { m_links.erase(uuid); }
    void clear() { m_links.clear(); }

    // Calls f(uuid, key) for every link, open or not.
    template <class F>
    void for_each(F f) const
    {
        for (const auto& [uuid, link] : m_links) f(uuid, link.public_key);
    }
    // Calls f(uuid) for every link whose DEALER is open.
    template <class F>
    void for_each_open(F f) const
    {
        for (const auto& [uuid, link] : m_links) {
            if (link.dealer) f(uuid);
        }
    }

  private:
    zmq::context_t& m_ctx;
    std::string m_identity;
    int m_sndhwm;
    const std::string& m_name;
    uuid_map_t<Link> m_links{0, UuidHash::random()};
};

}  // namespace qel::zre
