// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/zre.hpp"

#include "qel_test/netns.hpp"
#include "discovery/zre/beacon_io.hpp"
#include "discovery/zre/codec.hpp"

#include "core/bounds.hpp"
#include "zre_fake.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

// Moves into a network namespace of its own before any thread exists.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel::zre::Event;
using qel::zre::Message;
using qel::zre::msgid_e;
using qel::zre::Agent;
using qel::zre::event_e;
using qel_test::expect_event;
using qel_test::FakePeer;
using qel_test::next_event;

namespace {

std::unique_ptr<Agent> started(const std::string& name, const qel::headerset_t& headers = {})
{
    auto n = std::make_unique<Agent>(name);
    for (const auto& [k, v] : headers) {
        n->set_header(k, v);
    }
    EXPECT_EQ(n->start(), 0);
    return n;
}

// Nothing reaches the owner within the time.
bool quiet(Agent& node, std::chrono::milliseconds time)
{
    return !next_event(node, time);
}

int count_fds()
{
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) {
        ++n;
    }
    if (d) {
        ::closedir(d);
    }
    return n;
}

int count_threads()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "Threads:") == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

}  // namespace

// When a whole segment starts at once, every peer's beacon arrives together while the
// thread may be busy: a full table's worth must wait in the socket, not be dropped.
TEST(ZreBeaconIo, HoldsTheBeaconsOfAFullTableUnread)
{
    REQUIRE_PRIVATE_NETNS();
    long rmem_max = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
    if (rmem_max < qel::bounds::ZRE_BEACON_RCVBUF) {
        GTEST_SKIP() << "net.core.rmem_max " << rmem_max << " caps the beacon socket's buffer";
    }
    qel::zre::NetChoice lo;
    lo.loopback = true;
    lo.addr.s_addr = htonl(INADDR_LOOPBACK);
    lo.bcast.s_addr = htonl(INADDR_LOOPBACK);
    qel::zre::BeaconIo io;
    constexpr std::uint16_t port = 5671;
    ASSERT_TRUE(io.open(lo, port));
    const qel::zre::Fd tx(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = lo.addr;
    to.sin_port = htons(port);
    const std::size_t sent = qel::bounds::ZRE_MAX_PEERS;
    for (std::size_t i = 0; i < sent; ++i) {
        qel::zre::raw_uuid_t uuid{};
        uuid[0] = static_cast<std::uint8_t>(i >> 8);
        uuid[1] = static_cast<std::uint8_t>(i);
        const std::string b = qel::zre::encode_beacon(qel::zre::Beacon{uuid, 49152, {}});
        ASSERT_EQ(::sendto(tx.get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(b.size()));
    }
    // All of them are queued already: batches until one is not full.
    std::set<std::string> got;
    while (io.receive([&](std::string_view bytes, const sockaddr_storage&) { got.emplace(bytes); })) {
    }
    EXPECT_EQ(got.size(), sent);
}

TEST(ZreAgent, ThreeNodesFindEachOtherWithHeaders)
{
    REQUIRE_PRIVATE_NETNS();
    const std::map<std::string, qel::headerset_t> want = {
        {"a", {{"role", "a"}, {"qel.port.out.address", "tcp://127.0.0.1:5"}}},
        {"b", {}},
        {"c", {{"x", std::string(1000, 'y')}, {"", "empty key"}}},
    };
    std::map<std::string, std::unique_ptr<Agent>> nodes;
    for (const auto& [name, headers] : want) {
        nodes[name] = started(name, headers);
        EXPECT_EQ(nodes[name]->endpoint().compare(0, 16, "tcp://127.0.0.1:"), 0);
        EXPECT_EQ(nodes[name]->uuid().size(), 32U);
    }
    for (auto& [name, node] : nodes) {
        SCOPED_TRACE(name);
        std::set<std::string> seen;
        while (seen.size() < 2) {
            auto ev = expect_event(*node, event_e::enter);
            ASSERT_TRUE(ev);
            const auto& other = nodes.at(ev->peer_name);
            EXPECT_NE(ev->peer_name, name);
            EXPECT_EQ(ev->peer_uuid, other->uuid());
            EXPECT_EQ(ev->peer_addr, other->endpoint());
            EXPECT_EQ(ev->headers, want.at(ev->peer_name));
            seen.insert(ev->peer_name);
        }
        EXPECT_TRUE(quiet(*node, 200ms));  // each peer entered once
    }
}

TEST(ZreAgent, CleanStopIsSeenAtOnceAndLeavesNoThreadOrDescriptor)
{
    REQUIRE_PRIVATE_NETNS();
    auto observer = started("observer");
    const int fds = count_fds();
    const int threads = count_threads();
    for (int round = 0; round < 5; ++round) {
        Agent leaver("leaver");
        ASSERT_EQ(leaver.start(), 0);
        auto ev = expect_event(*observer, event_e::enter, leaver.uuid());
        ASSERT_TRUE(ev) << round;
        const auto t0 = std::chrono::steady_clock::now();
        leaver.stop();
        leaver.stop();  // idempotent
        ev = expect_event(*observer, event_e::exit, leaver.uuid(), 2000ms);
        ASSERT_TRUE(ev) << round;
        EXPECT_EQ(ev->peer_name, "leaver");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);  // far below the 30 s expiry
        EXPECT_EQ(leaver.socket(), nullptr);
    }
    // The observer's I/O thread closes its ends of the dropped connections on its own time.
    const auto t0 = std::chrono::steady_clock::now();
    while (count_fds() != fds && std::chrono::steady_clock::now() - t0 < 2000ms) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(count_fds(), fds);
    EXPECT_EQ(count_threads(), threads);
}

TEST(ZreAgent, SpeaksZreToAHandDrivenPeer)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node", {{"k", "v"}});
    FakePeer fake;
    fake.beacon(fake.port);

    // A beacon makes the node connect to us and say HELLO first.
    std::string identity;
    auto hello = fake.recv(2000ms, &identity);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->id, msgid_e::hello);
    EXPECT_EQ(hello->sequence, 1);
    EXPECT_EQ(hello->endpoint, node->endpoint());
    EXPECT_EQ(hello->name, "node");
    EXPECT_EQ(hello->headers, (qel::headerset_t{{"k", "v"}}));
    EXPECT_TRUE(hello->groups.empty());
    ASSERT_EQ(identity.size(), 17U);
    EXPECT_EQ(identity[0], '\x01');
    EXPECT_EQ(qel::zre::uuid_text(*reinterpret_cast<const qel::zre::raw_uuid_t*>(
                  identity.data() + 1)),
              node->uuid());
    EXPECT_TRUE(quiet(*node, 100ms));  // no ENTER on a beacon alone

    fake.connect(node->endpoint());
    fake.hello("fake", {{"role", "fake"}});
    auto ev = expect_event(*node, event_e::enter, fake.text());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->peer_name, "fake");
    EXPECT_EQ(ev->peer_addr, fake.endpoint);
    EXPECT_EQ(ev->headers, (qel::headerset_t{{"role", "fake"}}));

    // Every kind of message counts in the sequence, so the PING after them is in order.
    fake.send(msgid_e::ping);
    auto ok = fake.expect(msgid_e::ping_ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->sequence, 2);
    Message m;
    m.id = msgid_e::whisper;
    m.sequence = ++fake.seq;
    fake.send_body(qel::zre::encode(m), true);
    fake.send_body("content");
    m.id = msgid_e::shout;
    m.group = "GLOBAL";
    m.sequence = ++fake.seq;
    fake.send_body(qel::zre::encode(m), true);
    fake.send_body("a", true);
    fake.send_body("b");
    for (const auto id : {msgid_e::join, msgid_e::leave, msgid_e::elect, msgid_e::leader}) {
        Message g;
        g.id = id;
        g.group = "grp";
        g.status = id == msgid_e::join ? 1 : 2;
        fake.send(g);
    }
    fake.send(msgid_e::ping_ok);
    fake.send(msgid_e::ping);
    ok = fake.expect(msgid_e::ping_ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->sequence, 3);
    EXPECT_TRUE(quiet(*node, 100ms));

    // Clean stop: the node says GOODBYE on its link to us.
    node->stop();
    auto bye = fake.expect(msgid_e::goodbye, 1000ms);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->sequence, 4);
}

