#pragma once
// Named socket-option profiles: every socket the library opens or is handed is set up
// through one, so linger, queue limits, heartbeats and the size of what a peer may send
// are chosen per role, not per call site. Every number comes from core/bounds.hpp.
#include "core/bounds.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::core {

// What a profile does not name keeps libzmq's default (or the value already set).
// A profile is a plain value: copy one and change a field where a socket needs a value
// known only at run time (its routing id, a high-water mark derived from a setting).
struct SocketProfile {
    std::optional<int> linger_ms;
    std::optional<int> sndhwm;
    std::optional<int> rcvhwm;
    std::optional<std::int64_t> maxmsgsize;
    // Queue only on completed connections (connecting sockets).
    bool immediate = false;
    // ROUTER: a message to an unknown identity fails (EHOSTUNREACH) instead of vanishing.
    bool router_mandatory = false;
    // ROUTER: a newcomer with a known identity takes that identity over.
    bool router_handover = false;
    // ROUTER/SERVER: an empty message from a peer whose connection went.
    bool notify_disconnect = false;
    std::optional<int> backlog;
    // ZeroMQ's own heartbeats, so a host that vanished is noticed.
    std::optional<int> heartbeat_ivl_ms;
    std::optional<int> heartbeat_timeout_ms;
    std::optional<int> reconnect_ivl_ms;
    std::optional<int> reconnect_ivl_max_ms;
    // 0 turns the handshake timer off.
    std::optional<int> handshake_ivl_ms;
    // Empty: libzmq chooses.
    std::string routing_id;
};

// Applies every field the profile names.
inline void apply(zmq::socket_t& sock, const SocketProfile& p)
{
    if (p.linger_ms) sock.set(zmq::sockopt::linger, *p.linger_ms);
    if (p.sndhwm) sock.set(zmq::sockopt::sndhwm, *p.sndhwm);
    if (p.rcvhwm) sock.set(zmq::sockopt::rcvhwm, *p.rcvhwm);
    if (p.maxmsgsize) sock.set(zmq::sockopt::maxmsgsize, *p.maxmsgsize);
    if (p.immediate) sock.set(zmq::sockopt::immediate, 1);
    if (p.router_mandatory) sock.set(zmq::sockopt::router_mandatory, 1);
    if (p.router_handover) sock.set(zmq::sockopt::router_handover, 1);
    if (p.notify_disconnect) sock.set(zmq::sockopt::router_notify, ZMQ_NOTIFY_DISCONNECT);
    if (p.backlog) sock.set(zmq::sockopt::backlog, *p.backlog);
    if (p.heartbeat_ivl_ms) sock.set(zmq::sockopt::heartbeat_ivl, *p.heartbeat_ivl_ms);
    if (p.heartbeat_timeout_ms) sock.set(zmq::sockopt::heartbeat_timeout, *p.heartbeat_timeout_ms);
    if (p.reconnect_ivl_ms) sock.set(zmq::sockopt::reconnect_ivl, *p.reconnect_ivl_ms);
    if (p.reconnect_ivl_max_ms) sock.set(zmq::sockopt::reconnect_ivl_max, *p.reconnect_ivl_max_ms);
    if (p.handshake_ivl_ms) sock.set(zmq::sockopt::handshake_ivl, *p.handshake_ivl_ms);
    if (!p.routing_id.empty()) sock.set(zmq::sockopt::routing_id, p.routing_id);
}

