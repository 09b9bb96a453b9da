// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/port.hpp"

#include "qel/endpoint.hpp"

#include "qel/peer.hpp"

#include "security/allow_list.hpp"
#include "core/bind.hpp"
#include "security/refusals.hpp"
#include "core/deadline.hpp"
#include "core/peer_log.hpp"
#include "core/routed.hpp"
#include "core/sliced.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"
#include "discovery/zre/iface.hpp"
#include "port/counters.hpp"
#include "port/watch.hpp"
#include "security/curve.hpp"
#include "wire/message_wire.hpp"

#include <spdlog/spdlog.h>

#include <set>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace qel {

namespace {

// What the counters call a message's bytes: its payload, headers not counted.
std::size_t payload_bytes(const Message& msg)
{
    std::size_t n = 0;
    for (const auto& frame : msg.payload()) n += frame.size();
    return n;
}

bool routed_kind(int stype)
{
    return stype == ZMQ_SERVER || stype == ZMQ_ROUTER || stype == ZMQ_CLIENT ||
           stype == ZMQ_DEALER;
}

bool has_wildcard_port(const std::string& address)
{
    const auto tcp = parse_tcp(address);
    return tcp && tcp->wildcard_port();
}

// A bind libzmq refused, as zmq::error_t (num() keeps the reason) with a text that names
// the port, the endpoint and what to do.
class BindError : public zmq::error_t {
  public:
    BindError(const std::string& port, const std::string& address, const zmq::error_t& e)
        : zmq::error_t(e.num()),
          m_text("[port " + port + "] cannot bind " + address + ": " + e.what() +
                 (e.num() == EADDRINUSE ? "; another socket holds it: stop it, or bind another port (0 or * "
                                          "takes a free one)"
                  : e.num() == EINVAL   ? "; use tcp://HOST:PORT"
                                        : ""))
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

  private:
    std::string m_text;
};

struct DirectBinder {
    zmq::socket_t& sock;
    std::string address;
    std::string port;

    std::string operator()() const
    {
        try {
            sock.bind(address);
        } catch (const zmq::error_t& e) {
            throw BindError(port, address, e);
        }
        // A wildcard port ("tcp://host:*") is useless to advertise or to unbind:
        // take the endpoint the library actually bound.
        auto bound = has_wildcard_port(address) ? sock.get(zmq::sockopt::last_endpoint) : address;
        spdlog::debug("DirectBinder {}", bound);
        return bound;
    }
};

// Binds one port on the host, or on each of several hosts (separated by spaces: a node on
// several interfaces); the endpoints bound, separated by spaces.
struct HostPortBinder {
    zmq::socket_t& sock;
    std::string hostname;
    int tcpportnum;
    std::string port;

    std::string operator()() const
    {
        std::vector<std::string> hosts;
        std::istringstream words(hostname);
        for (std::string h; words >> h;) hosts.push_back(h);
        if (hosts.empty()) hosts.push_back(hostname);
        for (const auto& h : hosts) {
            if (h.find(':') != std::string::npos) {
                sock.set(zmq::sockopt::ipv6, 1);  // before any bind
                break;
            }
        }
        std::optional<std::uint32_t> tcp_port;
        if (tcpportnum != 0) {
            tcp_port = static_cast<std::uint32_t>(tcpportnum);
            for (const auto& h : hosts) {
                const auto addr = core::tcp_endpoint(h, *tcp_port);
                try {
                    sock.bind(addr);
                } catch (const zmq::error_t& e) {
                    throw BindError(port, addr, e);
                }
            }
        } else {
            tcp_port = core::bind_first_free(
                sock, hosts, static_cast<std::uint32_t>(bounds::FIRST_SEARCH_PORT),
                static_cast<std::uint32_t>(bounds::LAST_SEARCH_PORT),
                [](const std::string& addr, const zmq::error_t&) {
                    spdlog::debug("failed to bind({})", addr);
                    return true;
                });
            if (!tcp_port) throw std::runtime_error("exaused ephemeral ports");
        }
        std::string bound;
        for (const auto& h : hosts) bound += (bound.empty() ? "" : " ") + core::tcp_endpoint(h, *tcp_port);
        return bound;
    }
};

// QEL_PORT_MAX_MESSAGE_BYTES, or the default bound; a value that is not a whole number
// of at least -1 is ignored with a warning.
std::int64_t env_message_bytes()
{
    const char* v = std::getenv("QEL_PORT_MAX_MESSAGE_BYTES");
    if (!v || !*v) return bounds::DATA_MAX_MESSAGE_BYTES;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < -1) {
        static std::once_flag warned;
        std::call_once(warned, [v] {
            spdlog::warn("QEL_PORT_MAX_MESSAGE_BYTES={} is not a byte count (or -1 for none); "
                         "ports keep the default of {} bytes", v, bounds::DATA_MAX_MESSAGE_BYTES);
        });
        return bounds::DATA_MAX_MESSAGE_BYTES;
    }
    return n;
}

