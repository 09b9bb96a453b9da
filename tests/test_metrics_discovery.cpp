// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Discovery's counters against known events: two agents in a private network namespace
// meet and part, and hostile input counts once under its reason.
#include "qel/metrics.hpp"
#include "qel/zre.hpp"
#include "qel_test/netns.hpp"
#include "discovery/gossip/hub.hpp"
#include "zre_fake.hpp"

#include <gtest/gtest.h>

#include <thread>

// Beacons are broadcast: the program moves into a namespace of its own at start-up.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel::zre::Agent;
using qel::zre::event_e;

namespace {

double value(const std::string& name, const qel::metrics::labels_t& match)
{
    return qel::metrics::sum(qel::metrics::snapshot(), name, match);
}

// Waits until the value reaches at least `want`; returns the last value seen.
double await(const std::string& name, const qel::metrics::labels_t& match, double want)
{
    const auto end = std::chrono::steady_clock::now() + 3s;
    double v = value(name, match);
    while (v < want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        v = value(name, match);
    }
    return v;
}

TEST(DiscoveryCounters, peers_events_and_beacons_follow_two_agents_meeting_and_parting)
{
    Agent a("metrics-a");
    a.set_interval(100ms);
    ASSERT_EQ(a.start(), 0);
    auto b = std::make_unique<Agent>("metrics-b");
    b->set_interval(100ms);
    ASSERT_EQ(b->start(), 0);
    ASSERT_TRUE(qel_test::expect_event(a, event_e::enter, b->uuid()));
    const qel::metrics::labels_t at_a{{"node", "metrics-a"}};
    EXPECT_EQ(value("qel_peers", at_a), 1);
    EXPECT_EQ(value("qel_peer_events_total", {{"node", "metrics-a"}, {"event", "enter"}}), 1);
    EXPECT_EQ(value("qel_peer_events_total", {{"node", "metrics-a"}, {"event", "exit"}}), 0);
    EXPECT_GE(await("qel_peer_beacons_received_total", at_a, 1), 1);
    EXPECT_GE(await("qel_peer_beacons_sent_total", at_a, 1), 1);
    EXPECT_EQ(value("qel_peer_input_refused_total", at_a), 0);

    b.reset();
    ASSERT_TRUE(qel_test::expect_event(a, event_e::exit));
    EXPECT_EQ(value("qel_peers", at_a), 0);
    EXPECT_EQ(value("qel_peer_events_total", {{"node", "metrics-a"}, {"event", "exit"}}), 1);
    // The agent that left took its counters with it.
    EXPECT_EQ(value("qel_peer_beacons_sent_total", {{"node", "metrics-b"}}), 0);
}

TEST(DiscoveryCounters, hostile_input_counts_once_under_its_reason)
{
    Agent a("metrics-hostile");
    ASSERT_EQ(a.start(), 0);
    const qel::metrics::labels_t at{{"node", "metrics-hostile"}};
    // A datagram on the beacon port that is no beacon.
    qel_test::send_datagram("not a beacon at all, just bytes");
    EXPECT_EQ(await("qel_peer_input_refused_total", {{"node", "metrics-hostile"}, {"reason", "bad_beacon"}}, 1), 1);
    // A mailbox message that does not decode, from a peer identity of the right shape.
    zmq::context_t ctx;
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::routing_id, std::string(1, '\x01') + std::string(16, '\x42'));
    dealer.connect(a.endpoint());
    dealer.send(zmq::str_buffer("\xAA\xA1 garbage"));
    EXPECT_EQ(await("qel_peer_input_refused_total", {{"node", "metrics-hostile"}, {"reason", "undecodable"}}, 1), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(value("qel_peer_input_refused_total", at), 2);
    EXPECT_EQ(value("qel_peers", at), 0);
}

TEST(GossipHubCounters, clients_tuples_and_evictions_follow_the_hubs_table)
{
    using namespace qel::gossip;
    zmq::context_t ctx;
    HubLimits limits = HubLimits::defaults();
    limits.max_entries = 2;
    Hub hub(ctx, limits);
    hub.bind("tcp://127.0.0.1:*");
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.connect(hub.last_endpoint());
    const auto frame = [](int id, const std::string& rest) {
        return std::string{'\xAA', '\xA0', static_cast<char>(id), '\x01'} + rest;
    };
    const auto publish = [&](const std::string& key) {
        const std::string value = "tcp://10.0.0.1:1";
        return frame(2, std::string(1, static_cast<char>(key.size())) + key + std::string{0, 0, 0} +
                            static_cast<char>(value.size()) + value + std::string(4, '\0'));
    };
    client.send(zmq::buffer(frame(1, "")));
    for (const char* key : {"one", "two", "three"}) client.send(zmq::buffer(publish(key)));
    const auto end = std::chrono::steady_clock::now() + 3s;
    hub.run([&] { return hub.table().evicted() >= 1 || std::chrono::steady_clock::now() > end; }, 10ms);
    EXPECT_EQ(value("qel_gossip_hub_clients", {}), 1);
    EXPECT_EQ(value("qel_gossip_hub_tuples", {}), 2);
    EXPECT_EQ(value("qel_gossip_hub_evictions_total", {}), 1);
}

}  // namespace
