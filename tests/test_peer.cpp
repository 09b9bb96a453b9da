// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/peer.hpp"

#include "qel_test/netns.hpp"
#include "zre_fake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>
#include <thread>

// Moves into a network namespace of its own before any thread exists.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel::headerset_t;
using qel::Peer;
using qel::peer_info_t;
using qel_test::FakePeer;

namespace {

// Uses the steady clock so that a change of the wall clock can't distort the time bounds checked
// below.
auto since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::steady_clock::now() - t0;
}

// Polls until the table holds n peers or the time runs out.
bool await_count(Peer& p, std::size_t n, std::chrono::milliseconds timeout = 5000ms)
{
    const auto t0 = std::chrono::steady_clock::now();
    while (p.peers().size() != n && since(t0) < timeout) {
        p.poll(50ms);
    }
    return p.peers().size() == n;
}

}  // namespace

TEST(PeerInfo, BranchCutsThePrefixAndDropsOtherKeys)
{
    peer_info_t info;
    info.headers = {{"qel.port.out.address", "tcp://a:1"},
                    {"qel.port.out.socket", "SERVER"},
                    {"qel.port.outer.address", "tcp://b:2"},
                    {"qel.port.in.address", "tcp://c:3"},
                    {"qel.port.out", "bare"},
                    {"other", "x"}};
    struct Case {
        std::string prefix;
        headerset_t want;
    };
    // The prefix is cut as plain text, with no regard for dots. "qel.port.out" therefore also
    // takes "qel.port.outer.address" and leaves "er.address", while a key equal to the prefix
    // leaves an empty key. Adding the trailing dot to the prefix shuts both of these out.
    const std::vector<Case> cases = {
        {"qel.port.out",
         {{".address", "tcp://a:1"}, {".socket", "SERVER"}, {"er.address", "tcp://b:2"},
          {"", "bare"}}},
        {"qel.port.out.", {{"address", "tcp://a:1"}, {"socket", "SERVER"}}},
        {"", info.headers},
        {"qel.port.in.address", {{"", "tcp://c:3"}}},
        {"qel.port.in.address.longer", {}},
        {"Qel", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(info.branch(c.prefix), c.want) << "prefix '" << c.prefix << "'";
    }
    EXPECT_TRUE(peer_info_t{}.branch("").empty());
}

TEST(Peer, QuietNetworkAnswersAtOnce)
{
    REQUIRE_PRIVATE_NETNS();
    Peer p("lonely", {{"k", "v"}});
    EXPECT_EQ(p.nickname(), "lonely");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.poll(0ms));
    p.drain();
    EXPECT_TRUE(p.peers().empty());
    EXPECT_FALSE(p.isknown("5F096527A0E04E27B46E87383BAF6051"));
    const peer_info_t none = p.peer_info("5F096527A0E04E27B46E87383BAF6051");
    EXPECT_TRUE(none.nick.empty());
    EXPECT_TRUE(none.headers.empty());
    EXPECT_TRUE(p.nickmatch("lonely").empty());  // not itself
    EXPECT_TRUE(p.waitfor("nobody", 0ms).empty());
    EXPECT_LT(since(t0), 100ms);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.poll(150ms));
    EXPECT_GE(since(t0), 150ms);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.waitfor("nobody", 200ms).empty());
    EXPECT_GE(since(t0), 200ms);
    EXPECT_LT(since(t0), 1000ms);
}

