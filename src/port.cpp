#include "qel/port.hpp"

#include "qel/peer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qel {

namespace {

constexpr int first_search_port = 49152;
constexpr int last_search_port = 65534;
// A by-name wait is cut into slices this long, so an interruption ends it promptly.
constexpr Peer::timeout_t wait_slice_ms = 100;
constexpr int destructor_linger_ms = 1000;
constexpr std::chrono::milliseconds unbind_wait{1000};

std::string make_tcp_address(const std::string& hostname, int port)
{
    return "tcp://" + hostname + ":" + std::to_string(port);
}

bool has_wildcard_port(const std::string& address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || address.compare(0, 6, "tcp://") != 0) {
        return false;
    }
    const auto port = address.substr(colon + 1);
    return port == "*" || port == "0";
}

struct DirectBinder {
    zmq::socket_t& sock;
    std::string address;

    std::string operator()() const
    {
        sock.bind(address);
        // A wildcard port ("tcp://host:*") is useless to advertise or to unbind:
        // take the endpoint the library actually bound.
        auto bound = has_wildcard_port(address) ? sock.get(zmq::sockopt::last_endpoint) : address;
        spdlog::debug("DirectBinder {}", bound);
        return bound;
    }
};

struct HostPortBinder {
    zmq::socket_t& sock;
    std::string hostname;
    int tcpportnum;

    std::string operator()() const
    {
        if (tcpportnum != 0) {
            auto addr = make_tcp_address(hostname, tcpportnum);
            sock.bind(addr);
            return addr;
        }
        for (int num = first_search_port; num <= last_search_port; ++num) {
            auto addr = make_tcp_address(hostname, num);
            try {
                sock.bind(addr);
                return addr;
            }
            catch (const zmq::error_t&) {
                spdlog::debug("failed to bind({})", addr);
            }
        }
        throw std::runtime_error("exaused ephemeral ports");
    }
};

}  // namespace

Port::Port(const std::string& name, int stype, const std::string& hostname)
    : m_name(name), m_ctx(), m_sock(m_ctx, stype), m_hostname(hostname)
{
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
    // Unsent messages may linger only briefly, or terminating the context would block
    // the destructor for as long as a peer stays away.
    try {
        m_sock.set(zmq::sockopt::linger, destructor_linger_ms);
    }
    catch (...) {
    }
}

void Port::bind()
{
    spdlog::debug("[port {}] bind default", m_name);
    bind(m_hostname, 0);
}

void Port::bind(const std::string& hostname, int port)
{
    spdlog::debug("[port {}] bind host/port: {}:{}", m_name, hostname, port);
    m_binders.emplace_back(HostPortBinder{m_sock, hostname, port});
}

void Port::bind(const address_t& address)
{
    spdlog::debug("[port {}] bind address: {}", m_name, address);
    m_binders.emplace_back(DirectBinder{m_sock, address});
}