TEST(ZreAgent, HelloWithoutBeaconCountsAsDiscovery)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");
    FakePeer fake;
    fake.connect(node->endpoint());
    fake.hello("quiet");
    ASSERT_TRUE(expect_event(*node, event_e::enter, fake.text()));
    auto hello = fake.expect(msgid_e::hello);  // the node connects back
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->name, "node");
}

TEST(ZreAgent, LeavingByBeaconOrGoodbyeGivesExit)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");
    for (const bool by_beacon : {true, false}) {
        SCOPED_TRACE(by_beacon);
        FakePeer fake;
        fake.connect(node->endpoint());
        fake.hello("fake");
        ASSERT_TRUE(expect_event(*node, event_e::enter, fake.text()));
        if (by_beacon) {
            fake.beacon(0);
        } else {
            fake.send(msgid_e::goodbye);
        }
        auto ev = expect_event(*node, event_e::exit, fake.text(), 1000ms);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->peer_name, "fake");
        // A HELLO or beacon that was still on its way does not bring the peer back.
        fake.hello("fake");
        fake.beacon(fake.port);
        EXPECT_TRUE(quiet(*node, 200ms));
    }
}

TEST(ZreAgent, HostileInputIsDroppedAndTheNodeKeepsWorking)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");
    const auto hello_of = [](const std::string& ep, std::uint16_t seq = 1) {
        Message h;
        h.id = msgid_e::hello;
        h.sequence = seq;
        h.endpoint = ep;
        h.name = "evil";
        return qel::zre::encode(h);
    };
    const std::string good_ep = "tcp://127.0.0.1:1";
    const std::string good = hello_of(good_ep);
    struct Case {
        const char* what;
        std::optional<std::string> identity;
        std::vector<std::string> frames;
    };
    const std::string valid_id = std::string(1, '\x01') + std::string(16, 'Q');
    const std::vector<Case> cases = {
        {"identity of 5 bytes", std::string("\x01" "abcd", 5), {good}},
        {"identity of 18 bytes", valid_id + "x", {good}},
        {"empty body", std::nullopt, {""}},
        {"bad signature", std::nullopt, {std::string("\xAA\xA0", 2) + good.substr(2)}},
        {"other version", std::nullopt, {good.substr(0, 3) + '\x03' + good.substr(4)}},
        {"unknown id", std::nullopt, {std::string("\xAA\xA1\x0B\x02\x00\x01", 6)}},
        {"hello cut short", std::nullopt, {good.substr(0, good.size() - 3)}},
        {"hello with trailing bytes", std::nullopt, {good + "junk"}},
        {"absurd header count", std::nullopt,
         {good.substr(0, good.size() - 4) + std::string("\xFF\xFF\xFF\xFF", 4)}},
        {"ping from an identity that never said hello", std::nullopt,
         {std::string("\xAA\xA1\x06\x02\x00\x01", 6)}},
        {"hello out of order (sequence 2)", std::nullopt, {hello_of(good_ep, 2)}},
        {"hello with a udp endpoint", std::nullopt, {hello_of("udp://127.0.0.1:5")}},
        {"hello with no port", std::nullopt, {hello_of("tcp://127.0.0.1")}},
        {"hello with port 99999", std::nullopt, {hello_of("tcp://127.0.0.1:99999")}},
        {"hello with port 0", std::nullopt, {hello_of("tcp://127.0.0.1:0")}},
        {"hello with the node's own endpoint", std::nullopt, {hello_of(node->endpoint())}},
        {"hello claiming the node's own identity",
         std::string(1, '\x01') + std::string(32, '\0'), {good}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer fake;
        std::optional<std::string> identity = c.identity;
        if (std::string(c.what) == "hello claiming the node's own identity") {
            const std::string hex = node->uuid();
            identity = std::string(1, '\x01');
            for (std::size_t i = 0; i < 32; i += 2) {
                identity->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
        }
        fake.connect(node->endpoint(), identity);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            fake.send_body(c.frames[i], i + 1 < c.frames.size());
        }
        EXPECT_TRUE(quiet(*node, 50ms));
    }
    // Beacons: short, long, other version, foreign signature, and our own identifier.
    FakePeer b;
    const std::string beacon = qel::zre::encode_beacon(qel::zre::Beacon{b.uuid, b.port});
    for (const std::string& dgram :
         {beacon.substr(0, 21), beacon + "x", beacon.substr(0, 3) + '\x02' + beacon.substr(4),
          std::string("ZRF") + beacon.substr(3), std::string(1500, '\xFF'), std::string()}) {
        qel_test::send_datagram(dgram);
    }
    EXPECT_FALSE(b.recv(300ms));  // no beacon above made the node connect to us
    EXPECT_TRUE(quiet(*node, 50ms));

    // A flood of beacons with made-up identifiers costs a bounded number of descriptors.
    const int fds = count_fds();
    for (int i = 0; i < 300; ++i) {
        qel_test::send_datagram(
            qel::zre::encode_beacon(qel::zre::Beacon{qel::zre::random_uuid(), 9}));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(count_fds() - fds, static_cast<int>(qel::bounds::ZRE_MAX_UNGREETED) * 2 + 16);

    // Still alive and discovering.
    FakePeer fine;
    fine.connect(node->endpoint());
    fine.hello("fine");
    ASSERT_TRUE(expect_event(*node, event_e::enter, fine.text()));
}

TEST(ZreAgent, SequenceGapDropsThePeerUntilItSaysHelloAgain)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");
    FakePeer fake;
    fake.connect(node->endpoint());
    fake.hello("fake");
    ASSERT_TRUE(expect_event(*node, event_e::enter, fake.text()));
    fake.seq = 7;  // messages 2..7 "lost"
    fake.send(msgid_e::ping);
    ASSERT_TRUE(expect_event(*node, event_e::exit, fake.text(), 1000ms));
    fake.send(msgid_e::ping);  // ignored: no record any more
    EXPECT_TRUE(quiet(*node, 100ms));
    fake.hello("fake again");
    auto ev = expect_event(*node, event_e::enter, fake.text());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->peer_name, "fake again");
}

