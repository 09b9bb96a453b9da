// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The client end of ZGOSSIP, as a ZRE agent uses it instead of beacons: one DEALER per
// hub, on each of which it says HELLO and publishes its own tuple (UUID -> mailbox
// endpoint) every time the connection is made, so a restarted hub learns it again at
// once. Tuples the hubs deliver go to the owner's callback. It pings CZMQ's hubs twice
// a second and ours every five (see PING_INTERVAL). Driven by the owner's poll loop;
// owns no thread.
#include "security/curve.hpp"

#include <map>
#include "discovery/gossip/codec.hpp"

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::gossip {

// The addresses a host name stands for, as text ("10.0.0.1", "fd00::1"); empty when it
// does not resolve.
using resolve_fn = std::function<std::vector<std::string>(const std::string& host)>;
// The system's resolver (getaddrinfo, blocking): IPv4 addresses, and IPv6 ones too when
// `ipv6`.
resolve_fn system_resolver(bool ipv6);
// Each hub "tcp://NAME:PORT" whose name resolves to several addresses becomes that many
// hubs, "tcp://ADDRESS:PORT" each (as a headless service of Kubernetes names its pods);
// numeric hosts, other transports and names that do not resolve stay as given (ZeroMQ
// resolves those itself on every reconnect). Duplicates are dropped, order kept.
std::vector<std::string> expand_hubs(const std::vector<std::string>& hubs, const resolve_fn& resolve);

class Client {
  public:
    using deliver_fn = std::function<void(const std::string& key, const std::string& value)>;
    // CZMQ's hub forgets a client silent for a second and then stops forwarding to it,
    // so it hears a PING twice a second. Ours forgets no client that is connected; it
    // hears one every few seconds, so a client it had to drop (its client table full)
    // learns of that (INVALID) and says HELLO again. Which kind a hub is shows in its
    // answer to a PING before HELLO: CZMQ's says PONG, ours INVALID.
    static constexpr std::chrono::milliseconds PING_INTERVAL{500};
    static constexpr std::chrono::milliseconds QEL_HUB_PING_INTERVAL{5000};

    // `who` names the owner in log lines. Connecting never blocks: hubs that are not up
    // yet are tried again (every 100 ms, backing off to 1 s) until stop.
    // In secure mode (curve set) each link is a CURVE client of the hub's key:
    // server_keys[hub], else server_keys[""].
    Client(zmq::context_t& ctx, const std::vector<std::string>& hubs, std::string key,
           std::string value, std::string who, deliver_fn deliver,
           const core::Curve* curve = nullptr, const std::map<std::string, std::string>& server_keys = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Poll items to add to the owner's poll (2 per hub), in a fixed order.
    std::vector<zmq_pollitem_t> items() const;
    // After a poll on items(): handles what is readable (revents in the same order).
    void handle(const zmq_pollitem_t* polled, std::size_t n);
    // Pings that are due.
    void tick();
    // Milliseconds until tick() has work, at most `cap`.
    long wait_ms(long cap) const;
    // A clean stop: withdraws the tuple (publishes the key with an empty value) on every
    // hub we are connected to, lingering briefly so it goes out.
    void withdraw();

    std::size_t connected() const;
    std::uint64_t malformed() const { return m_malformed; }
    // The hubs in the order given (after the failures to connect logged at construction),
    // whether each is connected now, and which one a delivery in progress came from.
    std::size_t hubs() const { return m_links.size(); }
    bool hub_up(std::size_t i) const;
    std::size_t delivering_hub() const { return m_delivering; }

  private:
    struct Link;
    void greet(Link& link);
    void connected(Link& link);
    void on_message(Link& link, const Message& msg);
    bool send(Link& link, const Message& msg);

    std::string m_key;
    std::string m_value;
    std::string m_who;
    deliver_fn m_deliver;
    std::vector<std::unique_ptr<Link>> m_links;
    std::uint64_t m_malformed{0};
    std::size_t m_delivering{0};
};

}  // namespace qel::gossip
