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
#include "qel/util.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class Peer;

// Single-threaded. Owns its own ZeroMQ context, so inproc:// never joins two ports.
// Neither copied nor moved: bind actions refer to the port's socket.
class QEL_API Port {
  public:
    using address_t = std::string;
    using nodename_t = std::string;
    using portname_t = std::string;
    // Binds the port's socket and returns the endpoint it bound.
    using binder_t = std::function<std::string()>;

    // stype is a ZeroMQ socket type number (ZMQ_SERVER, ZMQ_ROUTER, ...); hostname is the
    // host of the default bind. Nothing is bound or connected yet.
    Port(const std::string& name, int stype, const std::string& hostname = "127.0.0.1");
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
    void bind(const std::string& hostname, int port);
    // Bind the endpoint verbatim.
    void bind(const address_t& address);
    void connect(const address_t& address);
    // Connect to every endpoint that port of that node advertises.
    void connect(const nodename_t& nodename, const portname_t& portname);

    // SUB: subscribes to prefix at once (empty: everything). Other sockets: nothing.
    void subscribe(const std::string& prefix);
    // Sets qel.port.NAME.leafname, replacing an older value.
    void set_header(const std::string& leafname, const std::string& value);

    // Performs every declared bind in declaration order and returns all of the port's
    // headers. Throws zmq::error_t for a refused bind, std::runtime_error
    // "exaused ephemeral ports" when the free-port search finds nothing; endpoints bound
    // before the failure stay bound and recorded.
    headerset_t do_binds();
    // Performs every declared connect; a connect by name blocks until peer discovers the
    // node. Throws std::runtime_error naming the node when interrupted() turns true during
    // such a wait (within half a second); the port then stays online with what it had
    // connected, so offline() undoes it. A second call while online does nothing.
    void online(Peer& peer);
    // online() for a port without connects by name, so it needs no discovery at all.
    // Throws std::runtime_error (and stays offline) when connects by name are declared.
    void online();
    // Disconnects and unbinds what online() and do_binds() did (also binds of a port that
    // never went online). Declarations remain, so do_binds() and online() may run again.
    void offline();

    // Stamps origin and the current time, then sends (blocking). timeout is ignored.
    // True unless it throws; std::runtime_error "Port::send: unsupported socket type"
    // for sockets that are neither SERVER/ROUTER nor CLIENT/DEALER.
    bool send(Message& msg, timeout_t timeout = {});
    // Waits up to timeout (empty: no limit) for one message. False on time-out, msg
    // untouched. On SERVER and ROUTER the sender's identity becomes msg's remote identity,
    // so a reply through this port reaches it; on CLIENT and DEALER it is emptied.
    bool recv(Message& msg, timeout_t timeout = {});

  private:
    void connect_direct();

    const std::string m_name;
    zmq::context_t m_ctx;
    zmq::socket_t m_sock;
    std::string m_hostname;
    bool m_online{false};
    headerset_t m_headers;
    origin_t m_origin{0};
    std::vector<binder_t> m_binders;
    std::vector<address_t> m_connect_addresses;
    std::vector<address_t> m_connected;
    std::vector<address_t> m_bound;
    std::vector<std::pair<nodename_t, portname_t>> m_connect_nodeports;
    bool m_verbose{false};
};

}  // namespace qel