TEST(ZreAgent, RestartedPeersReplaceTheirOldSelves)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");

    // Same identifier, new HELLO (new name, headers, endpoint): EXIT then ENTER, and the
    // node greets the new endpoint with a fresh HELLO.
    FakePeer fake;
    fake.connect(node->endpoint());
    fake.hello("one", {{"v", "1"}});
    ASSERT_TRUE(expect_event(*node, event_e::enter, fake.text()));
    ASSERT_TRUE(fake.expect(msgid_e::hello));
    FakePeer elsewhere;
    fake.hello("two", {{"v", "2"}}, elsewhere.endpoint);
    auto ev = next_event(*node, 1000ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, event_e::exit);
    EXPECT_EQ(ev->peer_name, "one");
    ev = next_event(*node, 1000ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, event_e::enter);
    EXPECT_EQ(ev->peer_uuid, fake.text());
    EXPECT_EQ(ev->peer_name, "two");
    EXPECT_EQ(ev->headers, (qel::headerset_t{{"v", "2"}}));
    EXPECT_EQ(ev->peer_addr, elsewhere.endpoint);
    auto hello = elsewhere.expect(msgid_e::hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->sequence, 1);

    // New identifier on the endpoint of a known peer (killed and restarted on the same
    // port): the old one leaves at once instead of lingering until it expires.
    FakePeer successor;
    successor.connect(node->endpoint());
    successor.hello("three", {}, elsewhere.endpoint);
    ev = next_event(*node, 1000ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, event_e::exit);
    EXPECT_EQ(ev->peer_uuid, fake.text());
    ev = next_event(*node, 1000ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, event_e::enter);
    EXPECT_EQ(ev->peer_uuid, successor.text());
}