// Of a port's advertised addresses, the ones to connect to. TCP addresses that differ only
// in their host are one bind on several interfaces of the node: one of them is taken, the
// first on a segment of one of our interfaces, else the first. Every other address
// (another port, another transport) is connected as ever.
std::vector<std::string> reachable(const std::string& addresses)
{
    std::vector<std::string> all;
    std::istringstream words(addresses);
    for (std::string a; words >> a;) all.push_back(a);
    const auto port_of = [](const std::string& a) -> std::string {
        if (a.compare(0, 6, "tcp://") != 0) return {};
        const auto colon = a.rfind(':');
        return colon == std::string::npos ? std::string{} : a.substr(colon);
    };
    std::vector<std::string> out;
    std::vector<bool> taken(all.size(), false);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (taken[i]) continue;
        const std::string port = port_of(all[i]);
        std::vector<std::size_t> group{i};
        for (std::size_t j = i + 1; !port.empty() && j < all.size(); ++j) {
            if (!taken[j] && port_of(all[j]) == port) group.push_back(j);
        }
        std::size_t pick = group.front();
        if (group.size() > 1) {
            for (const auto g : group) {
                const auto at = zre::endpoint_address(all[g]);
                if (at && zre::on_local_segment(*at)) {
                    pick = g;
                    break;
                }
            }
        }
        for (const auto g : group) taken[g] = true;
        // A link-local IPv6 address is reached through the interface of ours on its link.
        out.push_back(zre::with_local_zone(all[pick]));
    }
    return out;
}

// The ports the nodes announce ("qel.port.NAME.socket"), sorted, each once; "none".
std::string port_names(Peer& peer, const std::vector<uuid_t>& uuids)
{
    std::set<std::string> names;
    const std::string prefix = "qel.port.";
    const std::string leaf = ".socket";
    for (const auto& uuid : uuids) {
        for (const auto& [key, value] : peer.peer_info(uuid).headers) {
            if (key.size() > prefix.size() + leaf.size() && key.compare(0, prefix.size(), prefix) == 0 &&
                key.compare(key.size() - leaf.size(), leaf.size(), leaf) == 0)
                names.insert(key.substr(prefix.size(), key.size() - prefix.size() - leaf.size()));
        }
    }
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

bool any_has_port(Peer& peer, const std::vector<uuid_t>& uuids, const std::string& portname)
{
    const std::string socket_key = "qel.port." + portname + ".socket";
    const std::string address_key = "qel.port." + portname + ".address";
    for (const auto& uuid : uuids) {
        const auto info = peer.peer_info(uuid);
        if (info.headers.count(socket_key) != 0 || info.headers.count(address_key) != 0) return true;
    }
    return false;
}

const core::SocketProfile& port_profile(int stype)
{
    const bool connecting = stype == ZMQ_CLIENT || stype == ZMQ_DEALER;
    return stype == ZMQ_ROUTER ? core::profile::data_port_router
           : connecting        ? core::profile::data_port_connecting
                               : core::profile::data_port;
}

}  // namespace

