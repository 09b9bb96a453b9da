#pragma once
// Named socket-option profiles: every socket is set up through one, so linger, queue
// limits and the size of what a peer may send are chosen per role, not per call site.
#include "core/bounds.hpp"
#include "core/curve.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qel::core {

// A negative field leaves libzmq's default in place.
struct SocketProfile {
    int linger_ms = -1;
    int sndhwm = -1;
    int rcvhwm = -1;
    std::int64_t maxmsgsize = -1;
    // Queue only on completed connections (connecting sockets).
    bool immediate = false;
    // Faces other processes: in secure mode its binds are CURVE servers and its connects
    // CURVE clients, with the node's own key pair (apply, before_bind, before_connect).
    bool faces_peers = false;
};

// Applies every field the profile sets.
inline void apply(zmq::socket_t& sock, const SocketProfile& p)
{
    if (p.linger_ms >= 0) sock.set(zmq::sockopt::linger, p.linger_ms);
    if (p.sndhwm >= 0) sock.set(zmq::sockopt::sndhwm, p.sndhwm);
    if (p.rcvhwm >= 0) sock.set(zmq::sockopt::rcvhwm, p.rcvhwm);
    if (p.maxmsgsize >= 0) sock.set(zmq::sockopt::maxmsgsize, p.maxmsgsize);
    if (p.immediate) sock.set(zmq::sockopt::immediate, 1);
}

// The same, and in secure mode (curve set) on a profile that faces peers the key pair.
// A CURVE server of ours always asks the process's ZAP handler, and refuses every
// connection when none answers in its context (fail closed).
inline void apply(zmq::socket_t& sock, const SocketProfile& p, const Curve* curve)
{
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

// A pipe between threads of one process: nothing to wait for when it closes.
inline constexpr SocketProfile internal_pipe{0, -1, -1, -1, false};

// A socket that talks to peers of other processes and must not keep its context from
// ending once they are gone.
inline constexpr SocketProfile peer_facing{0, -1, -1, -1, false, true};

// Keys only, on a socket whose other options are the caller's.
inline constexpr SocketProfile peer_facing_keys{-1, -1, -1, -1, false, true};

// A Majordomo broker's SERVER or ROUTER socket (docs/majordomo.md): replies to a client
// that pipelines many requests wait in the socket instead of being dropped.
inline constexpr SocketProfile domo_broker{0, bounds::DOMO_PEER_SNDHWM, -1, -1, false, true};

// A data port (docs/ports.md). The linger is short but not zero, so a message sent just
// before closing (the answering EOT of a flow) still leaves, while neither offline() nor
// the destructor waits longer than that for a peer that is gone. Data messages are the
// application's, so no size limit; decoding stays bounded (bounds::MAX_PARTS).
inline constexpr int DATA_PORT_LINGER_MS = 1000;
inline constexpr SocketProfile data_port{DATA_PORT_LINGER_MS, -1, -1, -1, false, true};
// The connecting kinds (CLIENT, DEALER) queue only on completed connections: an address
// where nothing listens never holds a message, and a send waits until a peer is there.
inline constexpr SocketProfile data_port_connecting{DATA_PORT_LINGER_MS, -1, -1, -1, true, true};

// A gossip hub's ROUTER: a bounded queue per client, frames no larger than a tuple.
inline constexpr SocketProfile gossip_hub{0, bounds::GOSSIP_HUB_SNDHWM, 1000,
                                               bounds::GOSSIP_MAX_FRAME, false, true};

// A gossip client's DEALER towards one hub: nothing queues while it is not connected
// (everything is said again on each connection), frames no larger than a tuple.
inline constexpr SocketProfile gossip_client{0, 1000, 8192, bounds::GOSSIP_MAX_FRAME,
                                                  true, true};

// The mailbox (ROUTER) of a ZRE agent: a peer's frame is bounded (docs/zre.md).
inline constexpr SocketProfile zre_mailbox{0, -1, -1, bounds::ZRE_MAX_FRAME, false, true};
// One ZRE link (DEALER to a peer's mailbox); the agent sets sndhwm from its expiry time.
inline constexpr SocketProfile zre_link{0, -1, -1, -1, false, true};

}  // namespace profile

}  // namespace qel::core