TEST(ZreAgent, SilentPeerIsPingedThenExpiresWhileAnAnsweringOneStays)
{
    REQUIRE_PRIVATE_NETNS();
    Agent node("node");
    node.set_evasive_timeout(200ms);
    node.set_expired_timeout(1000ms);
    ASSERT_EQ(node.start(), 0);
    FakePeer silent;
    FakePeer lively;
    for (auto* f : {&silent, &lively}) {
        f->connect(node.endpoint());
        f->hello(f == &silent ? "silent" : "lively");
        ASSERT_TRUE(expect_event(node, event_e::enter, f->text()));
    }
    const auto t0 = std::chrono::steady_clock::now();
    bool silent_pinged = false;
    std::optional<Event> exit;
    while (std::chrono::steady_clock::now() - t0 < 2500ms) {
        if (auto m = lively.recv(10ms); m && m->id == msgid_e::ping) {
            lively.send(msgid_e::ping_ok);
        }
        if (auto m = silent.recv(0ms); m && m->id == msgid_e::ping) {
            silent_pinged = true;
        }
        if (auto ev = next_event(node, 0ms)) {
            ASSERT_FALSE(exit) << "second event " << qel::zre::event_name(ev->type) << " " << ev->peer_name;
            exit = ev;
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
        }
    }
    EXPECT_TRUE(silent_pinged);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->type, event_e::exit);
    EXPECT_EQ(exit->peer_uuid, silent.text());
}