Port::Port(const std::string& name, int stype, const std::string& hostname, const Security& security)
    : m_name(name), m_security(security),
      m_counters(metrics::enabled() ? std::make_unique<metrics::PortCounters>(name) : nullptr),
      m_ctx(), m_sock(m_ctx, stype),
      m_admission(std::make_unique<core::Admission>(core::admit(m_ctx, security.curve_state()))),
      m_hostname(hostname)
{
    // The linger is set before anything can be queued, so every later disconnect, close
    // and context end is bounded by it.
    core::apply(m_sock, port_profile(stype), m_security.curve_state());
    set_max_message_bytes(env_message_bytes());
    if (m_security.secure() && !m_security.curve_state()->allow->any())
        m_key_check = std::make_unique<core::KeyCheck>();
    if (routed_kind(stype)) m_routed = std::make_unique<core::Routed>(m_sock);
}

void Port::set_max_message_bytes(std::int64_t bytes)
{
    if (bytes < -1) throw std::invalid_argument("[port " + m_name + "] a message byte bound is at least -1 (none)");
    core::set_message_bytes(m_sock, bytes);
    m_max_message_bytes = bytes;
}

void Port::note_refusals()
{
    const std::uint64_t now = core::refused_messages(m_sock);
    if (now == m_refused_seen) return;
    const std::uint64_t n = now - m_refused_seen;
    m_refused_seen = now;
    if (m_counters) {
        for (std::uint64_t i = 0; i < n; ++i) m_counters->refuse(metrics::refused_e::too_large);
    }
    QEL_PEER_WARN("[port {}] refused {} message(s) over its bounds ({} bytes, {} parts) and dropped "
                  "the sender's connection",
                  m_name, n, m_max_message_bytes, bounds::DATA_MAX_WIRE_PARTS);
}

bool Port::key_admitted(const zmq::message_t& frame)
{
    if (!m_key_check || m_key_check->admitted(frame)) return true;
    core::count_revoked(core::revoked_e::messages);
    QEL_PEER_WARN("[port {}] dropped a message from key {}: taken out of the allow list {}", m_name,
                  core::short_key(core::peer_key(frame).key), m_security.allow());
    return false;
}

Port::~Port()
{
    try {
        offline();
    }
    catch (const std::exception& err) {
        spdlog::warn("[port {}] going offline at destruction failed: {}", m_name, err.what());
    }
    catch (...) {
        spdlog::warn("[port {}] going offline at destruction failed", m_name);
    }
    stop_watch();
}

void Port::set_metrics_node(const std::string& nick)
{
    if (m_counters) m_counters->set_label("node", nick);
}

void Port::bind()
{
    spdlog::debug("[port {}] bind default", m_name);
    bind(m_hostname, 0);
}

void Port::bind(const std::string& hostname, int port)
{
    spdlog::debug("[port {}] bind host/port: {}:{}", m_name, hostname, port);
    m_binders.emplace_back(HostPortBinder{m_sock, hostname, port, m_name});
}

void Port::bind(const address_t& address)
{
    spdlog::debug("[port {}] bind address: {}", m_name, address);
    m_binders.emplace_back(DirectBinder{m_sock, address, m_name});
}

void Port::connect(const address_t& address)
{
    connect_with_key(address, std::string{});
}

void Port::connect_with_key(const address_t& address, const std::string& server_key)
{
    m_connect_addresses.push_back(address);
    m_connect_keys.push_back(server_key);
}

void Port::connect(const nodename_t& nodename, const portname_t& portname)
{
    m_connect_nodeports.emplace_back(nodename, portname);
}

void Port::subscribe(const std::string& prefix)
{
    if (sock_type(m_sock) == ZMQ_SUB) {
        m_sock.set(zmq::sockopt::subscribe, prefix);
    }
}

void Port::set_header(const std::string& leafname, const std::string& value)
{
    m_headers["qel.port." + m_name + "." + leafname] = value;
}

