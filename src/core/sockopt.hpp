#pragma once
// Named socket-option profiles: every socket is set up through one, so linger, queue
// limits and the size of what a peer may send are chosen per role, not per call site.
#include "core/bounds.hpp"

#include <zmq.hpp>

#include <cstdint>

namespace qel::core {

// A negative field leaves libzmq's default in place.
struct SocketProfile {
    int linger_ms = -1;
    int sndhwm = -1;
    int rcvhwm = -1;
    // Bytes of one inbound message, all its parts together (our libzmq patch: libzmq
    // alone bounds each part). A peer that sends more is disconnected and counted.
    std::int64_t maxmsgsize = -1;
    // Queue only on completed connections (connecting sockets).
    bool immediate = false;
    // Parts of one inbound message. libzmq queues a message whole before its first
    // part can be read, so without it a stream of empty parts marked "more" grows
    // memory without bound. A peer that sends more is disconnected and counted.
    int max_parts = -1;
};

// Applies every field the profile sets.
inline void apply(zmq::socket_t& sock, const SocketProfile& p)
{
    if (p.linger_ms >= 0) sock.set(zmq::sockopt::linger, p.linger_ms);
    if (p.sndhwm >= 0) sock.set(zmq::sockopt::sndhwm, p.sndhwm);
    if (p.rcvhwm >= 0) sock.set(zmq::sockopt::rcvhwm, p.rcvhwm);
    if (p.maxmsgsize >= 0) sock.set(zmq::sockopt::maxmsgsize, p.maxmsgsize);
    if (p.immediate) sock.set(zmq::sockopt::immediate, 1);
    if (p.max_parts >= 0) sock.set(zmq::sockopt::integral_option<ZMQ_MAXMSGPARTS, int, false>{}, p.max_parts);
}

// Inbound messages the socket refused for passing its maxmsgsize or max_parts; each
// refusal dropped the peer's connection.
inline std::uint64_t refused_messages(zmq::socket_t& sock)
{
    return static_cast<std::uint64_t>(sock.get(zmq::sockopt::integral_option<ZMQ_MSGS_REFUSED, int, false>{}));
}

namespace profile {

// A pipe between threads of one process: nothing to wait for when it closes.
inline constexpr SocketProfile internal_pipe{0, -1, -1, -1, false, -1};

// A socket that talks to peers of other processes and must not keep its context from
// ending once they are gone: a Majordomo client's or worker's DEALER.
inline constexpr SocketProfile peer_facing{0, -1, -1, -1, false, bounds::DOMO_MAX_WIRE_PARTS};

// A Majordomo broker's SERVER or ROUTER socket (docs/majordomo.md): replies to a client
// that pipelines many requests wait in the socket instead of being dropped.
// A message is bounded by the default byte bound of the broker's queue.
inline constexpr SocketProfile domo_broker{0, bounds::DOMO_PEER_SNDHWM, -1, bounds::DOMO_MAX_MESSAGE,
                                           false, bounds::DOMO_MAX_WIRE_PARTS};
// What Broker::prepare_socket sets on a socket the caller made: the same input bounds.
inline constexpr SocketProfile domo_broker_input{-1, -1, -1, bounds::DOMO_MAX_MESSAGE, false,
                                                 bounds::DOMO_MAX_WIRE_PARTS};

// A data port (docs/ports.md). The linger is short but not zero, so a message sent just
// before closing (the answering EOT of a flow) still leaves, while neither offline() nor
// the destructor waits longer than that for a peer that is gone. Data messages are the
// application's, so no size limit; their parts are bounded (bounds::DATA_MAX_WIRE_PARTS).
inline constexpr int DATA_PORT_LINGER_MS = 1000;
inline constexpr SocketProfile data_port{DATA_PORT_LINGER_MS, -1, -1, -1, false,
                                         bounds::DATA_MAX_WIRE_PARTS};
// The connecting kinds (CLIENT, DEALER) queue only on completed connections: an address
// where nothing listens never holds a message, and a send waits until a peer is there.
inline constexpr SocketProfile data_port_connecting{DATA_PORT_LINGER_MS, -1, -1, -1, true,
                                                    bounds::DATA_MAX_WIRE_PARTS};

// A gossip hub's ROUTER: a bounded queue per client, messages no larger than a tuple.
inline constexpr SocketProfile gossip_hub{0, bounds::GOSSIP_HUB_SNDHWM, 1000,
                                               bounds::GOSSIP_MAX_FRAME, false,
                                               bounds::GOSSIP_MAX_PARTS};

// A gossip client's DEALER towards one hub: nothing queues while it is not connected
// (everything is said again on each connection), messages no larger than a tuple.
inline constexpr SocketProfile gossip_client{0, 1000, 8192, bounds::GOSSIP_MAX_FRAME,
                                                  true, bounds::GOSSIP_MAX_PARTS};

// The mailbox (ROUTER) of a ZRE agent: a peer's message is bounded (docs/zre.md).
inline constexpr SocketProfile zre_mailbox{0, -1, -1, bounds::ZRE_MAX_FRAME, false,
                                           bounds::ZRE_MAX_PARTS};
// One ZRE link (DEALER to a peer's mailbox); the agent sets sndhwm from its expiry time.
// A mailbox sends nothing back and nothing reads the link, so all a peer may put there
// is one empty message.
inline constexpr SocketProfile zre_link{0, -1, 1, 0, false, 1};

}  // namespace profile

}  // namespace qel::core
