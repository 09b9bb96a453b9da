// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/gossip/client.hpp"

#include "core/bounds.hpp"
#include "core/deadline.hpp"
#include "core/monitor.hpp"
#include "core/peer_log.hpp"
#include "core/sockopt.hpp"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace qel::gossip {

using std::chrono::milliseconds;

resolve_fn system_resolver(bool ipv6)
{
    return [ipv6](const std::string& host) {
        std::vector<std::string> out;
        addrinfo hints{};
        hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
        // Asking for one socket type keeps getaddrinfo from listing the same address once per
        // type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
        // Frees the list on every way out, including an exception while `out` grows.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
        for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
            char buf[INET6_ADDRSTRLEN] = {0};
            // inet_ntop wants the bare address, which sits at a different place in each family's
            // structure; whatever is not AF_INET is read as IPv6.
            const void* a = ai->ai_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            if (::inet_ntop(ai->ai_family, a, buf, sizeof buf)) out.emplace_back(buf);
        }
        return out;
    };
}

std::vector<std::string> expand_hubs(const std::vector<std::string>& hubs, const resolve_fn& resolve)
{
    std::vector<std::string> out;
    const auto add = [&out](const std::string& ep) {
        if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
    };
    for (const auto& hub : hubs) {
        // The last colon is the one before the port, as an IPv6 host has colons of its own. With
        // no port the last colon is the scheme's, at index 3, and at index 6 the host would be
        // empty; both pass through unchanged, so host.front() below always has a character.
        const auto colon = hub.rfind(':');
        if (hub.compare(0, 6, "tcp://") != 0 || colon == std::string::npos || colon <= 6) {
            add(hub);
            continue;
        }
        const std::string host = hub.substr(6, colon - 6);
        // Scratch space large enough for either family; only the result of the parse matters.
        in6_addr probe{};
        const bool numeric = host.front() == '[' || host == "*" ||
                             ::inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
                             ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
        const auto addresses = numeric ? std::vector<std::string>{} : resolve(host);
        // A name with a single address is kept as a name too, so a later change of that address is
        // picked up on reconnect.
        if (addresses.size() < 2) {
            add(hub);
            continue;
        }
        for (const auto& a : addresses) {
            // An IPv6 address is put in brackets to keep its colons apart from the port's; the
            // suffix taken from the hub already starts with a colon.
            add("tcp://" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + hub.substr(colon));
        }
    }
    return out;
}

// One hub's connection and what we know of it. A handshake sets `up` and a disconnect clears it;
// pings, wait_ms() and withdraw() pass over links that are down.
struct Client::Link {
    std::string hub;
    zmq::socket_t dealer;
    // After the dealer, so it stops before the dealer closes.
    core::MonitorPipe monitor;
    bool up{false};
    bool probing{false};  // our PING before HELLO awaits its answer
    std::chrono::milliseconds ping_every{PING_INTERVAL};
    // Holds no useful time until greet() sets it, which happens in the same step that sets `up`;
    // it is read only for links that are up.
    core::mono_clock::time_point next_ping{};

    Link(zmq::context_t& ctx, const std::string& endpoint, const core::Curve* curve,
         const std::string& server_key)
        : hub(endpoint), dealer(ctx, zmq::socket_type::dealer),
          // Each completed handshake is a new session at the hub, which then knows
          // nothing of us: that is when we say HELLO and publish.
          monitor(ctx, dealer, ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED)
    {
        core::apply(dealer, core::profile::gossip_client, curve);
        if (endpoint.find('[') != std::string::npos) dealer.set(zmq::sockopt::ipv6, 1);
        core::before_connect(dealer, core::profile::gossip_client, curve, server_key,
                             "gossip hub " + endpoint + " (QEL_GOSSIP_SERVERKEY)");
        // Connecting comes last: the monitor is already attached, so the first handshake cannot be
        // missed, and the socket options are in place for this connection.
        dealer.connect(endpoint);
    }
};

