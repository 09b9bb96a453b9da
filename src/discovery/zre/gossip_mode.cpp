// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/gossip_mode.hpp"

#include "core/bounds.hpp"
#include "core/env.hpp"
#include "core/peer_log.hpp"
#include "discovery/zre/iface.hpp"
#include "qel/endpoint.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qel::zre {

namespace {

int hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<raw_uuid_t> parse_uuid(const std::string& text)
{
    if (text.size() != 32) {
        return std::nullopt;
    }
    raw_uuid_t out{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex(text[2 * i]);
        const int lo = hex(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

bool GossipSettings::set_endpoint(const std::string& ep)
{
    const auto address = parse_tcp(ep);
    if (!address) {
        return false;
    }
    std::optional<std::uint16_t> port;
    if (address->port) {
        port = address->connect_port();
        if (!port) {
            return false;
        }
    }
    const std::string& host = address->host;
    if (host.empty() || host.find_first_of(" /,") != std::string::npos) {
        return false;
    }
    endpoint_host = host;
    endpoint_port = port;
    return true;
}

GossipSettings GossipSettings::from_env()
{
    GossipSettings s;
    s.connect = split_list(core::env_text("QEL_GOSSIP_CONNECT"));
    s.bind = core::env_text("QEL_GOSSIP_BIND");
    const std::string hub_key = core::env_text("QEL_GOSSIP_SERVERKEY");
    if (!hub_key.empty()) {
        try {
            s.server_key = read_server_key(hub_key);
        } catch (const std::runtime_error& e) {
            spdlog::error("QEL_GOSSIP_SERVERKEY: {}", e.what());
        }
    }
    const std::string ep = core::env_text("QEL_GOSSIP_ENDPOINT");
    if (!ep.empty() && !s.set_endpoint(ep)) {
        spdlog::error("QEL_GOSSIP_ENDPOINT={} is not tcp://HOST or tcp://HOST:PORT, ignored", ep);
    }
    return s;
}

GossipMode::GossipMode(zmq::context_t& ctx, const GossipSettings& settings, const raw_uuid_t& self,
                       const std::string& published, const std::string& who,
                       discovered_fn discovered, withdrawn_fn withdrawn, const Security& security)
    : m_who(who),
      m_security(security.secure() || settings.server_key.empty() ? security : Security::transient()),
      m_self(self), m_discovered(std::move(discovered)),
      m_withdrawn(std::move(withdrawn))
{
    std::vector<std::string> hubs = settings.connect;
    if (!settings.bind.empty()) {
        auto hub = std::make_unique<gossip::Hub>(ctx, gossip::HubLimits::defaults(),
                                                 security.curve_state());
        try {
            hub->bind(settings.bind);
            // Our own client reaches our hub without the network.
            const std::string inproc = "inproc://qel-gossip-hub-" + uuid_text(self);
            hub->bind(inproc);
            hubs.push_back(inproc);
            m_hub = std::move(hub);
            spdlog::debug("[zre {}] gossip hub on {}", who, settings.bind);
        } catch (const zmq::error_t& e) {
            if (e.num() != EADDRINUSE) {
                throw;
            }
            // Another agent of this process (QEL_GOSSIP_BIND is read by each) or another
            // process serves there already: one hub is enough, and this agent uses it.
            std::string ep = settings.bind;
            for (const char* any : {"tcp://*:", "tcp://0.0.0.0:"}) {
                if (ep.compare(0, std::strlen(any), any) == 0) {
                    ep = "tcp://127.0.0.1:" + ep.substr(std::strlen(any));
                }
            }
            spdlog::debug("[zre {}] gossip hub endpoint {} in use, joining the hub there", who,
                          settings.bind);
            hubs.push_back(ep);
        }
    }
    m_client = std::make_unique<gossip::Client>(
        ctx, hubs, uuid_text(self), published, who,
        [this](const std::string& k, const std::string& v) { delivered(k, v); },
        m_security.curve_state(), std::map<std::string, std::string>{{"", settings.server_key}});
}

std::vector<zmq_pollitem_t> GossipMode::items() const
{
    std::vector<zmq_pollitem_t> out;
    if (m_hub) {
        out.push_back({m_hub->socket().handle(), 0, ZMQ_POLLIN, 0});
    }
    const auto c = m_client->items();
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

void GossipMode::handle(const zmq_pollitem_t* polled, std::size_t n)
{
    std::size_t at = 0;
    if (m_hub) {
        if (n > 0 && (polled[0].revents & ZMQ_POLLIN)) {
            m_hub->input();
        }
        m_hub->tick();
        at = 1;
    }
    if (n > at) {
        m_client->handle(polled + at, n - at);
    }
    m_client->tick();
}

long GossipMode::wait_ms(long cap) const
{
    const long c = m_client->wait_ms(cap);
    return m_hub ? std::min(c, m_hub->wait_ms(cap)) : c;
}

void GossipMode::withdraw()
{
    m_client->withdraw();
}

void GossipMode::reoffer()
{
    // A copy: an offer may end in a withdrawal callback that changes nothing here, but
    // the owner is free to call back in.
    const auto learned = m_learned;
    for (const auto& [uuid, endpoint] : learned) {
        m_discovered(uuid, endpoint);
    }
}

void GossipMode::remember(const raw_uuid_t& uuid, const std::string& endpoint)
{
    const auto it = m_learned.find(uuid);
    if (it != m_learned.end()) {
        it->second = endpoint;
    } else if (m_learned.size() < bounds::ZRE_MAX_PEERS) {
        m_learned.emplace(uuid, endpoint);
    }
}

void GossipMode::delivered(const std::string& key, const std::string& value)
{
    const auto uuid = parse_uuid(key);
    if (!uuid) {
        // Hubs carry other tuples too; only UUIDs are peers.
        return;
    }
    if (*uuid == m_self) {
        return;
    }
    if (value.empty()) {
        m_learned.erase(*uuid);
        m_withdrawn(*uuid);
        return;
    }
    if (!valid_endpoint(value)) {
        // Only tcp://host:port is worth a connect; a hub must not point us elsewhere.
        QEL_PEER_WARN("[zre {}] gossip tuple for {} with a bad endpoint dropped", m_who, key);
        return;
    }
    remember(*uuid, value);
    m_discovered(*uuid, value);
}

}  // namespace qel::zre
