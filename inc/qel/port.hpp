// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A named ZeroMQ socket whose binds and connects are declared first and carried out later:
// binds in do_binds(), which also yields the port's discovery headers, connects in
// online(), which resolves node-and-port names through a discovery Peer.
//
// Discovery headers of a port NAME (read by every process that connects by name):
//   qel.port.NAME.address  endpoints bound by do_binds, declaration order, one space apart
//   qel.port.NAME.socket   socket type name, e.g. SERVER, CLIENT, ROUTER, DEALER
//   qel.port.NAME.LEAF     any value given to set_header(LEAF, value)
#include "qel/export.hpp"
#include "qel/message.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class Peer;
namespace core {
class Routed;
class Deadline;
class Admission;
class KeyCheck;
enum class send_e;
enum class wait_e;
}  // namespace core
namespace metrics {
struct PortCounters;
}

// Single-threaded. Owns its own ZeroMQ context, so inproc:// never joins two ports.
// The socket's options are set at construction: a linger of 1 s (so neither offline()
// nor the destructor waits longer for a peer that is gone); ROUTER with mandatory
// routing (a message for an unknown identity is an error, a full queue makes send wait);
// CLIENT and DEALER queue only on completed connections, so an advertised address where
// nothing listens never holds a message.
// Neither copied nor moved: bind actions refer to the port's socket.
class QEL_API Port {
  public:
    using address_t = std::string;
    using nodename_t = std::string;
    using portname_t = std::string;
    // Binds the port's socket and returns the endpoint it bound.
    using binder_t = std::function<std::string()>;

    // stype is a ZeroMQ socket type number (ZMQ_SERVER, ZMQ_ROUTER, ...); hostname is the
    // host of the default bind. Nothing is bound or connected yet. In secure mode
    // (security, by default the process's) every bind is a CURVE server admitting the
    // allow list's keys, and every connect a CURVE client of the key it names.
    Port(const std::string& name, int stype, const std::string& hostname = "127.0.0.1",
         const Security& security = Security::standard());
    // Goes offline if online, then closes the socket and terminates the context.
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    Port(Port&&) = delete;
    Port& operator=(Port&&) = delete;

    const std::string& name() const { return m_name; }
    // For callers that inspect the socket or use it directly (SUB, PUB, PUSH, PULL, PAIR).
    zmq::socket_t& socket() { return m_sock; }

    // Stamped on every sent message; 0 (the default) keeps the message's own origin.
    void set_origin(origin_t origin) { m_origin = origin; }
    void set_verbose(bool verbose) { m_verbose = verbose; }

    // Declarations only append; the socket is touched in do_binds() and online().
    // Bind on the port's host at the first free TCP port from 49152.
    void bind();
    // Bind on hostname at port, or at the first free port from 49152 when port is 0.
    // Several hosts separated by spaces (a node on several interfaces) get one port, the
    // first free on all of them, and each is advertised; a port that connects by node
    // name takes one of such a group, the one on a segment of this host's interfaces.
    void bind(const std::string& hostname, int port);
    // Bind the endpoint verbatim.
    void bind(const address_t& address);
    // In secure mode a direct connect needs the server's public key (Z85): online()
    // throws std::runtime_error for one declared without.
    void connect(const address_t& address);
    void connect_with_key(const address_t& address, const std::string& server_key);
    // Connect to every endpoint that port of that node advertises; in secure mode with
    // the key the node announces in its X-PUBLICKEY header (a node without one is skipped
    // with a warning).
    void connect(const nodename_t& nodename, const portname_t& portname);
    const Security& security() const { return m_security; }
    // Bytes one inbound message may hold, all its parts together: a peer that sends more
    // is disconnected, and the refusal counted (reason too_large) and logged. -1: no
    // bound. By default QEL_PORT_MAX_MESSAGE_BYTES, else 1 GiB (docs/ports.md). Takes
    // effect for the binds and connects made after it. Throws std::invalid_argument for a
    // value below -1.
    void set_max_message_bytes(std::int64_t bytes);
    std::int64_t max_message_bytes() const { return m_max_message_bytes; }

    // SUB: subscribes to prefix at once (empty: everything). Other sockets: nothing.
    void subscribe(const std::string& prefix);
    // Sets qel.port.NAME.leafname, replacing an older value.
    void set_header(const std::string& leafname, const std::string& value);