Client::Client(zmq::context_t& ctx, const std::vector<std::string>& hubs, std::string key,
               std::string value, std::string who, deliver_fn deliver, const core::Curve* curve,
               const std::map<std::string, std::string>& server_keys)
    : m_key(std::move(key)), m_value(std::move(value)), m_who(std::move(who)),
      m_deliver(std::move(deliver))
{
    // A hub that throws is logged and gets no Link, so indexes count only the links that were
    // made: if the second of three hubs fails, index 1 is the third hub.
    for (const auto& hub : hubs) {
        try {
            // The parameter of the same name has been moved into m_key; in this loop `key` is the
            // server key's entry.
            auto key = server_keys.find(hub);
            if (key == server_keys.end()) key = server_keys.find("");
            // No security mechanism runs over inproc: our own hub needs no key.
            const bool inproc = hub.compare(0, 9, "inproc://") == 0;
            m_links.push_back(std::make_unique<Link>(
                ctx, hub, inproc ? nullptr : curve,
                key == server_keys.end() ? std::string{} : key->second));
            // An in-process hub has no handshake to wait for (and no reconnect).
            if (hub.compare(0, 9, "inproc://") == 0) {
                m_links.back()->up = true;
                m_links.back()->ping_every = QEL_HUB_PING_INTERVAL;  // always ours
                // Must follow the interval set above, from which greet() works out the first
                // ping's time.
                greet(*m_links.back());
            }
        } catch (const zmq::error_t& e) {
            spdlog::error("[zre {}] cannot connect to gossip hub {}: {}", m_who, hub, e.what());
        } catch (const std::runtime_error& e) {
            spdlog::error("[zre {}] cannot connect to gossip hub {}: {}", m_who, hub, e.what());
        }
    }
}

// Defined here because destroying the links needs the complete Link type, which the header only
// declares.
Client::~Client() = default;

// Link i has its dealer at 2i and its monitor at 2i + 1, the layout handle() relies on. The links
// do not change after construction, so the order holds for the client's life.
std::vector<zmq_pollitem_t> Client::items() const
{
    std::vector<zmq_pollitem_t> out;
    for (const auto& l : m_links) {
        out.push_back({l->dealer.handle(), 0, ZMQ_POLLIN, 0});
        out.push_back({l->monitor.socket().handle(), 0, ZMQ_POLLIN, 0});
    }
    return out;
}

bool Client::hub_up(std::size_t i) const
{
    return i < m_links.size() && m_links[i]->up;
}

std::size_t Client::connected() const
{
    std::size_t n = 0;
    for (const auto& l : m_links) {
        n += l->up ? 1 : 0;
    }
    return n;
}