TEST(ZreAgent, BeaconingPeerIsPingedOnlyNearExpiryAndLeavesIfItNeverAnswers)
{
    REQUIRE_PRIVATE_NETNS();
    Agent node("node");
    node.set_evasive_timeout(1000ms);
    node.set_expired_timeout(4000ms);  // a beaconing peer's PING is due at 2.5 s of TCP silence
    ASSERT_EQ(node.start(), 0);
    FakePeer mute;      // beacons, never answers
    FakePeer standard;  // no beacons (a gossip peer, or one whose datagrams are lost)
    for (auto* f : {&mute, &standard}) {
        f->connect(node.endpoint());
        f->hello(f == &mute ? "mute" : "standard");
        ASSERT_TRUE(expect_event(node, event_e::enter, f->text()));
        ASSERT_TRUE(f->expect(msgid_e::hello));
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> mute_ping, standard_ping, exit;
    while (!exit && std::chrono::steady_clock::now() - t0 < 7000ms) {
        mute.beacon(mute.port);
        const auto until = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < until) {
            if (auto m = mute.recv(5ms); m && m->id == msgid_e::ping && !mute_ping) {
                mute_ping = std::chrono::steady_clock::now() - t0;
            }
            if (auto m = standard.recv(0ms); m && m->id == msgid_e::ping) {
                if (!standard_ping) {
                    standard_ping = std::chrono::steady_clock::now() - t0;
                }
                standard.send(msgid_e::ping_ok);
            }
            if (auto ev = next_event(node, 0ms)) {
                ASSERT_EQ(ev->type, event_e::exit);
                ASSERT_EQ(ev->peer_uuid, mute.text()) << "the peer that answers left";
                exit = std::chrono::steady_clock::now() - t0;
            }
        }
    }
    // The peer without beacons is asked at the evasive time, as ZRE does.
    ASSERT_TRUE(standard_ping);
    // Its beacons kept the other one from being asked then; its TCP silence did not.
    ASSERT_TRUE(mute_ping);
    EXPECT_GE(*mute_ping, 2000ms);
    EXPECT_GT(*mute_ping, *standard_ping);
    ASSERT_TRUE(exit) << "a peer that beacons but never answers stays";
    EXPECT_GT(*exit, *mute_ping);
    EXPECT_GE(*exit, 3500ms);
}

// An observer agent in this namespace and one peer process in a namespace of its own,
// both on one bridge.
struct BridgedVictim {
    explicit BridgedVictim(const std::string& tag)
        : name("qz" + tag + "br"), port("qz" + tag + "1"), bridge(name, "qz" + tag)
    {
    }
    // Starts the observer on the bridge, then the victim; true once the victim entered.
    bool up(Agent& observer)
    {
        if (!bridge.ok() || !qel_test::sh("ip addr add 10.77.200.1/16 dev " + name)) {
            return false;
        }
        observer.set_interface(name);
        if (observer.start() != 0) {
            return false;
        }
        victim = bridge.host(1, {QEL_TOOL_DIR "/tool_zre_peer", "victim"});
        if (!bridge.ok()) {
            return false;
        }
        auto ev = expect_event(observer, event_e::enter, "", 5000ms);
        if (!ev || ev->peer_name != "victim") {
            return false;
        }
        uuid = ev->peer_uuid;
        return true;
    }

