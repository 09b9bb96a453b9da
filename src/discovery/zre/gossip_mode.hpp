// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Discovery through gossip hubs instead of beacons, as a ZRE agent's loop uses it. With
// hubs to connect to (QEL_GOSSIP_CONNECT) the agent sends no beacon: it publishes
// "its UUID -> its mailbox endpoint" to every hub and hands each tuple the hubs deliver
// to the loop as "peer X is at endpoint Y", after which it connects and says HELLO as
// after a beacon. With QEL_GOSSIP_BIND the loop also serves as a hub (and publishes to
// it). QEL_GOSSIP_ENDPOINT chooses what is published. All of it: docs/discovery.md.
#include "qel/security.hpp"
#include "discovery/zre/codec.hpp"
#include "discovery/gossip/client.hpp"
#include "discovery/gossip/hub.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::zre {

struct GossipSettings {
    std::vector<std::string> connect;  // hubs
    std::string bind;                  // serve as a hub here; empty: no hub
    // The published endpoint's host and, when given, its port (the mailbox then binds
    // that port on every address).
    std::string endpoint_host;
    std::optional<std::uint16_t> endpoint_port;
    // The hubs' CURVE public key (Z85), from QEL_GOSSIP_SERVERKEY (a key or a public
    // certificate file); empty: plain hubs, unless this agent is secure.
    std::string server_key;

    bool enabled() const { return !connect.empty() || !bind.empty(); }
    // From QEL_GOSSIP_CONNECT, QEL_GOSSIP_BIND, QEL_GOSSIP_ENDPOINT. A malformed
    // QEL_GOSSIP_ENDPOINT is reported (logged) and ignored.
    static GossipSettings from_env();
    // "tcp://HOST" or "tcp://HOST:PORT"; false when it is neither.
    bool set_endpoint(const std::string& ep);
};

// The text form back to 16 bytes: exactly 32 hex digits, either case.
std::optional<raw_uuid_t> parse_uuid(const std::string& text);

class GossipMode {
  public:
    // (peer, mailbox endpoint, its CURVE public key in Z85: empty in plain mode)
    using discovered_fn =
        std::function<void(const raw_uuid_t&, const std::string&, const std::string&)>;
    using withdrawn_fn = std::function<void(const raw_uuid_t&)>;

    // Binds the hub first when asked to (throws zmq::error_t when it cannot), then
    // connects to every hub, our own included.
    // security: the agent's. Its hub serves by it; its links to hubs are CURVE clients of
    // settings.server_key (with a transient key pair when the agent is plain). In secure
    // mode `published` is "ENDPOINT|PUBLICKEY", as Zyre's secure nodes publish, and only
    // tuples of that form are peers: the key is the peer's mailbox key, bound to its
    // UUID for the life of this agent (a tuple naming another key for it is ignored).
    GossipMode(zmq::context_t& ctx, const GossipSettings& settings, const raw_uuid_t& self,
               const std::string& published, const std::string& who, discovered_fn discovered,
               withdrawn_fn withdrawn, const Security& security = Security{});

    std::vector<zmq_pollitem_t> items() const;
    void handle(const zmq_pollitem_t* polled, std::size_t n);
    long wait_ms(long cap) const;
    // Clean stop: the tuple is withdrawn from every hub.
    void withdraw();
    // Offers every peer tuple the hubs still hold for us again, as a beacon would say
    // it again: hubs send a tuple only when it changes, so a peer this agent expired
    // (a partition) is otherwise never learned again. The loop ignores peers it knows.
    void reoffer();

    gossip::Hub* hub() { return m_hub.get(); }
    // How many of the hubs we are connected to now.
    std::size_t hubs_connected() const { return m_client->connected(); }

  private:
    void delivered(const std::string& key, const std::string& value);
    void remember(const raw_uuid_t& uuid, const std::string& value, std::uint64_t hub);
    // Secure mode: whether `key` is the one `uuid` is bound to (binding it if new).
    bool bound_key(const raw_uuid_t& uuid, const std::string& key);

    std::string m_who;
    Security m_security;  // the links' key pair
    raw_uuid_t m_self{};
    discovered_fn m_discovered;
    withdrawn_fn m_withdrawn;
    std::unique_ptr<gossip::Hub> m_hub;
    std::unique_ptr<gossip::Client> m_client;
    // Live peer tuples as the hubs last said them, at most bounds::ZRE_MAX_PEERS: more
    // peers than the table can hold are not worth offering again.
    // With several hubs, each tuple notes the hubs that hold it live (a bit each, the 64th
    // standing for the rest): a withdrawal by one hub while another still holds it is no
    // departure, and a hub that goes away holds nothing until it tells us again.
    struct Learned {
        std::string value;
        std::uint64_t hubs{0};
    };
    std::map<raw_uuid_t, Learned> m_learned;
    std::vector<bool> m_hub_up;
    bool m_secure{false};
    // Secure mode: each UUID's key as first heard, at most bounds::GOSSIP_MAX_KEY_BINDINGS,
    // forgotten oldest first.
    std::map<raw_uuid_t, std::string> m_keys;
    std::deque<raw_uuid_t> m_key_order;
};


}  // namespace qel::zre