headerset_t Port::do_binds()
{
    m_binds_done = true;
    // Before the first bind, so that every connection accepted is seen.
    if (!m_binders.empty()) start_watch();
    core::before_bind(m_sock, port_profile(sock_type(m_sock)), m_security.curve_state());
    std::string addresses;
    for (const auto& binder : m_binders) {
        auto addr = binder();
        std::istringstream each(addr);
        for (std::string one; each >> one;) m_bound.push_back(one);
        // A zone names an interface of this host only: peers add their own.
        for (auto pct = addr.find('%'); pct != std::string::npos; pct = addr.find('%', pct)) {
            const auto end = addr.find(']', pct);
            if (end == std::string::npos) break;
            addr.erase(pct, end - pct);
        }
        if (!addresses.empty()) {
            addresses += ' ';
        }
        addresses += addr;
    }
    set_header("address", addresses);
    set_header("socket", sock_type_name(sock_type(m_sock)));
    for (const auto& [key, value] : m_headers) {
        spdlog::debug("[port {}] {} = {}", m_name, key, value);
    }
    return m_headers;
}

void Port::connect_direct()
{
    for (std::size_t i = 0; i < m_connect_addresses.size(); ++i) {
        const auto& addr = m_connect_addresses[i];
        spdlog::debug("[port {}] connect to {}", m_name, addr);
        core::before_connect(m_sock, port_profile(sock_type(m_sock)), m_security.curve_state(),
                             m_connect_keys[i], "port " + m_name + " connecting to " + addr);
        m_sock.connect(addr);
        m_connected.push_back(addr);
    }
}

void Port::online()
{
    if (m_online) {
        return;
    }
    if (!m_connect_nodeports.empty()) {
        throw std::runtime_error("[port " + m_name + "] connects by node name need a Peer");
    }
    // A declared bind is never dropped: a port used without a Node binds here.
    if (!m_binds_done) do_binds();
    m_online = true;
    spdlog::debug("[port {}] going online with {}({}+{}) connects, {} binds", m_name,
                  m_connect_addresses.size(), 0, m_connect_addresses.size(), m_binders.size());
    connect_direct();
}

void Port::online(Peer& peer, timeout_t wait)
{
    online_until(peer, core::Deadline::from(wait));
}

void Port::online_until(Peer& peer, const core::Deadline& deadline)
{
    if (m_online) {
        return;
    }
    if (!m_binds_done) do_binds();
    m_online = true;
    m_found.clear();
    spdlog::debug("[port {}] going online with {}({}+{}) connects, {} binds", m_name,
                  m_connect_nodeports.size() + m_connect_addresses.size(),
                  m_connect_nodeports.size(), m_connect_addresses.size(), m_binders.size());

    connect_direct();

    for (const auto& [nodename, portname] : m_connect_nodeports) {
        spdlog::debug("[port {}] wait for {}", m_name, nodename);
        // A node already known (or whose arrival is queued) is connected even after
        // interruption; the wait sees interruption and the deadline within one slice.
        std::vector<uuid_t> uuids;
        const auto outcome = peer.waitfor_until(nodename, deadline, uuids);
        if (outcome != core::wait_e::ready) {
            core::throw_wait(outcome, "node " + nodename + " for port " + m_name);
        }
        spdlog::debug("[port {}] {} peers match {}", m_name, uuids.size(), nodename);

        std::string found;
        const std::string prefix = "qel.port." + portname;
        // A name mistyped is known at once: every port of a node announces its socket.
        if (!any_has_port(peer, uuids, portname)) {
            throw std::runtime_error("node " + nodename + " has no port \"" + portname + "\" (its ports: " +
                                     port_names(peer, uuids) + ")");
        }
        for (const auto& uuid : uuids) {
            const auto info = peer.peer_info(uuid);
            const auto branch = info.branch(prefix);
            const auto it = branch.find(".address");
            const std::string addresses = it == branch.end() ? std::string{} : it->second;
            if (addresses.empty()) {
                // The peer's headers say so: many such peers must not flood the log.
                QEL_PEER_WARN("[port {}] found {}:{} ({}) lacking address header", m_name, nodename,
                              portname, uuid);
                continue;
            }
            const auto key = info.headers.find(PUBLIC_KEY_HEADER);
            const std::string server_key = key == info.headers.end() ? std::string{} : key->second;
            try {
                core::before_connect(m_sock, port_profile(sock_type(m_sock)),
                                     m_security.curve_state(), server_key,
                                     "node " + nodename + " (" + uuid + ")");
            } catch (const std::runtime_error& err) {
                QEL_PEER_WARN("[port {}] found {}:{} ({}) but not connecting: {}", m_name, nodename,
                              portname, uuid, err.what());
                continue;
            }
            for (const auto& addr : reachable(addresses)) {
                spdlog::debug("[port {}] connect to {}:{} at {}", m_name, nodename, portname, addr);
                // The address is the other peer's say: a bad one is its fault, and
                // its other endpoints are still worth connecting.
                try {
                    if (addr.find('[') != std::string::npos) m_sock.set(zmq::sockopt::ipv6, 1);
                    m_sock.connect(addr);
                    m_connected.push_back(addr);
                    found += found.empty() ? addr : " " + addr;
                }
                catch (const zmq::error_t& err) {
                    QEL_PEER_WARN("[port {}] cannot connect to {}:{} at {}: {}", m_name,
                                  nodename, portname, addr, err.what());
                }
            }
        }
        m_found.push_back(found);
    }
}