    // Performs every declared bind in declaration order and returns all of the port's
    // headers. Throws zmq::error_t for a refused bind (num() the reason, EADDRINUSE for an
    // address in use; what() "[port NAME] cannot bind ENDPOINT: REASON" and what to do),
    // std::runtime_error "exaused ephemeral ports" when the free-port search finds
    // nothing; endpoints bound before the failure stay bound and recorded. A Node calls it
    // for its ports; online() calls it when nobody did since the last offline().
    headerset_t do_binds();
    // Performs the declared binds unless do_binds() did (throwing as it does), then every
    // declared connect. A connect by name waits through peer until a node of that name is
    // present, for at most `wait` in all (empty: without limit). The wait ends in one of
    // three ways:
    //   a match      connects to every address it advertises for the port (an address
    //                that cannot be connected is skipped with a warning); when no node of
    //                that name has the port at all, std::runtime_error "node NODE has no
    //                port \"PORT\" (its ports: A, B)" at once;
    //   time-out     qel::timeout_error "timed out waiting for node NODE for port NAME";
    //   interrupted  qel::interrupted_error "interrupted while waiting for node NODE for port
    //                NAME", within WAIT_SLICE (100 ms) of interrupted() turning true; a
    //                node already known is connected first, interrupted or not.
    // After either error the port stays online with what it had connected, so offline()
    // undoes it. A second call while online does nothing.
    void online(Peer& peer, timeout_t wait = {});
    // online() for a port without connects by name, so it needs no discovery at all: the
    // declared binds (unless do_binds() did them), then the direct connects. Throws
    // std::runtime_error (and stays offline) when connects by name are declared.
    void online();
    // Disconnects and unbinds what online() and do_binds() did (also binds of a port that
    // never went online). Declarations remain, so do_binds() and online() may run again.
    // When the port's last word was a send, it first waits for the peers whose connections
    // it accepted to leave: a CLIENT or DEALER peer drops what it has not read yet when its
    // connection ends, and an unbind stops what is still queued here. Then it waits for the
    // unbound endpoints to be free. Both waits together end within the linger (1 s), and
    // at once on interrupted().
    void offline();

    // Stamps origin and the current time, then sends: to msg's remote identity on SERVER
    // and ROUTER. A message send() accepted is in the peer's queue (or on its way there);
    // nothing is dropped silently. The wait for room (a full queue, or on CLIENT and
    // DEALER no completed connection yet) ends in one of three ways:
    //   sent         true;
    //   time-out     false after `timeout` (empty: no limit; 0: does not wait); nothing
    //                was sent and msg can be sent again;
    //   interrupted  qel::interrupted_error "interrupted while waiting for port NAME to send
    //                to TARGETS", within 100 ms of interrupted() turning true.
    // An identity no peer has (unknown, or the peer is gone) throws std::runtime_error
    // "[port NAME] cannot send to peer ID: unknown or gone"; SERVER without a remote
    // identity throws "send server requires a remote identity"; sockets that are neither
    // SERVER/ROUTER nor CLIENT/DEALER throw "Port::send: unsupported socket type".
    bool send(Message& msg, timeout_t timeout = {});
    // Waits for one message; the wait ends in one of three ways:
    //   a message    true; on SERVER and ROUTER the sender's identity becomes msg's remote
    //                identity, so a reply through this port reaches it; on CLIENT and
    //                DEALER it is emptied;
    //   time-out     false after `timeout` (empty: no limit; 0: does not wait), msg
    //                untouched;
    //   interrupted  qel::interrupted_error "interrupted while waiting for a message on port
    //                NAME", within 100 ms of interrupted() turning true (a zero time-out
    //                never waits, so it returns false instead).
    // Input that cannot be decoded (docs/wire-formats.md) is dropped with a rate-limited
    // warning, msg untouched, and the wait goes on. Sockets that are neither server-like
    // nor client-like throw "Port::recv: unsupported socket type" once input is readable.
    bool recv(Message& msg, timeout_t timeout = {});

    // What the port connects to, for diagnostics: "node NODE port PORT" for each connect
    // by name (with the addresses it found once online), then the direct endpoints;
    // "no peer" when there are none.
    std::string targets() const;

    // The port's counters (docs/metrics.md), labelled with the port's name; none for a
    // port made while counting was off (metrics::set_enabled).
    metrics::PortCounters* counters() { return m_counters.get(); }
    // Labels the counters with node NICK as well; a Node does it for its ports.
    void set_metrics_node(const std::string& nick);