TEST(Peer, PeersFindEachOtherWithTheirHeaders)
{
    REQUIRE_PRIVATE_NETNS();
    const headerset_t ha = {{"qel.port.out.address", "tcp://127.0.0.1:50001"},
                            {"qel.port.out.socket", "SERVER"}};
    const headerset_t hb = {{"role", "b"}, {"fmt", "%s %n %d"}};  // never read as a format
    Peer a("a", ha);
    Peer b("b", hb, true);
    Peer c("c", {});
    const auto ids = a.waitfor("b", 5000ms);
    ASSERT_EQ(ids.size(), 1U);
    EXPECT_EQ(ids[0].size(), 32U);
    EXPECT_TRUE(a.isknown(ids[0]));
    const peer_info_t info_b = a.peer_info(ids[0]);
    EXPECT_EQ(info_b.nick, "b");
    EXPECT_EQ(info_b.headers, hb);
    ASSERT_TRUE(await_count(a, 2));
    ASSERT_TRUE(await_count(b, 2));
    ASSERT_TRUE(await_count(c, 2));
    const auto from_c = c.waitfor("a", 0ms);
    ASSERT_EQ(from_c.size(), 1U);
    EXPECT_EQ(c.peer_info(from_c[0]).headers, ha);
    const auto c_in_a = a.nickmatch("c");
    ASSERT_EQ(c_in_a.size(), 1U);
    EXPECT_TRUE(a.peers().at(c_in_a[0]).headers.empty());  // announced none
    EXPECT_TRUE(a.nickmatch("B").empty());                  // names match case-sensitively
    b.set_verbose(false);
}

TEST(Peer, TwoPeersOfOneNameAreBothMatchedInIdentifierOrder)
{
    REQUIRE_PRIVATE_NETNS();
    Peer observer("observer", {});
    Peer twin1("twin", {{"n", "1"}});
    Peer twin2("twin", {{"n", "2"}});
    ASSERT_TRUE(await_count(observer, 2));
    const auto ids = observer.nickmatch("twin");
    ASSERT_EQ(ids.size(), 2U);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(observer.waitfor("twin", qel::no_limit), ids);
    std::set<std::string> ns;
    for (const auto& id : ids) {
        ns.insert(observer.peer_info(id).headers.at("n"));
    }
    EXPECT_EQ(ns, (std::set<std::string>{"1", "2"}));
}

TEST(Peer, EnterReplaceAndLeaveChangeTheTable)
{
    REQUIRE_PRIVATE_NETNS();
    Peer p("p", {});
    // The peer's own endpoint is not exposed: learn it from its HELLO to a beacon.
    FakePeer fake;
    fake.beacon(fake.port);
    auto hello = fake.expect(qel::zre::msgid_e::hello);
    ASSERT_TRUE(hello);
    fake.connect(hello->endpoint);

    fake.hello("one", {{"v", "1"}});
    const auto ids = p.waitfor("one", 3000ms);
    ASSERT_EQ(ids, std::vector<qel::uuid_t>{fake.text()});

    fake.hello("two", {{"v", "2"}, {"w", "3"}});  // second enter for a known identifier
    const auto t0 = std::chrono::steady_clock::now();
    while (p.peer_info(fake.text()).nick != "two" && since(t0) < 3000ms) {
        p.poll(50ms);
    }
    const peer_info_t now = p.peer_info(fake.text());
    EXPECT_EQ(now.nick, "two");
    EXPECT_EQ(now.headers, (headerset_t{{"v", "2"}, {"w", "3"}}));
    EXPECT_EQ(p.peers().size(), 1U);
    EXPECT_TRUE(p.nickmatch("one").empty());

    fake.beacon(0);  // leaving
    EXPECT_TRUE(p.poll(3000ms));
    EXPECT_FALSE(p.isknown(fake.text()));
    EXPECT_TRUE(p.peers().empty());
}

// Other peers' events end each pass of the wait early; the wait still keeps to the one
// deadline it was given instead of starting its time-out again after every event.
TEST(Peer, WaitforKeepsItsDeadlineWhileOtherPeersChatter)
{
    REQUIRE_PRIVATE_NETNS();
    Peer p("p", {});
    FakePeer fake;
    fake.beacon(fake.port);
    auto hello = fake.expect(qel::zre::msgid_e::hello);
    ASSERT_TRUE(hello);
    fake.connect(hello->endpoint);
    fake.hello("chatter-0");
    ASSERT_EQ(p.waitfor("chatter-0", 3000ms).size(), 1U);

    constexpr auto timeout = 1000ms;
    std::atomic<int> said{0};
    const auto t0 = std::chrono::steady_clock::now();
    // A new name every 100 ms until shortly before the deadline.
    std::thread chatter([&] {
        while (since(t0) < timeout - 150ms) {
            std::this_thread::sleep_for(100ms);
            fake.hello("chatter-" + std::to_string(++said));
        }
    });
    const auto found = p.waitfor("absent", timeout);
    const auto took = since(t0);
    chatter.join();
    EXPECT_TRUE(found.empty());
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + 400ms);
    // The chatter did reach the waiting peer: its latest name is in the table.
    ASSERT_GE(said.load(), 5);
    EXPECT_EQ(p.peer_info(fake.text()).nick.rfind("chatter-", 0), 0U);
    EXPECT_NE(p.peer_info(fake.text()).nick, "chatter-0");
}