std::string Port::targets() const
{
    std::string text;
    const auto add = [&text](const std::string& piece) {
        text += text.empty() ? piece : ", " + piece;
    };
    for (std::size_t i = 0; i < m_connect_nodeports.size(); ++i) {
        const auto& [nodename, portname] = m_connect_nodeports[i];
        std::string piece = "node " + nodename + " port " + portname;
        if (i < m_found.size()) {
            piece += m_found[i].empty() ? " (no address)" : " at " + m_found[i];
        }
        add(piece);
    }
    for (const auto& addr : m_connect_addresses) add(addr);
    return text.empty() ? "no peer" : text;
}

void Port::offline()
{
    // Binds made by do_binds() are undone even if online() never ran, so a node whose
    // going online failed half-way can retry without binding anything twice.
    m_binds_done = false;
    if (!m_online && m_bound.empty()) {
        return;
    }
    m_online = false;
    // Forget each endpoint as it is undone, so a failure part-way leaves only what is
    // still in place recorded.
    std::vector<address_t> disconnected;
    while (!m_connected.empty()) {
        const auto addr = m_connected.front();
        m_connected.erase(m_connected.begin());
        m_sock.disconnect(addr);
        disconnected.push_back(addr);
    }
    if (m_bound.empty()) {
        return;
    }
    // Both waits below together stay within the linger, the bound every close of a port
    // keeps to.
    const auto deadline = core::Deadline::in(time_unit_t{bounds::DATA_PORT_LINGER_MS});
    if (m_watch && m_sent_last) {
        // The last word was ours: let the peers that accepted it leave first, so neither
        // the unbind nor the close cuts it off.
        wait_watch(deadline, [this] { return m_watch->accepted.empty(); });
    }
    if (m_watch) {
        const std::lock_guard<std::mutex> lock(m_watch->mutex);
        m_watch->closed.clear();
        m_watch->collect_closed = true;
    }
    struct StopCollecting {
        Watch* watch;
        ~StopCollecting()
        {
            if (!watch) return;
            const std::lock_guard<std::mutex> lock(watch->mutex);
            watch->collect_closed = false;
            watch->closed.clear();
        }
    } stop_collecting{m_watch.get()};

    std::size_t listeners = 0;
    while (!m_bound.empty()) {
        const auto addr = m_bound.front();
        m_bound.erase(m_bound.begin());
        m_sock.unbind(addr);
        if (addr.rfind("tcp://", 0) == 0 || addr.rfind("ipc://", 0) == 0) {
            ++listeners;
        }
    }
    if (!m_watch) {
        spdlog::debug("[port {}] cannot watch unbinds, endpoints may stay busy briefly", m_name);
        return;
    }
    // An unbind only asks the I/O thread to close the listener. Watch for it to happen, so
    // the endpoints are free when offline() returns and going online again can rebind them.
    // Closing connections of the disconnects above are no listeners.
    wait_watch(deadline, [&] {
        std::size_t seen = 0;
        for (const auto& ep : m_watch->closed)
            if (std::find(disconnected.begin(), disconnected.end(), ep) == disconnected.end()) ++seen;
        return seen >= listeners;
    });
}