  private:
    // The library's own layers take the outcomes as values, with one deadline throughout.
    friend class FlowImp;
    friend class Node;
    // send() without exceptions for outcomes: ready with sent set to sent, or to
    // unroutable when the peer is unknown or gone; timed_out; interrupted. Throws only for
    // a socket or a message that cannot be sent at all (the texts of send()).
    core::wait_e send_until(Message& msg, const core::Deadline& deadline, core::send_e& sent);
    // recv() as an outcome: ready (a message in msg), timed_out or interrupted. A deadline
    // already past never waits.
    core::wait_e recv_until(Message& msg, const core::Deadline& deadline);
    // The text of the error for a send to a peer that is unknown or gone.
    std::string peer_gone(const remote_identity_t& remid) const;
    // What an interrupted send waited for: "port NAME to send to TARGETS".
    std::string send_awaited(const remote_identity_t& remid) const;
    // online(peer, wait) on a deadline, the one a node gives all its ports together.
    void online_until(Peer& peer, const core::Deadline& deadline);

    struct Watch;
    // Starts watching the socket's connections (once; before the first bind).
    void start_watch();
    // Stops the watch and its reader.
    void stop_watch() noexcept;
    // Waits until done() (asked with the watch's lock held), the deadline or interruption.
    void wait_watch(const core::Deadline& deadline, const std::function<bool()>& done);
    void connect_direct();
    // Sends what send() prepared (the frame on SERVER and CLIENT, the parts otherwise).
    core::send_e send_pending(const remote_identity_t& remid, zmq::send_flags flags);
    // A send that waits in slices (core/sliced.hpp), after one that found no room.
    core::wait_e send_waiting(const remote_identity_t& remid, const core::Deadline& deadline,
                              core::send_e& sent);
    // Takes one queued message into msg (with flags none: waiting up to the socket's
    // receive time-out); false when none (or the one there was dropped as undecodable).
    bool take(Message& msg, zmq::recv_flags flags = zmq::recv_flags::dontwait);

    const std::string m_name;
    const Security m_security;
    // Before the watch, whose reader writes to it.
    std::unique_ptr<metrics::PortCounters> m_counters;
    zmq::context_t m_ctx;
    zmq::socket_t m_sock;
    // The ZAP handler's socket lives in m_ctx: ended before it.
    std::unique_ptr<core::Admission> m_admission;
    std::string m_hostname;
    bool m_online{false};
    // do_binds() ran since the last offline(): online() does the declared binds otherwise.
    bool m_binds_done{false};
    headerset_t m_headers;
    origin_t m_origin{0};
    std::vector<binder_t> m_binders;
    std::vector<address_t> m_connect_addresses;
    std::vector<std::string> m_connect_keys;  // per direct connect; empty: none given
    std::vector<address_t> m_connected;
    std::vector<address_t> m_bound;
    std::vector<std::pair<nodename_t, portname_t>> m_connect_nodeports;
    // Per connect by name, the addresses found for it (diagnostics).
    std::vector<std::string> m_found;
    bool m_verbose{false};
    // The routed send and receive for SERVER, ROUTER, CLIENT and DEALER; empty otherwise.
    std::unique_ptr<core::Routed> m_routed;
    // Reused from message to message, so that sending and receiving allocate no frame
    // sequences of their own. SERVER and CLIENT use the frames, ROUTER and DEALER the parts.
    zmq::message_t m_send_frame;
    zmq::message_t m_recv_frame;
    zmq::multipart_t m_send_parts;
    zmq::multipart_t m_recv_parts;
    // Connections accepted, for offline(); empty for a port that never bound.
    std::unique_ptr<Watch> m_watch;
    // Whether the last message through the port went out (rather than came in).
    bool m_sent_last{false};
    std::int64_t m_max_message_bytes{-1};
    // Messages the socket refused over its bounds, as last read (each one logged).
    std::uint64_t m_refused_seen{0};
    // Secure mode: input from a key taken out of the allow list is dropped.
    std::unique_ptr<core::KeyCheck> m_key_check;
    // Counts and logs what the socket refused over its bounds since last asked.
    void note_refusals();
    // Whether a received frame's key is still admitted (logs and counts when not).
    bool key_admitted(const zmq::message_t& frame);
};

}  // namespace qel
