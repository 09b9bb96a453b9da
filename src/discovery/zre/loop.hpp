// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The discovery thread of a ZRE agent: one poll over the owner's pipe, the mailbox and
// the beacon socket, dispatching to the beacon handler, the protocol step and the
// record store. It owns the mailbox, the beacon sockets (BeaconIo) and the links (Links,
// one DEALER per peer); the table decides who they are for.
#include "qel/zre.hpp"
#include "core/peer_log.hpp"
#include "security/allow_list.hpp"
#include "security/curve.hpp"
#include "security/refusals.hpp"
#include "discovery/zre/counters.hpp"
#include "discovery/zre/gossip_mode.hpp"
#include "discovery/zre/beacon_io.hpp"
#include "discovery/zre/codec.hpp"
#include "discovery/zre/events.hpp"
#include "discovery/zre/iface.hpp"
#include "discovery/zre/links.hpp"
#include "discovery/zre/protocol.hpp"
#include "discovery/zre/table.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

namespace qel::zre {

struct Config {
    std::string name;
    raw_uuid_t uuid{};
    headerset_t headers;
    std::uint16_t beacon_port{DEFAULT_BEACON_PORT};
    std::chrono::milliseconds interval{DEFAULT_INTERVAL};
    std::chrono::milliseconds evasive{DEFAULT_EVASIVE};
    std::chrono::milliseconds expired{DEFAULT_EXPIRED};
    std::optional<std::string> iface;
    // Gossip instead of beacons; unset: from the environment (QEL_GOSSIP_*).
    std::optional<GossipSettings> gossip;
    Security security;  // plain unless set
};

// Everything the background thread touches after start(); the owner only creates it
// before the thread runs and destroys it after the join.
class Loop final : public TableOwner {
  public:
    Loop(zmq::context_t& ctx, const Config& cfg, const std::atomic<bool>& verbose,
         EventQueue& events);
    ~Loop() override;

    // Binds everything in the caller's thread, so peers can reach us before our first
    // beacon goes out. False on failure (logged).
    bool setup();
    const std::string& endpoint() const { return m_endpoint; }

    // The thread's body: never throws. Ends when the owner sends "$TERM".
    void run() noexcept;

    // "Peer `uuid` is at `endpoint`": a new peer gets a link and our HELLO.
    // In secure mode public_key (Z85) is the peer's, as its beacon says.
    void discovered(const raw_uuid_t& uuid, const std::string& endpoint,
                    const std::string& public_key = {});
    // A hub says the peer has gone: a record that never said HELLO is dropped.
    void withdrawn(const raw_uuid_t& uuid);

    // TableOwner
    void forget(const Record& rec, leave_e why) override;
    void ping(Record& rec) override;

  private:
    bool trace() const { return m_verbose.load(std::memory_order_relaxed); }
    void loop();
    bool command();
    bool beacon();
    void one_beacon(std::string_view bytes, const sockaddr_storage& from);
    // What our HELLO on a link to `peer_endpoint` says we are at: our address on the
    // peer's segment (the first interface's when none holds it).
    const std::string& hello_endpoint(const std::string& peer_endpoint) const;
    // A link-local IPv6 endpoint without a zone (as Zyre's HELLO has it) gets ours.
    std::string scoped(const std::string& endpoint, const Record* rec) const;
    bool own_endpoint(const std::string& ep) const;
    // Whether a beacon's source is on a segment of an interface we use.
    bool heard_on_our_segment(const sockaddr_storage& from) const;
    bool mailbox();
    void handle(const raw_uuid_t& uuid, Message& msg);
    void hello(const raw_uuid_t& uuid, Message& msg, action_e action);
    bool open_link(Record& rec, const std::string& public_key);
    const core::Curve* curve() const { return m_cfg.security.curve_state(); }
    // Secure mode: whether a HELLO carries the key its connection was admitted with and,
    // for a peer known by its beacon, the beacon's key.
    bool expected_key(const raw_uuid_t& uuid, const Message& msg);
    // Secure mode: whether a beacon may tell us about this peer. A beacon makes a peer
    // known (when our allow list admits its key), never makes a known one leave or move.
    bool beacon_trusted(const Beacon& b, const std::string& key);
    // Secure mode: whether the connection the message in hand came on may speak for
    // uuid: its admitted key is still in the allow list and, for a peer we know, is the
    // key that peer announced. Logs and counts when not.
    bool sender_owns(const raw_uuid_t& uuid, const zmq::message_t& body);
    // Secure mode, after a reading of an allow list took a key away: peers of keys no
    // longer admitted are dropped.
    void sweep_revoked();
    void send(Record& rec, Message& msg);
    void emit(event_e type, const Record& rec, headerset_t headers);
    void farewell();

    zmq::context_t& m_ctx;
    const Config m_cfg;  // a copy: setters called after start() cannot race the thread
    metrics::AgentCounters m_counters{m_cfg.name};
    const std::atomic<bool>& m_verbose;
    std::vector<NetChoice> m_nets;  // where we beacon and listen; loopback alone if none
    EventQueue& m_events;
    std::unique_ptr<zmq::socket_t> m_router;
    // Secure mode: plain peers refused at the mailbox are logged (ended before it).
    std::unique_ptr<core::RefusalWatch> m_refusals;
    BeaconIo m_udp;
    std::uint16_t m_port{0};
    std::string m_endpoint;  // the first interface's, as Agent::endpoint() reports it
    std::vector<std::string> m_hello_endpoints;  // one per interface, zones removed
    std::string m_beacon;
    // Secure mode: the admitted key (Z85) of the connection the message in hand came on.
    std::string m_sender_key;
    std::unique_ptr<PeerTable> m_table;  // made once the endpoint is known
    Links m_links;
    std::unique_ptr<GossipMode> m_gossip;  // set: no beacons, hubs instead
    std::optional<time_point_t> m_next_confirm;  // a suspect's time to answer ends
    std::uint64_t m_revocations_seen{0};
    core::KeyCheck m_key_check;
    // A plain node beaconing at us does so every second for ever: said once, then once
    // in a long while with the count.
    core::LogLimiter m_plain_beacon_log{1, time_unit_t{300000}};
};

}  // namespace qel::zre
