// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/gossip_mode.hpp"

#include "core/bounds.hpp"
#include "core/env.hpp"
#include "core/keys.hpp"
#include "core/peer_log.hpp"
#include "discovery/zre/iface.hpp"
#include "qel/endpoint.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qel::zre {

namespace {

// Finds peers through gossip hubs: a client publishes this agent's own tuple, and those of others
// arrive in delivered(), which checks them and calls the discovered or withdrawn callback. An
// agent with a bind address also tries to run a hub and joins it like the rest. The owner polls
// items(), hands the same array to handle() and sleeps no longer than wait_ms(). m_learned keeps
// each peer's last value and a bit per hub holding it, so that one hub's withdrawal does not
// remove a peer another hub still has.
int hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Takes either letter case and no dashes; "4F" becomes 4 * 16 + 15 = 79.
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
        // A port that was written but cannot be connected to is an error, not a missing port.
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

// m_security and m_secure can differ. A plain agent given a hub key uses a transient identity for
// its client connections, while m_secure keeps the agent's own mode, which decides whether peer
// tuples must carry a key.
GossipMode::GossipMode(zmq::context_t& ctx, const GossipSettings& settings, const raw_uuid_t& self,
                       const std::string& published, const std::string& who,
                       discovered_fn discovered, withdrawn_fn withdrawn, const Security& security)
    : m_who(who),
      m_security(security.secure() || settings.server_key.empty() ? security : Security::transient()),
      m_self(self), m_discovered(std::move(discovered)),
      m_withdrawn(std::move(withdrawn)), m_secure(security.secure())
{
    // A name of several addresses (a headless service) is that many hubs.
    std::vector<std::string> hubs =
        gossip::expand_hubs(settings.connect, gossip::system_resolver(BeaconFamily::from_env().ipv6));
    if (hubs.size() != settings.connect.size()) {
        std::string all;
        for (const auto& h : hubs) all += (all.empty() ? "" : " ") + h;
        spdlog::debug("[zre {}] gossip hubs {}", who, all);
    }
    if (!settings.bind.empty()) {
        auto hub = std::make_unique<gossip::Hub>(ctx, gossip::HubLimits::defaults(),
                                                 security.curve_state());
        try {
            hub->bind(settings.bind);
            // Our own client reaches our hub without the network.
            const std::string inproc = "inproc://qel-gossip-hub-" + uuid_text(self);
            hub->bind(inproc);
            hubs.push_back(inproc);
            // Kept only once both binds have succeeded; when the address is taken, m_hub stays
            // empty and the other methods go by that.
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
    // Built last, because the list of hubs must be complete. The callback holds this, so the
    // object must stay at its address while the client lives.
    m_client = std::make_unique<gossip::Client>(
        ctx, hubs, uuid_text(self), published, who,
        [this](const std::string& k, const std::string& v) { delivered(k, v); },
        m_security.curve_state(), std::map<std::string, std::string>{{"", settings.server_key}});
}

std::vector<zmq_pollitem_t> GossipMode::items() const
{
    std::vector<zmq_pollitem_t> out;
    // The hub's item, if there is one, comes first; handle() finds its entries by this order.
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
        // With n of 0 no input is read, but the ticks below still run, so timed work goes on when
        // poll finds nothing.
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
    // A hub that went away holds nothing for us until it says so again.
    m_hub_up.resize(m_client->hubs(), false);
    for (std::size_t i = 0; i < m_hub_up.size(); ++i) {
        const bool up = m_client->hub_up(i);
        // Acts on the change from up to down: with hub 2 gone, bits 101 become 001. Bit 63 is
        // shared by the hubs from 63 on and so cannot be cleared for one of them. An entry left
        // with no bits stays learned, and no withdrawal is reported.
        if (m_hub_up[i] && !up && i < 63) {
            for (auto& [uuid, entry] : m_learned) entry.hubs &= ~(std::uint64_t{1} << i);
        }
        m_hub_up[i] = up;
    }
}

long GossipMode::wait_ms(long cap) const
{
    const long c = m_client->wait_ms(cap);
    // The sooner of the two deadlines, so neither tick is overslept.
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
    for (const auto& [uuid, entry] : learned) {
        const std::string& value = entry.value;
        // The stored value is the whole tuple, so a secure agent splits endpoint and key again.
        // The other checks are not repeated, since delivered() made them before storing it.
        if (m_secure) {
            if (const auto keyed = gossip::split_keyed(value)) m_discovered(uuid, keyed->first, keyed->second);
        } else {
            m_discovered(uuid, value, {});
        }
    }
}

void GossipMode::remember(const raw_uuid_t& uuid, const std::string& value, std::uint64_t hub)
{
    const auto it = m_learned.find(uuid);
    // A known peer is updated even when the table is full. A new one beyond the bound is not
    // stored: delivered() still reports it, but reoffer() will not repeat it.
    if (it != m_learned.end()) {
        it->second.value = value;
        it->second.hubs |= hub;
    } else if (m_learned.size() < bounds::ZRE_MAX_PEERS) {
        m_learned.emplace(uuid, Learned{value, hub});
    }
}

// The first key seen for a UUID is bound to it, and later tuples must name the same one. m_keys
// and m_key_order hold the same UUIDs and change together; at the bound the binding made earliest
// gives way, however recently it was used.
bool GossipMode::bound_key(const raw_uuid_t& uuid, const std::string& key)
{
    const auto it = m_keys.find(uuid);
    if (it != m_keys.end()) {
        return it->second == key;
    }
    if (m_key_order.size() >= bounds::GOSSIP_MAX_KEY_BINDINGS) {
        m_keys.erase(m_key_order.front());
        m_key_order.pop_front();
    }
    m_keys.emplace(uuid, key);
    m_key_order.push_back(uuid);
    return true;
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
    // Hub 2 gets the value 4. The cap at 63 keeps the shift within the 64 bits, at the price of
    // one shared bit for the hubs beyond.
    const std::uint64_t hub = std::uint64_t{1} << std::min<std::size_t>(m_client->delivering_hub(), 63);
    // An empty value is a withdrawal. If bits 101 are set and hub 0 withdraws, 100 is left and the
    // peer stays.
    if (value.empty()) {
        const auto it = m_learned.find(*uuid);
        if (it != m_learned.end()) {
            it->second.hubs &= ~hub;
            if (it->second.hubs != 0) {
                return;  // another hub still holds it live
            }
            m_learned.erase(it);
        }
        // Reached for a peer that was never stored as well, so the callback must cope with an
        // unknown UUID.
        m_withdrawn(*uuid);
        return;
    }
    std::string endpoint = value;
    std::string public_key;
    if (m_secure) {
        // A secure node meets only peers whose key the tuple names, as Zyre's do.
        const auto keyed = gossip::split_keyed(value);
        if (!keyed) {
            QEL_PEER_INFO("[zre {}] gossip tuple for {} without a key ignored in secure mode", m_who, key);
            return;
        }
        endpoint = keyed->first;
        public_key = keyed->second;
    } else if (value.find('|') != std::string::npos) {
        // A secure node's tuple: not a peer of a plain node, by design.
        spdlog::debug("[zre {}] gossip tuple for {} of a secure node ignored", m_who, key);
        return;
    }
    if (!valid_endpoint(endpoint)) {
        // Only tcp://host:port is worth a connect; a hub must not point us elsewhere.
        QEL_PEER_WARN("[zre {}] gossip tuple for {} with a bad endpoint dropped", m_who, key);
        return;
    }
    // Comes after the endpoint check, so a tuple dropped for its endpoint binds no key.
    if (m_secure && !bound_key(*uuid, public_key)) {
        QEL_PEER_WARN("[zre {}] gossip tuple for {} names another key ({}) than it did first; ignored",
                      m_who, key, core::short_key(public_key));
        return;
    }
    remember(*uuid, value, hub);
    // A tuple delivered again is reported again, even if unchanged, so the callback has to accept
    // repeats.
    m_discovered(*uuid, endpoint, public_key);
}

}  // namespace qel::zre