void Port::connect(const address_t& address)
{
    m_connect_addresses.push_back(address);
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
    std::string addresses;
    for (const auto& binder : m_binders) {
        auto addr = binder();
        m_bound.push_back(addr);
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
    for (const auto& addr : m_connect_addresses) {
        spdlog::debug("[port {}] connect to {}", m_name, addr);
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
    m_online = true;
    spdlog::debug("[port {}] going online with {}({}+{}) connects, {} binds", m_name,
                  m_connect_addresses.size(), 0, m_connect_addresses.size(), m_binders.size());
    connect_direct();
}

void Port::online(Peer& peer)
{
    if (m_online) {
        return;
    }
    m_online = true;
    spdlog::debug("[port {}] going online with {}({}+{}) connects, {} binds", m_name,
                  m_connect_nodeports.size() + m_connect_addresses.size(),
                  m_connect_nodeports.size(), m_connect_addresses.size(), m_binders.size());

    connect_direct();

    for (const auto& [nodename, portname] : m_connect_nodeports) {
        spdlog::debug("[port {}] wait for {}", m_name, nodename);
        std::vector<uuid_t> uuids;
        // No limit on the wait, but sliced so that a process asked to stop gets out.
        while (uuids.empty()) {
            if (interrupted()) {
                throw std::runtime_error("[port " + m_name + "] interrupted while waiting for node " +
                                         nodename);
            }
            uuids = peer.waitfor(nodename, wait_slice_ms);
        }
        spdlog::debug("[port {}] {} peers match {}", m_name, uuids.size(), nodename);

        const std::string prefix = "qel.port." + portname;
        for (const auto& uuid : uuids) {
            const auto branch = peer.peer_info(uuid).branch(prefix);
            const auto it = branch.find(".address");
            const std::string addresses = it == branch.end() ? std::string{} : it->second;
            if (addresses.empty()) {
                spdlog::warn("[port {}] found {}:{} ({}) lacking address header", m_name, nodename,
                             portname, uuid);
                continue;
            }
            std::size_t pos = 0;
            while (pos <= addresses.size()) {
                auto end = addresses.find(' ', pos);
                if (end == std::string::npos) {
                    end = addresses.size();
                }
                if (end > pos) {
                    const auto addr = addresses.substr(pos, end - pos);
                    spdlog::debug("[port {}] connect to {}:{} at {}", m_name, nodename, portname,
                                  addr);
                    // The address is the other peer's say: a bad one is its fault, and
                    // its other endpoints are still worth connecting.
                    try {
                        m_sock.connect(addr);
                        m_connected.push_back(addr);
                    }
                    catch (const zmq::error_t& err) {
                        spdlog::warn("[port {}] cannot connect to {}:{} at {}: {}", m_name,
                                     nodename, portname, addr, err.what());
                    }
                }
                pos = end + 1;
            }
        }
    }
}

void Port::offline()
{
    // Binds made by do_binds() are undone even if online() never ran, so a node whose
    // going online failed half-way can retry without binding anything twice.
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
    // An unbind only asks the I/O thread to close the listener. Watch for it to happen, so
    // the endpoints are free when offline() returns and going online again can rebind them.
    // Unique per call: an earlier monitor's endpoint may not be released yet.
    const std::string monitor_ep =
        "inproc://qel-port-unbind-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::optional<zmq::socket_t> monitor;
    if (zmq_socket_monitor(m_sock.handle(), monitor_ep.c_str(), ZMQ_EVENT_CLOSED) == 0) {
        try {
            monitor.emplace(m_ctx, zmq::socket_type::pair);
            monitor->set(zmq::sockopt::linger, 0);
            monitor->connect(monitor_ep);
        }
        catch (const zmq::error_t&) {
            monitor.reset();
        }
    }
    if (!monitor) {
        spdlog::debug("[port {}] cannot watch unbinds, endpoints may stay busy briefly", m_name);
    }
    struct MonitorStop {
        zmq::socket_t& sock;
        ~MonitorStop() { zmq_socket_monitor(sock.handle(), nullptr, 0); }
    } stop_monitor{m_sock};

    std::size_t listeners = 0;
    while (!m_bound.empty()) {
        const auto addr = m_bound.front();
        m_bound.erase(m_bound.begin());
        m_sock.unbind(addr);
        if (addr.rfind("tcp://", 0) == 0 || addr.rfind("ipc://", 0) == 0) {
            ++listeners;
        }
    }
    if (!monitor) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + unbind_wait;
    try {
        while (listeners > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            zmq::pollitem_t item{monitor->handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, left);
            if (!(item.revents & ZMQ_POLLIN)) {
                break;
            }
            zmq::multipart_t event(*monitor);
            // Frames: event number (16 bits) and value, then the endpoint. Closing
            // connections of the disconnects above are no listeners.
            if (event.size() == 2 && event[0].size() >= 2) {
                const auto endpoint = event[1].to_string();
                if (std::find(disconnected.begin(), disconnected.end(), endpoint) ==
                    disconnected.end()) {
                    --listeners;
                }
            }
        }
    }
    catch (const zmq::error_t& err) {
        spdlog::debug("[port {}] stopped watching unbinds: {}", m_name, err.what());
    }
}

bool Port::send(Message& msg, timeout_t /*timeout*/)
{
    msg.set_coord(m_origin, 0);
    auto parts = msg.toparts();
    // One type query per message instead of one per helper layer.
    switch (sock_type(m_sock)) {
    case ZMQ_SERVER:
        send_server(m_sock, parts, msg.remote_id());
        break;
    case ZMQ_ROUTER:
        send_router(m_sock, parts, msg.remote_id());
        break;
    case ZMQ_CLIENT:
        send_client(m_sock, parts);
        break;
    case ZMQ_DEALER:
        send_dealer(m_sock, parts);
        break;
    default:
        throw std::runtime_error("Port::send: unsupported socket type");
    }
    return true;
}

bool Port::recv(Message& msg, timeout_t timeout)
{
    const int stype = sock_type(m_sock);
    const bool routed = stype == ZMQ_SERVER || stype == ZMQ_ROUTER || stype == ZMQ_CLIENT ||
                        stype == ZMQ_DEALER;

    // Receives one message if there is one (or waits when flags allow); false on EAGAIN.
    // Malformed input from the network is dropped: it must not end the receiver.
    auto take = [&](zmq::recv_flags flags, bool& dropped) -> bool {
        zmq::multipart_t parts;
        remote_identity_t remid;
        dropped = false;
        try {
            zmq::recv_result_t res;
            switch (stype) {
            case ZMQ_SERVER: res = recv_server(m_sock, parts, remid, flags); break;
            case ZMQ_ROUTER: res = recv_router(m_sock, parts, remid, flags); break;
            case ZMQ_CLIENT: res = recv_client(m_sock, parts, flags); break;
            default: res = recv_dealer(m_sock, parts, flags); break;
            }
            if (!res || *res == 0) {
                return false;
            }
            msg.fromparts(parts);
        }
        catch (const zmq::error_t&) {
            throw;
        }
        catch (const std::exception& err) {
            spdlog::warn("[port {}] dropped malformed message: {}", m_name, err.what());
            dropped = true;
            return false;
        }
        if (stype == ZMQ_SERVER || stype == ZMQ_ROUTER) {
            msg.set_remote_id(std::move(remid));
        }
        return true;
    };

    // A queued message is taken without polling: far cheaper, above all on SERVER and
    // CLIENT, where every zmq_poll call sets up a poller of its own.
    bool dropped = false;
    if (routed) {
        if (take(zmq::recv_flags::dontwait, dropped)) {
            return true;
        }
    }
    const bool forever = !timeout;
    const auto deadline = std::chrono::steady_clock::now() + (forever ? time_unit_t{0} : *timeout);
    // The first wait always happens, so a zero time-out still polls once.
    for (bool first = true;; first = false) {
        long wait = -1;
        if (!forever) {
            const auto left = std::chrono::duration_cast<time_unit_t>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !first) {
                return false;
            }
            wait = std::max<long>(0, static_cast<long>(left.count()));
        }
        zmq::pollitem_t item{m_sock.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, std::chrono::milliseconds{wait});
        if (!(item.revents & ZMQ_POLLIN)) {
            return false;
        }
        if (!routed) {
            throw std::runtime_error("Port::recv: unsupported socket type");
        }
        if (take(zmq::recv_flags::dontwait, dropped)) {
            return true;
        }
    }
}

}  // namespace qel