bool Port::send(Message& msg, timeout_t timeout)
{
    core::send_e sent = core::send_e::would_block;
    switch (send_until(msg, core::Deadline::from(timeout), sent)) {
    case core::wait_e::ready:
        if (sent == core::send_e::sent) return true;
        throw std::runtime_error(peer_gone(msg.remote_id()));
    case core::wait_e::timed_out:
        return false;
    case core::wait_e::interrupted:
        break;
    }
    core::throw_wait(core::wait_e::interrupted, send_awaited(msg.remote_id()));
}

std::string Port::send_awaited(const remote_identity_t& remid) const
{
    const auto to = m_routed && m_routed->serverish()
                        ? fmt::format("peer {}", core::peer_bytes{remid})
                        : targets();
    return "port " + m_name + " to send to " + to;
}

std::string Port::peer_gone(const remote_identity_t& remid) const
{
    return fmt::format("[port {}] cannot send to peer {}: unknown or gone", m_name,
                       core::peer_bytes{remid});
}

core::wait_e Port::send_until(Message& msg, const core::Deadline& deadline, core::send_e& sent)
{
    if (!m_routed) throw std::runtime_error("Port::send: unsupported socket type");
    msg.set_coord(m_origin, 0);
    const remote_identity_t& remid = msg.remote_id();
    if (m_routed->kind() == ZMQ_SERVER && remid.empty()) {
        throw std::runtime_error("send server requires a remote identity");
    }
    if (m_routed->single_frame()) {
        // Encoded straight from the message: one copy into the frame that travels.
        m_send_frame = wire::encode_message(msg);
    }
    else {
        m_send_parts.clear();
        msg.toparts(m_send_parts);
    }
    // A send with room needs no wait, nor the time-out the wait sets.
    sent = core::send_e::would_block;
    (void)core::call_once([&] {
        sent = send_pending(remid, zmq::send_flags::dontwait);
        return sent != core::send_e::would_block;
    });
    core::wait_e outcome = core::wait_e::ready;
    if (sent == core::send_e::would_block) {
        // A zero time-out does not wait at all.
        if (deadline.expired()) return core::wait_e::timed_out;
        const metrics::Timed waited(m_counters ? &m_counters->send_waits : nullptr,
                                    m_counters ? &m_counters->send_wait_time : nullptr);
        outcome = send_waiting(remid, deadline, sent);
    }
    if (outcome != core::wait_e::ready) return outcome;
    if (sent == core::send_e::sent) {
        m_sent_last = true;
        if (m_counters) m_counters->sent(payload_bytes(msg));
    }
    else if (sent == core::send_e::unroutable && m_counters) {
        m_counters->refuse(metrics::refused_e::unroutable);
    }
    return outcome;
}

core::send_e Port::send_pending(const remote_identity_t& remid, zmq::send_flags flags)
{
    if (m_routed->single_frame()) return m_routed->send_frame(m_send_frame, remid, flags);
    return m_routed->send(m_send_parts, remid, flags);
}

core::wait_e Port::send_waiting(const remote_identity_t& remid, const core::Deadline& deadline,
                                core::send_e& sent)
{
    // Blocking sends of one slice each: libzmq wakes the send as soon as there is room,
    // and SERVER, which always polls as writable, is not spun on.
    return core::send_sliced_with(m_sock, deadline, sent, [&](zmq::send_flags flags) {
        return send_pending(remid, flags);
    });
}