TEST(Peer, DestroyedPeerLeavesTheOthersAtOnce)
{
    REQUIRE_PRIVATE_NETNS();
    Peer stay("stay", {});
    for (int round = 0; round < 3; ++round) {
        auto go = std::make_unique<Peer>("go", headerset_t{{"round", std::to_string(round)}});
        const auto ids = stay.waitfor("go", 5000ms);
        ASSERT_EQ(ids.size(), 1U) << round;
        EXPECT_EQ(stay.peer_info(ids[0]).headers.at("round"), std::to_string(round));
        go.reset();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(stay.poll(2000ms));
        EXPECT_LT(since(t0), 1000ms);
        EXPECT_FALSE(stay.isknown(ids[0]));
    }
}

TEST(Peer, WaitforReturnsAtOnceWhenTheNameIsKnown)
{
    REQUIRE_PRIVATE_NETNS();
    Peer a("a", {});
    Peer b("b", {});
    ASSERT_EQ(a.waitfor("b", 5000ms).size(), 1U);
    const auto t0 = std::chrono::steady_clock::now();
    // The deprecated form of older callers: milliseconds, negative without limit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(a.waitfor("b", -1).size(), 1U);
    EXPECT_EQ(a.waitfor("b", qel::Peer::timeout_t{0}).size(), 1U);
#pragma GCC diagnostic pop
    EXPECT_EQ(a.waitfor("b", qel::no_limit).size(), 1U);
    EXPECT_LT(since(t0), 50ms);
}

