// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Named socket-option profiles: every socket the library opens or is handed is set up
// through one, so linger, queue limits, heartbeats and the size of what a peer may send
// are chosen per role, not per call site. Every number comes from core/bounds.hpp.
#include "core/bounds.hpp"
#include "core/fd_limit.hpp"
#include "core/keys.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace qel::core {

// The option that bounds the bytes of one whole inbound message (all its parts): our
// libzmq patch's ZMQ_MAXMSGTOTALSIZE, seen only by the sockets that set it (ZMQ_MAXMSGSIZE
// keeps libzmq's meaning, one part). Every byte bound of the library goes through this name.
inline constexpr zmq::sockopt::integral_option<ZMQ_MAXMSGTOTALSIZE, std::int64_t, false>
    whole_message_bytes{};

// Sets the whole-message byte bound of sock (-1: none); before its binds and connects,
// which copy it.
inline void set_message_bytes(zmq::socket_t& sock, std::int64_t bytes)
{
    sock.set(whole_message_bytes, bytes);
}

// What a profile does not name keeps libzmq's default (or the value already set).
// A profile is a plain value: copy one and change a field where a socket needs a value
// known only at run time (its routing id, a high-water mark derived from a setting).
struct SocketProfile {
    std::optional<int> linger_ms;
    std::optional<int> sndhwm;
    std::optional<int> rcvhwm;
    // Bytes of one inbound message, all its parts together (whole_message_bytes; libzmq's
    // ZMQ_MAXMSGSIZE bounds each part, and stays unset).
    // A peer that sends more is disconnected and counted.
    std::optional<std::int64_t> maxmsgsize;
    // Parts of one inbound message. libzmq queues a message whole before its first part
    // can be read, so without it a stream of empty parts marked "more" grows memory
    // without bound. A peer that sends more is disconnected and counted.
    std::optional<int> max_parts;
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
    // Faces other processes: in secure mode its binds are CURVE servers and its connects
    // CURVE clients, with the node's own key pair (apply, before_bind, before_connect).
    bool faces_peers = false;
};

// Applies every field the profile names.
inline void apply(zmq::socket_t& sock, const SocketProfile& p)
{
    if (p.linger_ms) sock.set(zmq::sockopt::linger, *p.linger_ms);
    if (p.sndhwm) sock.set(zmq::sockopt::sndhwm, *p.sndhwm);
    if (p.rcvhwm) sock.set(zmq::sockopt::rcvhwm, *p.rcvhwm);
    if (p.maxmsgsize) set_message_bytes(sock, *p.maxmsgsize);
    if (p.max_parts) sock.set(zmq::sockopt::integral_option<ZMQ_MAXMSGPARTS, int, false>{}, *p.max_parts);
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

// The whole-message bound a profile set (maxmsgsize), -1 when none did.
inline std::int64_t max_message_bytes(zmq::socket_t& sock)
{
    return sock.get(whole_message_bytes);
}

// Inbound messages the socket refused for passing its maxmsgsize or max_parts; each
// refusal dropped the peer's connection.
inline std::uint64_t refused_messages(zmq::socket_t& sock)
{
    return static_cast<std::uint64_t>(
        sock.get(zmq::sockopt::integral_option<ZMQ_MSGS_REFUSED, int, false>{}));
}

// The same, and in secure mode (curve set) on a profile that faces peers the key pair;
// the first socket facing peers raises the descriptor limit (core/fd_limit.hpp).
// A CURVE server of ours always asks the process's ZAP handler, and refuses every
// connection when none answers in its context (fail closed).
inline void apply(zmq::socket_t& sock, const SocketProfile& p, const Curve* curve)
{
    if (p.faces_peers) raise_fd_limit();
    apply(sock, p);
    if (!curve || !p.faces_peers) return;
    sock.set(zmq::sockopt::curve_publickey, zmq::const_buffer(curve->public_key.data(), 32));
    sock.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(curve->secret_key.data(), 32));
    sock.set(zmq::sockopt::zap_domain, "qel");
    sock.set(zmq::sockopt::zap_enforce_domain, 1);
}

// Before a bind: in secure mode what the socket accepts there is CURVE. libzmq copies the
// options at each bind and connect, so one socket may serve its binds and be a client of
// each server it connects to.
inline void before_bind(zmq::socket_t& sock, const SocketProfile& p, const Curve* curve)
{
    if (curve && p.faces_peers) sock.set(zmq::sockopt::curve_server, 1);
}

