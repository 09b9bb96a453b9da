// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A ZRE version 2 agent for presence on the local network: UDP beacons, one ROUTER
// mailbox, one DEALER per peer, HELLO with name and headers, PING on silence. It joins
// no group and sends no WHISPER or SHOUT, but accepts every message a ZRE peer may send.
// Wire format: docs/zre.md.
#include "qel/export.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qel::zre {

// IANA "ZRE-DISC".
constexpr std::uint16_t DEFAULT_BEACON_PORT = 5670;
constexpr std::chrono::milliseconds DEFAULT_INTERVAL{1000};
constexpr std::chrono::milliseconds DEFAULT_EVASIVE{5000};
constexpr std::chrono::milliseconds DEFAULT_EXPIRED{30000};

enum class event_e { enter, exit };
// "ENTER" or "EXIT", as ZRE names them.
QEL_API const char* event_name(event_e type);

// One presence event, as queued by the agent's thread.
struct Event {
    event_e type{event_e::enter};
    std::string peer_uuid;  // 32 upper-case hex digits
    std::string peer_name;
    headerset_t headers;    // ENTER only
    std::string peer_addr;  // ENTER only: the endpoint the peer announced
};

class Engine;

// The ZRE agent of one process. Owned by one thread; the discovery runs in a background
// thread of the agent's own, with its own ZeroMQ context, from start() to stop().
// Setters act only before start().
class QEL_API Agent {
  public:
    // A random identifier; the name defaults to the first six digits of its text. The
    // timers start from QEL_ZRE_INTERVAL, QEL_ZRE_EVASIVE and QEL_ZRE_EXPIRED (milliseconds)
    // when set, else from ZRE's defaults; the setters below override both.
    explicit Agent(const std::string& name = "");
    // stop().
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    std::string uuid() const;
    std::string name() const;
    // Keys longer than 255 bytes cannot travel; start() then fails.
    void set_header(const std::string& key, const std::string& value);
    // Trace traffic at info level; may be called while running.
    void set_verbose(bool verbose = true);
    void set_beacon_port(std::uint16_t port);
    void set_interval(std::chrono::milliseconds interval);
    // Silence before a PING.
    void set_evasive_timeout(time_unit_t timeout);
    // Silence before the peer is dropped with EXIT.
    void set_expired_timeout(time_unit_t timeout);
    // Secure mode: version 3 beacons with our public key, a CURVE mailbox, links that
    // use each peer's key, X-PUBLICKEY in our HELLO; version 2 beacons and HELLOs without
    // the expected key are ignored. Plain (the default) speaks version 2 as before.
    void set_security(const Security& security);
    // Interface names, addresses or indexes, separated by commas or spaces ("*" or empty:
    // every usable interface); overrides ZSYS_INTERFACE for this agent only.
    void set_interface(const std::string& iface);
    // Gossip hubs instead of beacons, for this agent only and instead of the variables
    // QEL_GOSSIP_CONNECT, QEL_GOSSIP_BIND and QEL_GOSSIP_ENDPOINT (docs/discovery.md):
    // hubs to publish to and learn from ("tcp://h:p[,...]"), an endpoint to serve as a
    // hub on, and the endpoint to publish ("tcp://HOST" or "tcp://HOST:PORT"; false and
    // unchanged when it is neither).
    void set_gossip_connect(const std::string& hubs);
    void set_gossip_bind(const std::string& endpoint);
    bool set_gossip_endpoint(const std::string& endpoint);

    // Chooses the interface, binds the mailbox and the beacon socket, then starts the
    // thread, which beacons at once. 0 on success, -1 on failure (logged).
    int start();
    // Idempotent. Announces the leave (port-0 beacon, GOODBYE to each peer), joins the
    // thread and closes every socket and descriptor.
    void stop();

    // The owner's end of the event queue: readable when an event waits (and, after an
    // unread ENTER was cancelled by its peer's EXIT, once more with none). Null before
    // start(). What waits is bounded: an EXIT cancels the same peer's unread ENTER, so an
    // owner that never reads holds at most one EXIT and one ENTER per peer (docs/zre.md).
    zmq::socket_t* socket();
    // The next queued event without waiting; empty when none waits or before start().
    // The event's headers are moved out of the queue, never copied.
    std::optional<Event> recv_event();
    // The mailbox endpoint announced to peers; empty before start().
    std::string endpoint() const;

  private:
    std::unique_ptr<Engine> m_engine;
};

// The agent's former name, which read like qel::Node.
using Node [[deprecated("use qel::zre::Agent")]] = Agent;

}  // namespace qel::zre