// Never waits: a message the socket cannot take now gives false, as does a ZeroMQ error. Nothing
// is queued for another try, so the caller decides what a lost message means.
bool Client::send(Link& link, const Message& msg)
{
    const std::string body = encode(msg);
    try {
        return link.dealer.send(zmq::buffer(body), zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t& e) {
        spdlog::debug("[zre {}] gossip send to {} failed: {}", m_who, link.hub, e.what());
        return false;
    }
}

void Client::greet(Link& link)
{
    Message hello;
    hello.id = msgid_e::hello;
    Message pub;
    pub.id = msgid_e::publish;
    pub.key = m_key;
    pub.value = m_value;
    // HELLO goes first, and if it fails the tuple is not tried. There is no retry here: the next
    // handshake, an INVALID, or our key coming back with another value leads to a new greeting.
    if (!send(link, hello) || !send(link, pub)) {
        spdlog::debug("[zre {}] gossip hub {} not reachable for our tuple yet", m_who, link.hub);
    }
    link.next_ping = core::mono_clock::now() + link.ping_every;
}

void Client::connected(Link& link)
{
    link.up = true;
    // The hub behind the endpoint may have been replaced by one of the other kind, so each session
    // starts at the short interval until the hub has answered.
    link.ping_every = PING_INTERVAL;
    Message ping;
    ping.id = msgid_e::ping;
    // The PING has to leave before greet() sends HELLO, or its answer would not tell the hubs
    // apart. If it could not be sent, probing stays false and a later INVALID is taken as a plain
    // request to greet.
    link.probing = send(link, ping);
    greet(link);
}

void Client::on_message(Link& link, const Message& msg)
{
    switch (msg.id) {
    case msgid_e::publish:
        link.probing = false;
        // Our own key is not passed to the owner, whatever its value.
        if (msg.key == m_key) {
            // Our own key with another value (a stale copy, or our withdrawal by a hub
            // that thought us gone): say who we are again.
            if (msg.value != m_value) {
                greet(link);
            }
            return;
        }
        // An empty value is passed on as it is; that is the form a withdrawal takes.
        m_deliver(msg.key, msg.value);
        return;
    case msgid_e::invalid:
        if (link.probing) {
            // The answer to our PING before HELLO: a qel hub, which already has our
            // HELLO too and keeps connected clients without pings.
            link.probing = false;
            link.ping_every = QEL_HUB_PING_INTERVAL;
            // greet() had set the next ping 500 ms ahead; this moves it to 5000 ms from now.
            link.next_ping = core::mono_clock::now() + link.ping_every;
            return;
        }
        // The hub does not know us (it dropped a client it had no room for).
        greet(link);
        return;
    case msgid_e::pong:
        // The interval stays at the 500 ms set on connecting, which this kind of hub needs.
        link.probing = false;
        return;
    // Ignored without an answer, and not counted as malformed.
    case msgid_e::hello:
    case msgid_e::ping:
        return;
    }
}

void Client::handle(const zmq_pollitem_t* polled, std::size_t n)
{
    // `polled` must start at our first item. Only whole pairs are handled: with n = 3, link 0 is
    // served and link 1 is left out.
    for (std::size_t i = 0; i < m_links.size() && 2 * i + 1 < n; ++i) {
        Link& link = *m_links[i];
        // Monitor events come before messages, so a new session has its state reset and its
        // greeting sent before this link's frames are looked at.
        if (polled[2 * i + 1].revents & ZMQ_POLLIN) {
            (void)link.monitor.read(
                [&](const core::MonitorEvent& ev) {
                    if (ev.id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                        spdlog::debug("[zre {}] gossip hub {} connected", m_who, link.hub);
                        connected(link);
                    } else if (ev.id == ZMQ_EVENT_DISCONNECTED) {
                        spdlog::debug("[zre {}] gossip hub {} disconnected", m_who, link.hub);
                        link.up = false;
                    }
                },
                64);
        }
        if (polled[2 * i].revents & ZMQ_POLLIN) {
            // At most 256 messages per link and call, so one busy hub cannot hold up the others;
            // what remains makes the next poll return at once.
            for (int k = 0; k < 256; ++k) {
                zmq::message_t frame;
                if (!link.dealer.recv(frame, zmq::recv_flags::dontwait)) {
                    break;
                }
                if (frame.more()) {
                    // Not ours: ZGOSSIP is one frame. Skip the rest of it.
                    for (bool more = true; more;) {
                        zmq::message_t skip;
                        if (!link.dealer.recv(skip, zmq::recv_flags::dontwait)) {
                            break;
                        }
                        more = skip.more();
                    }
                    // Counts once for the whole message, however many frames it had.
                    ++m_malformed;
                    continue;
                }
                const Decoded d = decode(frame.to_string_view(), bounds::GOSSIP_MAX_VALUE);
                if (d.error != decode_e::ok) {
                    ++m_malformed;
                    QEL_PEER_WARN("[zre {}] dropped message from gossip hub {}: {} ({})", m_who,
                                  link.hub, decode_text(d.error),
                                  core::peer_bytes{frame.to_string_view()});
                    continue;
                }
                // Set before the callback can run, so the owner may call delivering_hub() from
                // inside it. It keeps its value afterwards and means nothing between deliveries.
                m_delivering = i;
                on_message(link, d.msg);
            }
        }
    }
}

void Client::tick()
{
    const auto now = core::mono_clock::now();
    for (auto& l : m_links) {
        if (l->up && now >= l->next_ping) {
            Message ping;
            ping.id = msgid_e::ping;
            send(*l, ping);
            // Counted from now, not from the time missed, so a late tick sends one ping and not a
            // burst. It moves on even if the send failed.
            l->next_ping = now + l->ping_every;
        }
    }
}

// Links that are down have no ping due and are skipped; with none up the result is `cap`.
long Client::wait_ms(long cap) const
{
    const auto now = core::mono_clock::now();
    long best = cap;
    for (const auto& l : m_links) {
        if (!l->up) {
            continue;
        }
        // Rounded up, because 0.4 ms cut to 0 would have the owner poll without waiting until the
        // ping is due. An overdue ping gives 0.
        const long left = l->next_ping <= now
                              ? 0
                              : static_cast<long>(
                                    std::chrono::ceil<milliseconds>(l->next_ping - now).count());
        best = std::min(best, left);
    }
    return best;
}

void Client::withdraw()
{
    Message pub;
    pub.id = msgid_e::publish;
    pub.key = m_key;
    for (auto& l : m_links) {
        // The value was left empty, which makes this a withdrawal. Only a link that took the
        // message gets the withdrawn profile; the others keep the options they connected with.
        if (l->up && send(*l, pub)) {
            core::apply(l->dealer, core::profile::gossip_client_withdrawn);
        }
    }
}

}  // namespace qel::gossip
