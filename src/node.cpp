// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/node.hpp"

#include "qel/peer.hpp"

#include "core/deadline.hpp"
#include "core/env.hpp"
#include "discovery/zre/iface.hpp"
#include "logging/czmq_log.hpp"

#include <czmq.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

namespace qel {

namespace {

constexpr int beacon_port = 31415;
constexpr int beacon_reply_timeout_ms = 5000;
const char* const loopback_host = "127.0.0.1";

struct ActorDeleter {
    void operator()(zactor_t* actor) const { zactor_destroy(&actor); }
};
using actor_ptr = std::unique_ptr<zactor_t, ActorDeleter>;

struct ZstrDeleter {
    void operator()(char* str) const { zstr_free(&str); }
};
using zstr_ptr = std::unique_ptr<char, ZstrDeleter>;

// The address under which other hosts reach this one, as the beacon picks it.
std::string lookup_hostname(const nickname_t& nick)
{
    // CZMQ would otherwise install its own SIGINT/SIGTERM handlers on first use and
    // take interruption away from the application, and print its log lines to stdout.
    zsys_handler_set(nullptr);
    czmq::route_log();
    actor_ptr beacon(zactor_new(zbeacon, nullptr));
    if (!beacon) {
        spdlog::warn("[node {}] beacon could not start, using host {}", nick, loopback_host);
        return loopback_host;
    }
    zsock_set_rcvtimeo(beacon.get(), beacon_reply_timeout_ms);
    if (zsock_send(beacon.get(), "si", "CONFIGURE", beacon_port) != 0) {
        spdlog::warn("[node {}] beacon refused CONFIGURE, using host {}", nick, loopback_host);
        return loopback_host;
    }
    zstr_ptr reply(zstr_recv(beacon.get()));
    if (!reply) {
        spdlog::warn("[node {}] beacon did not answer, using host {}", nick, loopback_host);
        return loopback_host;
    }
    std::string host(reply.get());
    if (host.empty()) {
        // Loopback is the intended fallback when no interface was asked for (or loopback
        // was): then this is news, not a fault.
        const std::string wanted = core::env_text("ZSYS_INTERFACE");
        const bool asked = !wanted.empty() && wanted != "lo";
        spdlog::log(asked ? spdlog::level::warn : spdlog::level::info,
                    "[node {}] beacon found no usable interface, using host {}", nick, loopback_host);
        return loopback_host;
    }
    spdlog::debug("[node {}] host {}", nick, host);
    return host;
}

// The hosts default binds use: with one IPv4 interface the address CZMQ's beacon finds
// (as ever); with several, or in IPv6 mode, the address of each interface discovery
// uses, separated by spaces, so a port is reachable on every segment its node is met on.
std::string lookup_hosts(const nickname_t& nick)
{
    const auto family = zre::BeaconFamily::from_env();
    const auto nets = zre::choose_interfaces(core::env_text("ZSYS_INTERFACE"), family, "node " + nick);
    if (nets.size() <= 1 && !family.ipv6) {
        return lookup_hostname(nick);
    }
    std::string hosts;
    for (const auto& n : nets) {
        hosts += (hosts.empty() ? "" : " ") + n.host();
    }
    spdlog::debug("[node {}] hosts {}", nick, hosts);
    return hosts;
}

}  // namespace

Node::Node(const nickname_t& nick, origin_t origin, const std::string& hostname,
           const Security& security)
    : m_nick(nick), m_origin(origin), m_hostname(hostname.empty() ? lookup_hosts(nick) : hostname),
      m_security(security)
{
}

Node::~Node()
{
    try {
        offline();
    }
    catch (const std::exception& err) {
        spdlog::warn("[node {}] going offline at destruction failed: {}", m_nick, err.what());
    }
    catch (...) {
        spdlog::warn("[node {}] going offline at destruction failed", m_nick);
    }
}

void Node::set_origin(origin_t origin)
{
    m_origin = origin;
    for (auto& [name, port] : m_ports) {
        port->set_origin(origin);
    }
}

void Node::set_verbose(bool verbose)
{
    m_verbose = verbose;
    if (m_peer) {
        m_peer->set_verbose(verbose);
    }
}

portptr_t Node::port(const std::string& name, int stype)
{
    auto it = m_ports.find(name);
    if (it != m_ports.end()) {
        return it->second;
    }
    auto port = std::make_shared<Port>(name, stype, m_hostname, m_security);
    port->set_origin(m_origin);
    port->set_metrics_node(m_nick);
    port->set_verbose(m_verbose);
    m_ports.emplace(name, port);
    m_portnames.push_back(name);
    return port;
}

portptr_t Node::port(const std::string& name) const
{
    auto it = m_ports.find(name);
    return it == m_ports.end() ? portptr_t{} : it->second;
}

void Node::online(const headerset_t& extra_headers, timeout_t wait)
{
    if (m_peer) {
        return;
    }
    headerset_t headers = extra_headers;
    try {
        for (auto& [name, port] : m_ports) {
            for (auto& kv : port->do_binds()) {
                headers.insert(kv);  // a key already present keeps its value
            }
        }
        spdlog::debug("[node {}] going online with:", m_nick);
        for (const auto& [key, value] : headers) {
            spdlog::debug("\t{} = {}", key, value);
        }
        m_peer = std::make_unique<Peer>(m_nick, headers, m_verbose, m_security);
    }
    catch (...) {
        // Leave nothing bound, so that a later online() starts from a clean slate.
        for (auto& [name, port] : m_ports) {
            try {
                port->offline();
            }
            catch (const std::exception& err) {
                spdlog::warn("[node {}] undoing binds of port {} failed: {}", m_nick, name,
                             err.what());
            }
        }
        throw;
    }
    // One limit for all the waits together.
    const auto deadline = core::Deadline::from(wait);
    for (auto& [name, port] : m_ports) {
        port->online_until(*m_peer, deadline);
    }
}

std::vector<nickname_t> Node::peer_names() const
{
    std::vector<nickname_t> names;
    if (!m_peer) return names;
    for (const auto& [uuid, info] : m_peer->peers()) names.push_back(info.nick);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void Node::offline()
{
    if (!m_peer) {
        return;
    }
    // Every port gets its turn and the Peer stops even if one port fails to go offline.
    std::exception_ptr first_error;
    for (auto& [name, port] : m_ports) {
        try {
            port->offline();
        }
        catch (...) {
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    }
    m_peer.reset();
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

}  // namespace qel