    std::string name;  // the bridge
    std::string port;  // the victim's veth end on the bridge
    qel_test::Bridge bridge;
    std::unique_ptr<qel_test::Child> victim;
    std::string uuid;
};

TEST(ZreAgent, KilledPeerInAnotherNamespaceLeavesWithinTwoSeconds)
{
    REQUIRE_PRIVATE_NETNS();
    BridgedVictim net("k");
    Agent observer("observer");  // ZRE's timers: expiry is 30 s away
    ASSERT_TRUE(net.up(observer));
    const auto t0 = std::chrono::steady_clock::now();
    net.victim->signal(SIGKILL);
    ASSERT_TRUE(net.victim->wait_exit(2000ms));
    auto gone = expect_event(observer, event_e::exit, net.uuid, 2000ms);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->peer_name, "victim");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
}

TEST(ZreAgent, KilledPeerWhoseNamespaceIsCutOffLeavesAtExpiryNotBefore)
{
    REQUIRE_PRIVATE_NETNS();
    BridgedVictim net("c");
    Agent observer("observer");
    observer.set_evasive_timeout(500ms);
    observer.set_expired_timeout(3000ms);
    ASSERT_TRUE(net.up(observer));
    // Nothing of the victim reaches us any more, its last words on a broken link included.
    ASSERT_TRUE(qel_test::sh("ip link set " + net.port + " down"));
    const auto t0 = std::chrono::steady_clock::now();
    net.victim->signal(SIGKILL);
    ASSERT_TRUE(net.victim->wait_exit(2000ms));
    auto gone = expect_event(observer, event_e::exit, net.uuid, 6000ms);
    ASSERT_TRUE(gone);
    // Heard at most about a second before the cut (PINGs each half second after 500 ms of
    // silence), so the 3 s expiry is at least 2 s away; the broken-connection path would
    // have taken under one.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST(ZreAgent, PeerWithStandardTimersStaysThroughAConnectionBlip)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");  // ZRE's timers, like the peer's
    FakePeer fake;
    fake.connect(node->endpoint());
    fake.hello("zyre-like");
    ASSERT_TRUE(expect_event(*node, event_e::enter, fake.text()));
    ASSERT_TRUE(fake.expect(msgid_e::hello));
    // A standard peer is not pinged before 5 s of silence and needs nothing else.
    EXPECT_FALSE(fake.recv(2500ms));
    EXPECT_TRUE(quiet(*node, 10ms));
    // Its connection breaks: we ask at once. It comes back, answers, and stays.
    fake.disconnect();
    ASSERT_TRUE(fake.expect(msgid_e::ping, 1000ms));
    fake.reconnect(node->endpoint());
    fake.send(msgid_e::ping_ok);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 2000ms) {
        if (auto m = fake.recv(10ms); m && m->id == msgid_e::ping) {
            fake.send(msgid_e::ping_ok);  // as any ZRE peer does
        }
        if (auto ev = next_event(*node, 0ms)) {
            ADD_FAILURE() << qel::zre::event_name(ev->type) << " of a peer that answers";
        }
    }
    // And a PING of its own is answered as before.
    fake.send(msgid_e::ping);
    EXPECT_TRUE(fake.expect(msgid_e::ping_ok, 1000ms));
}

TEST(ZreAgent, OversizedHeadersAreRefusedAndAPeerAtTheBoundGetsIn)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");
    zmq::context_t ctx(1);
    std::vector<std::unique_ptr<zmq::socket_t>> flood;
    const auto hello_with = [](std::size_t header_bytes, int n) {
        Message h;
        h.id = msgid_e::hello;
        h.sequence = 1;
        h.endpoint = "tcp://127.0.0.1:" + std::to_string(1000 + n);
        h.name = "big";
        h.headers["k"] = std::string(header_bytes - 1, 'v');
        return qel::zre::encode(h);
    };
    // Over the per-peer bound (decoded, refused), and over the frame bound (never read).
    for (int i = 0; i < 60; ++i) {
        const std::size_t bytes = i % 6 == 5 ? std::size_t(qel::bounds::ZRE_MAX_FRAME) + 1
                                             : qel::bounds::ZRE_MAX_PEER_HEADER_BYTES + 1;
        auto d = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer);
        d->set(zmq::sockopt::linger, 0);
        const auto id = qel::zre::random_uuid();
        d->set(zmq::sockopt::routing_id,
               std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(id.data()), 16));
        d->connect(node->endpoint());
        d->send(zmq::buffer(hello_with(bytes, i)), zmq::send_flags::none);
        flood.push_back(std::move(d));
    }
    EXPECT_TRUE(quiet(*node, 1000ms));
    FakePeer fine;
    fine.connect(node->endpoint());
    fine.hello("fine", {{"k", std::string(qel::bounds::ZRE_MAX_PEER_HEADER_BYTES - 1, 'v')}});
    auto ev = expect_event(*node, event_e::enter, fine.text());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->headers.at("k").size(), qel::bounds::ZRE_MAX_PEER_HEADER_BYTES - 1);
}