TEST(Peer, ConstructionFailureThrowsItsText)
{
    REQUIRE_PRIVATE_NETNS();
    try {
        Peer p("bad", {{std::string(256, 'k'), "v"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to start zyre");
    }
}

TEST(PeerDeathTest, UnboundedWaitforEndsSoonAfterInterruption)
{
    REQUIRE_PRIVATE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qel::catch_signals();
            Peer p("waiting", {});
            std::thread([] {
                std::this_thread::sleep_for(300ms);
                ::kill(::getpid(), SIGINT);
            }).detach();
            const auto t0 = std::chrono::steady_clock::now();
            const auto got = p.waitfor("never", qel::no_limit);
            const auto waited = since(t0);
            std::_Exit(got.empty() && qel::interrupted() && waited >= 300ms &&
                               waited < 800ms
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Peer, ProcessesOfOneHostFindEachOtherOverLoopback)
{
    REQUIRE_PRIVATE_NETNS();
    qel_test::Child one({QEL_TOOL_DIR "/tool_zre_peer", "one", "k=1"});
    qel_test::Child two({QEL_TOOL_DIR "/tool_zre_peer", "two"});
    Peer here("here", {{"h", "x"}});
    std::string line;
    ASSERT_TRUE(one.wait_line("PEERS 2", 5000ms, &line));
    EXPECT_NE(line.find("here{h=x}"), std::string::npos) << line;
    EXPECT_NE(line.find("two{}"), std::string::npos) << line;
    ASSERT_TRUE(two.wait_line("PEERS 2", 5000ms, &line));
    EXPECT_NE(line.find("one{k=1}"), std::string::npos) << line;
    ASSERT_EQ(here.waitfor("one", 5000ms).size(), 1U);
    ASSERT_EQ(here.waitfor("two", 5000ms).size(), 1U);
    one.close_stdin();  // a clean end
    EXPECT_TRUE(one.wait_line("BYE", 3000ms));
    ASSERT_TRUE(two.wait_line("PEERS 1", 2000ms, &line));
    EXPECT_NE(line.find("here{h=x}"), std::string::npos) << line;
}

TEST(Peer, ThreeHostsOnABridgeFindEachOtherWithHeaders)
{
    REQUIRE_PRIVATE_NETNS();
    qel_test::Bridge bridge;
    ASSERT_TRUE(bridge.ok());
    std::vector<std::unique_ptr<qel_test::Child>> hosts;
    for (int i = 1; i <= 3; ++i) {
        hosts.push_back(bridge.host(i, {QEL_TOOL_DIR "/tool_zre_peer", "host" + std::to_string(i),
                                        "qel.host=" + std::to_string(i)}));
        // Checked again after each host, as adding one can fail even when the bridge itself came
        // up.
        ASSERT_TRUE(bridge.ok()) << i;
    }
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        std::string line;
        ASSERT_TRUE(hosts[i - 1]->wait_line("PEERS 2", 10000ms, &line));
        for (int j = 1; j <= 3; ++j) {
            const std::string entry =
                "host" + std::to_string(j) + "{qel.host=" + std::to_string(j) + "}";
            // Checks both presence and absence: host 2 must list host1 and host3 but not itself.
            EXPECT_EQ(line.find(entry) != std::string::npos, i != j) << line;
        }
    }
    hosts[0]->signal(SIGTERM);  // a clean stop on one host is seen by the others
    for (int i = 2; i <= 3; ++i) {
        ASSERT_TRUE(hosts[i - 1]->wait_line("PEERS 1", 3000ms)) << i;
    }
}

TEST(Peer, UnpolledPeerUnderChurnHoldsOnlyWhatIsStillPresent)
{
    REQUIRE_PRIVATE_NETNS();
    Peer p("p", {});
    // The peer's own endpoint is not exposed: learn it from its HELLO to a beacon.
    FakePeer probe;
    probe.beacon(probe.port);
    auto hello = probe.expect(qel::zre::msgid_e::hello);
    ASSERT_TRUE(hello);
    zmq::context_t ctx(1);
    std::vector<std::unique_ptr<zmq::socket_t>> peers;  // open to the end: no disconnects
    std::set<std::string> stayed;
    for (int round = 0; round < 400; ++round) {
        const auto id = qel::zre::random_uuid();
        auto d = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer);
        d->set(zmq::sockopt::linger, 0);
        d->set(zmq::sockopt::routing_id,
               std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(id.data()), 16));
        d->connect(hello->endpoint);
        qel::zre::Message m;
        m.id = qel::zre::msgid_e::hello;
        m.sequence = 1;
        m.endpoint = "tcp://127.0.0.1:" + std::to_string(20000 + round);
        m.name = "churn";
        m.headers["payload"] = std::string(1000, 'x');
        d->send(zmq::buffer(qel::zre::encode(m)), zmq::send_flags::none);
        if (round % 100 == 0) {
            stayed.insert(qel::zre::uuid_text(id));
        } else {
            qel::zre::Message bye;
            bye.id = qel::zre::msgid_e::goodbye;
            bye.sequence = 2;
            d->send(zmq::buffer(qel::zre::encode(bye)), zmq::send_flags::none);
        }
        peers.push_back(std::move(d));
    }
    std::this_thread::sleep_for(1500ms);  // the agent has seen it (most, on a busy machine)
    int changes = 0;
    while (p.poll(300ms)) {
        ++changes;
    }
    // One ENTER per peer still present; of the others at most what came in late. Without
    // coalescing 400 ENTERs and 396 EXITs would be waiting.
    EXPECT_GE(changes, 4);
    EXPECT_LE(changes, 4 + 20);
    std::set<std::string> known;
    for (const auto& [uuid, info] : p.peers()) {
        known.insert(uuid);
        EXPECT_EQ(info.headers.at("payload").size(), 1000U);
    }
    EXPECT_EQ(known, stayed);
}