// Before a connect: in secure mode the server's public key (40 Z85 characters or 32
// bytes) must be known. Throws std::runtime_error naming `what` when it is not.
inline void before_connect(zmq::socket_t& sock, const SocketProfile& p, const Curve* curve,
                           const std::string& server_key, const std::string& what)
{
    if (!curve || !p.faces_peers) return;
    const auto key = curve_key_of(server_key);
    if (!key)
        throw std::runtime_error(server_key.empty()
                                     ? "secure mode: no server key for " + what
                                     : "secure mode: a server key is 40 Z85 characters, not so for " + what);
    sock.set(zmq::sockopt::curve_serverkey, zmq::const_buffer(key->data(), key->size()));
}

namespace profile {

// The keys alone, on a socket whose other options are the caller's (Security::serve,
// Security::client), and the short handshake time of every socket that faces peers.
inline const SocketProfile peer_facing_keys = [] {
    SocketProfile p;
    p.handshake_ivl_ms = bounds::PEER_HANDSHAKE_IVL_MS;
    p.faces_peers = true;
    return p;
}();

// A PAIR pipe between threads of one process (an actor's pipe, an event queue's two
// ends, a monitor's reader): nothing on it is worth waiting for when it closes.
inline const SocketProfile internal_pipe = [] {
    SocketProfile p;
    p.linger_ms = 0;
    return p;
}();

// The ZAP handler's REP socket in a context that hosts CURVE servers (security/zap.cpp):
// its answers matter only to a handshake still waiting, which a closing context ends.
inline const SocketProfile zap_handler = [] {
    SocketProfile p;
    p.linger_ms = 0;
    return p;
}();

// The reader of a socket monitor (core/monitor). Unlimited: libzmq's I/O thread blocks on a
// full monitor queue, which would stall the watched socket; the reader keeps it short.
inline const SocketProfile monitor_reader = [] {
    SocketProfile p = internal_pipe;
    p.rcvhwm = 0;
    return p;
}();

// A Majordomo client's or worker's socket towards its broker (docs/majordomo.md). The
// protocol's own heartbeats and retries recover what a closed connection lost, so nothing
// queued is worth waiting for once the owner lets go of it; it must not keep the
// caller's context from ending.
// A broker's messages are bounded in parts like the broker's own.
inline const SocketProfile domo_end = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.handshake_ivl_ms = bounds::PEER_HANDSHAKE_IVL_MS;
    p.max_parts = bounds::DOMO_MAX_WIRE_PARTS;
    p.faces_peers = true;
    return p;
}();

// What a Majordomo broker needs of a socket it is handed before its bind
// (Broker::prepare_socket): a short pipe per peer, since a count of messages bounds no
// bytes; the broker holds a client's replies beyond it itself, bounded in bytes.
inline const SocketProfile domo_reply_queue = [] {
    SocketProfile p;
    p.sndhwm = bounds::DOMO_PEER_SNDHWM;
    return p;
}();

// What a broker's socket takes in from one peer in one message (Broker::prepare_socket,
// unless the caller set a size bound of its own): the default byte bound of the queue,
// and the envelope around MAX_PARTS body parts.
inline const SocketProfile domo_broker_input = [] {
    SocketProfile p;
    p.maxmsgsize = bounds::DOMO_MAX_MESSAGE;
    p.max_parts = bounds::DOMO_MAX_WIRE_PARTS;
    return p;
}();

// A Majordomo broker's ROUTER, bound or not: a worker that died while busy is noticed
// when a message to it fails, not lost silently.
inline const SocketProfile domo_router = [] {
    SocketProfile p;
    p.router_mandatory = true;
    return p;
}();

// The socket the broker actor opens for itself: nothing waits at close, the short pipes
// of domo_reply_queue and the input bounds of domo_broker_input.
inline const SocketProfile domo_broker = [] {
    SocketProfile p = domo_reply_queue;
    p.linger_ms = 0;
    p.maxmsgsize = domo_broker_input.maxmsgsize;
    p.max_parts = domo_broker_input.max_parts;
    p.handshake_ivl_ms = bounds::PEER_HANDSHAKE_IVL_MS;
    p.backlog = bounds::PEER_BACKLOG;
    p.faces_peers = true;
    return p;
}();