TEST(ZreAgent, BeaconFloodDoesNotKeepARealPeerOut)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        // Made-up identifiers naming endpoints nobody listens on, 500 a second.
        for (int i = 0; flooding; ++i) {
            qel_test::send_datagram(qel::zre::encode_beacon(
                qel::zre::Beacon{qel::zre::random_uuid(), static_cast<std::uint16_t>(2000 + i % 1000)}));
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(500ms);  // every slot for beacon-only records is taken
    FakePeer real;
    real.beacon(real.port);
    auto hello = real.expect(msgid_e::hello, 2000ms);
    flooding = false;
    flooder.join();
    ASSERT_TRUE(hello);
    real.connect(hello->endpoint);
    real.hello("real");
    ASSERT_TRUE(expect_event(*node, event_e::enter, real.text(), 2000ms));
}

TEST(ZreAgent, UnreadEventsOfPeersThatCameAndWentDoNotPileUp)
{
    REQUIRE_PRIVATE_NETNS();
    auto node = started("node");
    zmq::context_t ctx(1);
    std::vector<std::unique_ptr<zmq::socket_t>> peers;  // open to the end: no disconnects
    std::vector<std::string> stayed;
    for (int i = 0; i < 300; ++i) {
        const auto id = qel::zre::random_uuid();
        auto d = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer);
        d->set(zmq::sockopt::linger, 0);
        d->set(zmq::sockopt::routing_id,
               std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(id.data()), 16));
        d->connect(node->endpoint());
        Message m;
        m.id = msgid_e::hello;
        m.sequence = 1;
        // Each at an endpoint of its own: one endpoint has one owner.
        m.endpoint = "tcp://127.0.0.1:" + std::to_string(20000 + i);
        m.name = "churn" + std::to_string(i);
        m.headers["n"] = std::to_string(i);
        d->send(zmq::buffer(qel::zre::encode(m)), zmq::send_flags::none);
        if (i % 60 == 0) {
            stayed.push_back(qel::zre::uuid_text(id));
        } else {
            Message bye;
            bye.id = msgid_e::goodbye;
            bye.sequence = 2;
            d->send(zmq::buffer(qel::zre::encode(bye)), zmq::send_flags::none);
        }
        peers.push_back(std::move(d));
    }
    std::this_thread::sleep_for(1500ms);  // handled by the agent (most, on a busy machine)
    // Read until quiet. An ENTER not yet cancelled when read may be followed by its EXIT;
    // nothing else of the churn may show.
    std::set<std::string> present;
    int events = 0;
    while (auto ev = next_event(*node, 300ms)) {
        ++events;
        if (ev->type == event_e::enter) {
            EXPECT_TRUE(present.insert(ev->peer_uuid).second) << ev->peer_name;
        } else {
            EXPECT_EQ(present.erase(ev->peer_uuid), 1U) << "EXIT before its ENTER was read";
        }
    }
    EXPECT_EQ(present, std::set<std::string>(stayed.begin(), stayed.end()));
    // Without coalescing 300 ENTERs and 295 EXITs would be waiting.
    EXPECT_LE(events, static_cast<int>(stayed.size()) + 20);
}