namespace profile {

// A PAIR pipe between threads of one process (an actor's pipe, an event queue's two
// ends, a monitor's reader): nothing on it is worth waiting for when it closes.
inline const SocketProfile internal_pipe = [] {
    SocketProfile p;
    p.linger_ms = 0;
    return p;
}();

// The reader of a port's connection monitor. Unlimited: libzmq's I/O thread blocks on a
// full monitor queue, which would stall the port; the reader keeps it short.
inline const SocketProfile monitor_reader = [] {
    SocketProfile p = internal_pipe;
    p.rcvhwm = 0;
    return p;
}();

// A Majordomo client's or worker's socket towards its broker (docs/majordomo.md). The
// protocol's own heartbeats and retries recover what a closed connection lost, so nothing
// queued is worth waiting for once the owner lets go of it; it must not keep the
// caller's context from ending.
inline const SocketProfile domo_end = [] {
    SocketProfile p;
    p.linger_ms = 0;
    return p;
}();

// What a Majordomo broker needs of a socket it is handed before its bind
// (Broker::prepare_socket): replies to a client that pipelines many requests wait in the
// socket instead of being dropped.
inline const SocketProfile domo_reply_queue = [] {
    SocketProfile p;
    p.sndhwm = bounds::DOMO_PEER_SNDHWM;
    return p;
}();

// A Majordomo broker's ROUTER, bound or not: a worker that died while busy is noticed
// when a message to it fails, not lost silently.
inline const SocketProfile domo_router = [] {
    SocketProfile p;
    p.router_mandatory = true;
    return p;
}();

// The socket the broker actor opens for itself: nothing waits at close, and the reply
// queue of domo_reply_queue.
inline const SocketProfile domo_broker = [] {
    SocketProfile p = domo_reply_queue;
    p.linger_ms = 0;
    return p;
}();

// A data port (docs/ports.md): its linger bounds every later disconnect, close and
// context end. Data messages are the application's, so no size limit; decoding stays
// bounded (bounds::MAX_PARTS).
inline const SocketProfile data_port = [] {
    SocketProfile p;
    p.linger_ms = bounds::DATA_PORT_LINGER_MS;
    return p;
}();
// The connecting kinds (CLIENT, DEALER) queue only on completed connections: an address
// where nothing listens never holds a message, and a send waits until a peer is there.
inline const SocketProfile data_port_connecting = [] {
    SocketProfile p = data_port;
    p.immediate = true;
    return p;
}();
// A ROUTER port: a send to a peer that is gone fails instead of vanishing.
inline const SocketProfile data_port_router = [] {
    SocketProfile p = data_port;
    p.router_mandatory = true;
    return p;
}();

// A gossip hub's ROUTER: a bounded queue per client, frames no larger than a tuple;
// sends report a full queue (EAGAIN) or a vanished client (EHOSTUNREACH) so the table
// tries again later; a client's departure arrives as an empty message; dead hosts close
// nothing, so ZeroMQ's heartbeat finds them.
inline const SocketProfile gossip_hub = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.sndhwm = bounds::GOSSIP_HUB_SNDHWM;
    p.rcvhwm = bounds::GOSSIP_HUB_RCVHWM;
    p.maxmsgsize = bounds::GOSSIP_MAX_FRAME;
    p.router_mandatory = true;
    p.notify_disconnect = true;
    p.heartbeat_ivl_ms = bounds::GOSSIP_HEARTBEAT_IVL_MS;
    p.heartbeat_timeout_ms = bounds::GOSSIP_HEARTBEAT_TIMEOUT_MS;
    return p;
}();

// A gossip client's DEALER towards one hub: nothing queues while it is not connected
// (everything is said again on each connection), frames no larger than a tuple, a quick
// reconnection and ZeroMQ's heartbeat towards a hub that vanished.
inline const SocketProfile gossip_client = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.sndhwm = bounds::GOSSIP_CLIENT_SNDHWM;
    p.rcvhwm = bounds::GOSSIP_CLIENT_RCVHWM;
    p.maxmsgsize = bounds::GOSSIP_MAX_FRAME;
    p.immediate = true;
    p.reconnect_ivl_ms = bounds::GOSSIP_RECONNECT_IVL_MS;
    p.reconnect_ivl_max_ms = bounds::GOSSIP_RECONNECT_IVL_MAX_MS;
    p.heartbeat_ivl_ms = bounds::GOSSIP_HEARTBEAT_IVL_MS;
    p.heartbeat_timeout_ms = bounds::GOSSIP_HEARTBEAT_TIMEOUT_MS;
    return p;
}();

// A gossip client's DEALER once its withdrawal is queued: the withdrawal gets this long
// to reach the hub.
inline const SocketProfile gossip_client_withdrawn = [] {
    SocketProfile p;
    p.linger_ms = bounds::GOSSIP_WITHDRAW_LINGER_MS;
    return p;
}();

// The mailbox (ROUTER) of a ZRE agent (docs/zre.md): a peer's frame is bounded; a peer
// that reconnects under its identity takes it over; a peer whose process dies drops its
// connection at once and we hear of it as an empty message, long before it would expire;
// and every peer of a large segment may connect at once (with ZeroMQ's backlog of 100
// the rest lose their SYN and retry only after seconds).
inline const SocketProfile zre_mailbox = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.maxmsgsize = bounds::ZRE_MAX_FRAME;
    p.router_handover = true;
    p.notify_disconnect = true;
    p.backlog = static_cast<int>(bounds::ZRE_MAX_PEERS);
    return p;
}();

// One ZRE link (DEALER to a peer's mailbox); the agent sets its routing id and sndhwm.
// No handshake timer: ZeroMQ keeps its timers in one ordered list per I/O thread and
// cancels each by a linear search, which with hundreds of links handshaking at once (a
// segment starting together) was a large share of the I/O thread's time. A link whose
// handshake never ends is bounded by its record: the greeting time, or the expiry time
// once the peer said HELLO.
inline const SocketProfile zre_link = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.handshake_ivl_ms = 0;
    return p;
}();

// A ZRE link after its GOODBYE is queued: the GOODBYE gets this long to reach the peer.
inline const SocketProfile zre_link_farewell = [] {
    SocketProfile p;
    p.linger_ms = bounds::ZRE_FAREWELL_LINGER_MS;
    return p;
}();

}  // namespace profile

}  // namespace qel::core