// A data port (docs/ports.md): its linger bounds every later disconnect, close and
// context end. Data messages are the application's, so their byte bound is large (a
// port may set its own: Port::set_max_message_bytes, QEL_PORT_MAX_MESSAGE_BYTES); their
// parts are bounded on the wire (bounds::DATA_MAX_WIRE_PARTS) and in decoding
// (bounds::MAX_PARTS). A peer gets a short time to finish its handshake.
inline const SocketProfile data_port = [] {
    SocketProfile p;
    p.linger_ms = bounds::DATA_PORT_LINGER_MS;
    p.maxmsgsize = bounds::DATA_MAX_MESSAGE_BYTES;
    p.max_parts = bounds::DATA_MAX_WIRE_PARTS;
    p.handshake_ivl_ms = bounds::PEER_HANDSHAKE_IVL_MS;
    p.backlog = bounds::PEER_BACKLOG;
    p.faces_peers = true;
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

// A gossip hub's ROUTER: a bounded queue per client, messages no larger than a tuple;
// sends report a full queue (EAGAIN) or a vanished client (EHOSTUNREACH) so the table
// tries again later; a client's departure arrives as an empty message; dead hosts close
// nothing, so ZeroMQ's heartbeat finds them.
inline const SocketProfile gossip_hub = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.sndhwm = bounds::GOSSIP_HUB_SNDHWM;
    p.rcvhwm = bounds::GOSSIP_HUB_RCVHWM;
    p.maxmsgsize = bounds::GOSSIP_MAX_FRAME;
    p.max_parts = bounds::GOSSIP_MAX_PARTS;
    p.router_mandatory = true;
    p.notify_disconnect = true;
    p.heartbeat_ivl_ms = bounds::GOSSIP_HEARTBEAT_IVL_MS;
    p.heartbeat_timeout_ms = bounds::GOSSIP_HEARTBEAT_TIMEOUT_MS;
    p.handshake_ivl_ms = bounds::PEER_HANDSHAKE_IVL_MS;
    p.faces_peers = true;
    return p;
}();

// A gossip client's DEALER towards one hub: nothing queues while it is not connected
// (everything is said again on each connection), messages no larger than a tuple, a quick
// reconnection and ZeroMQ's heartbeat towards a hub that vanished.
inline const SocketProfile gossip_client = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.sndhwm = bounds::GOSSIP_CLIENT_SNDHWM;
    p.rcvhwm = bounds::GOSSIP_CLIENT_RCVHWM;
    p.maxmsgsize = bounds::GOSSIP_MAX_FRAME;
    p.max_parts = bounds::GOSSIP_MAX_PARTS;
    p.immediate = true;
    p.reconnect_ivl_ms = bounds::GOSSIP_RECONNECT_IVL_MS;
    p.reconnect_ivl_max_ms = bounds::GOSSIP_RECONNECT_IVL_MAX_MS;
    p.heartbeat_ivl_ms = bounds::GOSSIP_HEARTBEAT_IVL_MS;
    p.heartbeat_timeout_ms = bounds::GOSSIP_HEARTBEAT_TIMEOUT_MS;
    p.handshake_ivl_ms = bounds::PEER_HANDSHAKE_IVL_MS;
    p.faces_peers = true;
    return p;
}();

// A gossip client's DEALER once its withdrawal is queued: the withdrawal gets this long
// to reach the hub.
inline const SocketProfile gossip_client_withdrawn = [] {
    SocketProfile p;
    p.linger_ms = bounds::GOSSIP_WITHDRAW_LINGER_MS;
    return p;
}();

// The mailbox (ROUTER) of a ZRE agent (docs/zre.md): a peer's message is bounded; a peer
// that reconnects under its identity takes it over; a peer whose process dies drops its
// connection at once and we hear of it as an empty message, long before it would expire;
// and every peer of a large segment may connect at once (with ZeroMQ's backlog of 100
// the rest lose their SYN and retry only after seconds).
inline const SocketProfile zre_mailbox = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.maxmsgsize = bounds::ZRE_MAX_FRAME;
    p.max_parts = bounds::ZRE_MAX_PARTS;
    p.router_handover = true;
    p.notify_disconnect = true;
    p.backlog = static_cast<int>(bounds::ZRE_MAX_PEERS);
    p.handshake_ivl_ms = bounds::PEER_HANDSHAKE_IVL_MS;
    p.faces_peers = true;
    return p;
}();

// One ZRE link (DEALER to a peer's mailbox); the agent sets its routing id and sndhwm.
// No handshake timer: ZeroMQ keeps its timers in one ordered list per I/O thread and
// cancels each by a linear search, which with hundreds of links handshaking at once (a
// segment starting together) was a large share of the I/O thread's time. A link whose
// handshake never ends is bounded by its record: the greeting time, or the expiry time
// once the peer said HELLO. A mailbox sends nothing back and nothing reads the link, so
// all a peer may put there is one empty message.
inline const SocketProfile zre_link = [] {
    SocketProfile p;
    p.linger_ms = 0;
    p.handshake_ivl_ms = 0;
    p.rcvhwm = 1;
    p.maxmsgsize = 0;
    p.max_parts = 1;
    p.faces_peers = true;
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