TEST(ZreAgent, TimersComeFromTheEnvironment)
{
    REQUIRE_PRIVATE_NETNS();
    struct Case {
        const char* evasive;
        const char* expired;
        std::chrono::milliseconds exit_after_at_least;
        std::chrono::milliseconds exit_within;
    };
    const Case cases[] = {
        {"200", "800", 600ms, 2500ms},
        // Not a positive number of milliseconds: ZRE's default instead (no EXIT soon).
        {"0", "fast", 0ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.evasive) + "/" + c.expired);
        ::setenv("QEL_ZRE_EVASIVE", c.evasive, 1);
        ::setenv("QEL_ZRE_EXPIRED", c.expired, 1);
        auto node = started("node");
        ::unsetenv("QEL_ZRE_EVASIVE");
        ::unsetenv("QEL_ZRE_EXPIRED");
        FakePeer silent;
        silent.connect(node->endpoint());
        silent.hello("silent");
        ASSERT_TRUE(expect_event(*node, event_e::enter, silent.text()));
        const auto t0 = std::chrono::steady_clock::now();
        if (c.exit_within == 0ms) {
            EXPECT_FALSE(silent.expect(msgid_e::ping, 1500ms));
            EXPECT_TRUE(quiet(*node, 10ms));
            continue;
        }
        EXPECT_TRUE(silent.expect(msgid_e::ping, 1000ms));
        ASSERT_TRUE(expect_event(*node, event_e::exit, silent.text(), c.exit_within));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, c.exit_after_at_least);
    }
}

TEST(ZreAgent, InterfaceIsChosenLikeCzmqDoes)
{
    REQUIRE_PRIVATE_NETNS();
    // An up, broadcast-capable veth end with an address; its peer end has none.
    ASSERT_TRUE(qel_test::sh("ip link add qa type veth peer name qb"));
    ASSERT_TRUE(qel_test::sh("ip addr add 10.5.0.1/24 dev qa"));
    ASSERT_TRUE(qel_test::sh("ip link set qa up && ip link set qb up"));
    struct Case {
        std::optional<std::string> setting;
        const char* env;
        const char* host;
    };
    const std::vector<Case> cases = {
        {std::nullopt, nullptr, "10.5.0.1"}, {std::string(), nullptr, "10.5.0.1"},
        {"qa", nullptr, "10.5.0.1"},         {"10.5.0.1", nullptr, "10.5.0.1"},
        {"0", nullptr, "10.5.0.1"},          {"lo", nullptr, "127.0.0.1"},
        {"127.0.0.1", nullptr, "127.0.0.1"}, {"nosuch0", nullptr, "127.0.0.1"},
        {"1", nullptr, "127.0.0.1"},         {std::nullopt, "lo", "127.0.0.1"},
        {std::nullopt, "qa", "10.5.0.1"},    {"qa", "lo", "10.5.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? *c.setting : "(unset)") + " env " +
                     (c.env ? c.env : "(unset)"));
        if (c.env) {
            ::setenv("ZSYS_INTERFACE", c.env, 1);
        } else {
            ::unsetenv("ZSYS_INTERFACE");
        }
        Agent n("n");
        if (c.setting) {
            n.set_interface(*c.setting);
        }
        ASSERT_EQ(n.start(), 0);
        EXPECT_EQ(n.endpoint(), std::string("tcp://") + c.host + ":49152");
    }
    ::unsetenv("ZSYS_INTERFACE");

    // Two nodes of one host on that interface hear each other's broadcasts.
    auto a = started("a");
    auto b = started("b");
    auto ev = expect_event(*a, event_e::enter, b->uuid());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->peer_addr, "tcp://10.5.0.1:49153");
    ASSERT_TRUE(expect_event(*b, event_e::enter, a->uuid()));
    qel_test::sh("ip link del qa");
}

TEST(ZreAgent, BadConfigurationFailsToStart)
{
    REQUIRE_PRIVATE_NETNS();
    Agent long_key("n");
    long_key.set_header(std::string(256, 'k'), "v");
    EXPECT_EQ(long_key.start(), -1);
    EXPECT_EQ(long_key.socket(), nullptr);
    Agent twice("n");
    EXPECT_EQ(twice.start(), 0);
    EXPECT_EQ(twice.start(), -1);
    EXPECT_EQ(Agent().name().size(), 6U);
}