bool Port::take(Message& msg, zmq::recv_flags flags)
{
    if (m_routed->single_frame()) {
        if (!m_routed->recv_frame(m_recv_frame, flags)) {
            note_refusals();
            return false;
        }
        if (!key_admitted(m_recv_frame)) return false;
        // Read out of the received frame in place, the payload copied once; a frame that
        // is refused leaves msg as it was.
        if (const decode_e why = msg.try_decode(m_recv_frame); why != decode_e::ok) {
            if (m_counters) m_counters->refuse(metrics::refused_e::undecodable);
            QEL_PEER_WARN("[port {}] dropped a message: {}", m_name, decode_text(why));
            return false;
        }
        // The frame's routing id is the sender's on SERVER; a CLIENT message has none.
        if (m_routed->kind() == ZMQ_CLIENT) msg.set_remote_id({});
        m_sent_last = false;
        if (m_counters) m_counters->received(payload_bytes(msg));
        return true;
    }
    zmq::multipart_t& parts = m_recv_parts;
    remote_identity_t remid;
    switch (m_routed->recv(parts, remid, flags)) {
    case core::recv_e::would_block:
        note_refusals();
        return false;
    case core::recv_e::undecodable:
        if (m_counters) m_counters->refuse(metrics::refused_e::undecodable);
        QEL_PEER_WARN("[port {}] dropped a message: {}", m_name, decode_text(m_routed->reason()));
        return false;
    case core::recv_e::message:
        break;
    }
    if (!parts.empty() && !key_admitted(parts.back())) return false;
    // A message refused here leaves msg as it was; large payload frames are taken over.
    if (const decode_e why = msg.try_fromparts(parts); why != decode_e::ok) {
        if (m_counters) m_counters->refuse(metrics::refused_e::undecodable);
        QEL_PEER_WARN("[port {}] dropped a message: {}", m_name, decode_text(why));
        return false;
    }
    if (m_routed->serverish()) msg.set_remote_id(std::move(remid));
    m_sent_last = false;
    if (m_counters) m_counters->received(payload_bytes(msg));
    return true;
}

bool Port::recv(Message& msg, timeout_t timeout)
{
    switch (recv_until(msg, core::Deadline::from(timeout))) {
    case core::wait_e::ready:
        return true;
    case core::wait_e::timed_out:
        return false;
    case core::wait_e::interrupted:
        break;
    }
    // A zero time-out never waits, so it is not interrupted either.
    if (timeout && timeout->count() <= 0) return false;
    core::throw_wait(core::wait_e::interrupted, "a message on port " + m_name);
}

core::wait_e Port::recv_until(Message& msg, const core::Deadline& deadline)
{
    if (!m_routed) {
        const auto outcome = core::wait_socket(m_sock, ZMQ_POLLIN, deadline);
        if (outcome == core::wait_e::ready) throw std::runtime_error("Port::recv: unsupported socket type");
        return outcome;
    }
    if (deadline.expired()) {
        // A queued message is taken without polling: far cheaper, above all on SERVER and
        // CLIENT, where every zmq_poll call sets up a poller of its own. Something dropped
        // may have been in front of a good message.
        const bool got = core::call_once([&] {
            if (take(msg)) return true;
            while (m_sock.get(zmq::sockopt::events) & ZMQ_POLLIN) {
                if (take(msg)) return true;
            }
            return false;
        });
        return got ? core::wait_e::ready : core::wait_e::timed_out;
    }
    // Blocking receives of one slice each rather than polls: a flow's taker that keeps up
    // waits at nearly every get, and a receive waits on the socket's own signal. A blocking
    // receive takes a queued message first, with no system call; a look that does not wait
    // before it would cost two (libzmq's fork check and a poll) whenever nothing is queued.
    return core::sliced(m_sock, core::timeo_e::recv, deadline, [&](bool wait) {
        return take(msg, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait);
    });
}

}  // namespace qel
