// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Gossip across subnets: this test's namespace routes between two bridges, 10.61.0.0/24
// and 10.62.0.0/24 (qel_test::Subnets), so broadcasts stay on their side; every host is a process in a
// namespace of its own on one of them. The hub is `qel gossip`, nodes are the qel
// program and the table-printing peer tool, all started with QEL_GOSSIP_CONNECT.
#include "qel_test/netns.hpp"
#include "qel_test/peer_lines.hpp"
#include "qel_test/subnets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>


const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel_test::Child;
using qel_test::sees;
using qel_test::sh;


namespace {

const std::string hub_ep = "tcp://10.61.0.2:5670";
const std::string tool_peer = std::string(QEL_TOOL_DIR) + "/tool_zre_peer";

struct Subnets : qel_test::Subnets {
    Subnets() : qel_test::Subnets(2) {}
    // Nodes get the hub in QEL_GOSSIP_CONNECT unless `gossip` is false.
    std::unique_ptr<Child> host(int net, int n, const std::vector<std::string>& argv, bool gossip = true)
    {
        return qel_test::Subnets::host(net, n, argv,
                                       gossip ? std::vector<std::string>{"QEL_GOSSIP_CONNECT=" + hub_ep}
                                              : std::vector<std::string>{});
    }
};


// Reads the peer tool's table lines until one no longer names `nick`.
bool loses(Child& peer, const std::string& nick, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = peer.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        if (!line) {
            return false;
        }
        if (line->rfind("PEERS", 0) == 0 && line->find(" " + nick + "{") == std::string::npos) {
            return true;
        }
    }
    return false;
}

// Drops, in this (router) namespace, everything forwarded between two hosts while it
// lives; their traffic with the hub still passes.
class Partition {
  public:
    Partition(const std::string& a, const std::string& b)
    {
        m_ok = sh("nft add table inet qelpart") &&
               sh("nft add chain inet qelpart relay '{ type filter hook forward priority 0; }'") &&
               sh("nft add rule inet qelpart relay ip saddr " + a + " ip daddr " + b + " drop") &&
               sh("nft add rule inet qelpart relay ip saddr " + b + " ip daddr " + a + " drop");
    }
    ~Partition() { heal(); }
    Partition(const Partition&) = delete;
    Partition& operator=(const Partition&) = delete;
    bool ok() const { return m_ok; }
    void heal()
    {
        if (m_ok) {
            sh("nft delete table inet qelpart");
            m_ok = false;
        }
    }

  private:
    bool m_ok{false};
};

#define REQUIRE_SUBNETS(s)                                                              \
    REQUIRE_PRIVATE_NETNS();                                                            \
    if (!qel_test::netns_created()) GTEST_SKIP() << "needs a namespace of its own";     \
    ASSERT_TRUE((s).ok()) << "cannot set up the routed subnets"

}  // namespace

TEST(GossipSubnets, NodesOnTwoSubnetsMeetThroughAHubAndRunAFlow)
{
    Subnets net;
    REQUIRE_SUBNETS(net);
    auto hub = net.host(1, 2, {QEL_APP, "gossip", hub_ep}, false);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("hub " + hub_ep, 10s));
    // Without gossip the two sides never meet: broadcasts do not cross the router.
    {
        auto a = net.host(1, 10, {tool_peer, "plainA"}, false);
        auto b = net.host(2, 10, {tool_peer, "plainB"}, false);
        ASSERT_TRUE(net.ok());
        EXPECT_FALSE(sees(*a, {"plainB"}, 2500ms));
    }
    auto a = net.host(1, 3, {tool_peer, "nodeA", "side=a"});
    auto b = net.host(2, 3, {tool_peer, "nodeB", "side=b"});
    ASSERT_TRUE(net.ok());
    std::string line;
    ASSERT_TRUE(sees(*a, {"nodeB"}, 10s, "", &line));
    EXPECT_NE(line.find("nodeB{side=b}"), std::string::npos) << line;
    ASSERT_TRUE(sees(*b, {"nodeA"}, 10s, "", &line));
    EXPECT_NE(line.find("nodeA{side=a}"), std::string::npos) << line;
    // qel peers honours the same variables. Live, it reports nodeA as it enters: the wait
    // is the test's, as for the nodes above. A snapshot (--once, tested with the app)
    // listens for a fixed time, and a newcomer across the router may need longer than that
    // on a loaded machine to hear of nodeA from the hub and greet it.
    auto peers = net.host(2, 4, {QEL_APP, "peers"});
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(peers->wait_line("+ nodeA", 10s));
    // A flow across the router: the giver finds the taker by name through the hub.
    auto sink = net.host(1, 5, {QEL_APP, "recv", "--name", "sink"});
    auto src = net.host(2, 5, {QEL_APP, "send", "sink", "--count", "200", "--size", "64"});
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(sink->wait_line("received 200 messages", 20s));
    const auto st = src->wait_exit(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST(GossipSubnets, KilledNodeNeverEntersAtANewcomer)
{
    Subnets net;
    REQUIRE_SUBNETS(net);
    auto hub = net.host(1, 2, {QEL_APP, "gossip", hub_ep}, false);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("hub " + hub_ep, 10s));
    auto live = net.host(2, 3, {tool_peer, "live"});
    ASSERT_TRUE(net.ok());
    std::string join_live, join_ghost;
    ASSERT_TRUE(hub->wait_line("join ", 10s, &join_live));
    auto ghost = net.host(2, 4, {tool_peer, "ghost"});
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("join ", 10s, &join_ghost));
    ASSERT_TRUE(sees(*live, {"ghost"}, 10s));
    const std::string ghost_uuid = join_ghost.substr(5, 32);
    ghost->signal(SIGKILL);
    ghost->wait_exit(5s);
    // Straight after the kill the hub still holds the ghost's tuple, so the newcomer
    // hears of it, connects, and gets no HELLO: no ENTER.
    auto newbie = net.host(1, 5, {tool_peer, "newbie"});
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(sees(*newbie, {"live"}, 10s, "ghost"));
    EXPECT_FALSE(sees(*newbie, {"ghost"}, 2s, "")) << "the dead node must not enter";
    // And the hub withdraws it once its publisher's connection is gone for the grace time.
    ASSERT_TRUE(hub->wait_line("leave " + ghost_uuid + " gone", 12s));
}

TEST(GossipSubnets, RestartedHubIsRepopulatedAndServesNewcomers)
{
    Subnets net;
    REQUIRE_SUBNETS(net);
    // The hub's host keeps its namespace (and its address) across the restart.
    auto hub = net.host(1, 2, {"/bin/sh", "-c",
                               "\"$0\" gossip \"$1\" & P=$!; read x; kill -KILL $P; wait $P; "
                               "exec \"$0\" gossip \"$1\"",
                               QEL_APP, hub_ep},
                        false);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("hub " + hub_ep, 10s));
    auto a = net.host(1, 3, {tool_peer, "nodeA"});
    auto b = net.host(2, 3, {tool_peer, "nodeB"});
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(sees(*a, {"nodeB"}, 10s));
    hub->write_line("restart");
    ASSERT_TRUE(hub->wait_line("hub " + hub_ep, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    std::string l1, l2;
    ASSERT_TRUE(hub->wait_line("join ", 5s, &l1));
    ASSERT_TRUE(hub->wait_line("join ", 5s, &l2));
    EXPECT_NE(l1, l2);
    RecordProperty("repopulated_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count()));
    auto c = net.host(2, 4, {tool_peer, "nodeC"});
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(sees(*c, {"nodeA", "nodeB"}, 10s));
}

TEST(GossipSubnets, NodesThatExpiredEachOtherInAPartitionMeetAgainAfterTheHeal)
{
    Subnets net;
    REQUIRE_SUBNETS(net);
    if (!sh("command -v nft >/dev/null")) GTEST_SKIP() << "needs nftables (nft)";
    auto hub = net.host(1, 2, {QEL_APP, "gossip", hub_ep}, false);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("hub " + hub_ep, 10s));
    // Short timers, so the partition expires the peers in about a second and a half.
    const std::vector<std::string> env{"QEL_GOSSIP_CONNECT=" + hub_ep, "QEL_ZRE_INTERVAL=250",
                                       "QEL_ZRE_EVASIVE=500", "QEL_ZRE_EXPIRED=1500"};
    auto a = net.qel_test::Subnets::host(1, 3, {tool_peer, "nodeA"}, env);
    auto b = net.qel_test::Subnets::host(2, 3, {tool_peer, "nodeB"}, env);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(sees(*a, {"nodeB"}, 10s));
    ASSERT_TRUE(sees(*b, {"nodeA"}, 10s));
    Partition cut(qel_test::Subnets::address(1, 3), qel_test::Subnets::address(2, 3));
    ASSERT_TRUE(cut.ok()) << "cannot install the nftables rules";
    ASSERT_TRUE(loses(*a, "nodeB", 10s)) << "the partition must expire nodeB at nodeA";
    ASSERT_TRUE(loses(*b, "nodeA", 10s));
    // The hub still holds both tuples and sends neither again: only the nodes' own
    // offers of what they learned can bring them back together.
    std::this_thread::sleep_for(1s);
    cut.heal();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(sees(*a, {"nodeB"}, 5s)) << "nodeA never met nodeB again after the heal";
    EXPECT_TRUE(sees(*b, {"nodeA"}, 5s)) << "nodeB never met nodeA again after the heal";
    RecordProperty("healed_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count()));
}

namespace {

// Starts argv in the network namespace of `holder` (a process that only keeps it).
std::unique_ptr<Child> in_ns_of(const Child& holder, const std::vector<std::string>& argv)
{
    std::vector<std::string> cmd{"/usr/bin/nsenter", "-t", std::to_string(holder.pid()), "-n", "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return std::make_unique<Child>(cmd);
}

}  // namespace

// Two hubs, one per subnet, every node told of both. A hub killed (SIGKILL) costs nobody a
// peer, a newcomer meets everyone through the other, and a hub that comes back is
// repopulated and used again: with the other killed too, a newcomer still meets everyone.
// That last newcomer knows the hubs by one name that stands for both addresses, the dead
// hub's first, so it meets anyone only if the name counts as two hubs.
TEST(GossipSubnets, NodesStayMetWhenOneOfTwoHubsDiesAndUseItAgainWhenItReturns)
{
    Subnets net;
    REQUIRE_SUBNETS(net);
    const std::string hub1_ep = "tcp://10.61.0.2:5670";
    const std::string hub2_ep = "tcp://10.62.0.2:5670";
    const std::vector<std::string> both{"QEL_GOSSIP_CONNECT=" + hub1_ep + "," + hub2_ep};
    // The hubs' namespaces outlive the hubs, so they come back at the same address.
    auto holder1 = net.host(1, 2, {"/bin/cat"}, false);
    auto holder2 = net.host(2, 2, {"/bin/cat"}, false);
    ASSERT_TRUE(net.ok());
    auto hub1 = in_ns_of(*holder1, {QEL_APP, "gossip", hub1_ep});
    auto hub2 = in_ns_of(*holder2, {QEL_APP, "gossip", hub2_ep});
    ASSERT_TRUE(hub1->wait_line("hub " + hub1_ep, 10s));
    ASSERT_TRUE(hub2->wait_line("hub " + hub2_ep, 10s));
    auto a = net.qel_test::Subnets::host(1, 3, {tool_peer, "nodeA"}, both);
    auto b = net.qel_test::Subnets::host(2, 3, {tool_peer, "nodeB"}, both);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(sees(*a, {"nodeB"}, 10s));
    ASSERT_TRUE(sees(*b, {"nodeA"}, 10s));

    hub1->signal(SIGKILL);
    ASSERT_TRUE(hub1->wait_exit(5s));
    EXPECT_FALSE(loses(*a, "nodeB", 3s)) << "a dead hub must cost nobody a peer";
    auto c = net.qel_test::Subnets::host(1, 4, {tool_peer, "nodeC"}, both);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(sees(*c, {"nodeA", "nodeB"}, 10s)) << "a newcomer meets everyone through the other hub";

    hub1 = in_ns_of(*holder1, {QEL_APP, "gossip", hub1_ep});
    ASSERT_TRUE(hub1->wait_line("hub " + hub1_ep, 10s));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hub1->wait_line("join ", 10s)) << "the returned hub is told of every node";
    }
    hub2->signal(SIGKILL);
    ASSERT_TRUE(hub2->wait_exit(5s));

    char hosts[] = "/tmp/qel-hubs-XXXXXX";
    const int fd = ::mkstemp(hosts);
    ASSERT_GE(fd, 0);
    const std::string text = "10.62.0.2 hubs\n10.61.0.2 hubs\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // Its own mount namespace, where /etc/hosts names both hubs "hubs".
    auto d = net.qel_test::Subnets::host(
        2, 4,
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         std::string("mount --bind ") + hosts + " /etc/hosts && exec \"$0\" nodeD", tool_peer},
        {"QEL_GOSSIP_CONNECT=tcp://hubs:5670"});
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(sees(*d, {"nodeA", "nodeB", "nodeC"}, 10s))
        << "a newcomer meets everyone through the hub that came back, found by a name of two";
    ::unlink(hosts);
}

// Secure gossip, as Zyre's secure nodes speak it, across the router: the hub is a CURVE
// server admitting by its allow list, nodes publish "ENDPOINT|PUBLICKEY" and take each
// tuple's key as the peer's mailbox key. A plain node and a secure node whose key the hub
// does not allow are never admitted, so never listed; a flow runs between the secure ones.
TEST(GossipSubnets, SecureNodesMeetThroughASecureHubAndOutsidersNever)
{
    Subnets net;
    REQUIRE_SUBNETS(net);
    char dir_template[] = "/tmp/qel-secure-gossip-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string allow = dir + "/allow";
    ASSERT_TRUE(sh("mkdir " + allow));
    for (const char* who : {"hub", "a", "b", "stranger"}) {
        ASSERT_TRUE(sh(std::string(QEL_APP) + " keygen " + dir + "/" + who + " >/dev/null"));
    }
    for (const char* who : {"hub", "a", "b"}) {
        ASSERT_TRUE(sh("cp " + dir + "/" + who + " " + allow + "/"));
    }
    const auto secure = [&](const std::string& who, bool gossip = true) {
        std::vector<std::string> env{"QEL_CURVE_CERT=" + dir + "/" + who, "QEL_CURVE_ALLOW=" + allow};
        if (gossip) {
            env.push_back("QEL_GOSSIP_CONNECT=" + hub_ep);
            env.push_back("QEL_GOSSIP_SERVERKEY=" + dir + "/hub");
        }
        return env;
    };
    auto hub = net.qel_test::Subnets::host(1, 2, {QEL_APP, "gossip", hub_ep}, secure("hub", false));
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("hub " + hub_ep, 10s));
    auto a = net.qel_test::Subnets::host(1, 3, {tool_peer, "nodeA"}, secure("a"));
    auto b = net.qel_test::Subnets::host(2, 3, {tool_peer, "nodeB"}, secure("b"));
    auto plain = net.host(2, 4, {tool_peer, "plain"});
    auto stranger = net.qel_test::Subnets::host(2, 5, {tool_peer, "stranger"}, secure("stranger"));
    ASSERT_TRUE(net.ok());
    std::string line;
    ASSERT_TRUE(sees(*a, {"nodeB"}, 10s, "plain", &line));
    EXPECT_NE(line.find("X-PUBLICKEY="), std::string::npos) << line;
    ASSERT_TRUE(sees(*b, {"nodeA"}, 10s, "plain"));
    // The hub's tuples carry the keys.
    std::string join;
    ASSERT_TRUE(hub->wait_line("join ", 5s, &join));
    EXPECT_NE(join.find('|'), std::string::npos) << join;
    // Outsiders hear of nobody and nobody hears of them.
    EXPECT_FALSE(sees(*plain, {"nodeA"}, 2s));
    EXPECT_FALSE(sees(*stranger, {"nodeA"}, 1s));
    EXPECT_FALSE(sees(*a, {"stranger"}, 1s));
    EXPECT_FALSE(sees(*a, {"plain"}, 1s));
    // A secure flow across the router, found by name through the hub.
    auto sink = net.qel_test::Subnets::host(1, 6, {QEL_APP, "recv", "--name", "sink"}, secure("a"));
    auto src = net.qel_test::Subnets::host(2, 6, {QEL_APP, "send", "sink", "--count", "100", "--size", "64"},
                                           secure("b"));
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(sink->wait_line("received 100 messages", 20s));
    const auto st = src->wait_exit(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    sh("rm -rf " + dir);
}

namespace {

// Keys for a secure gossip test: a hub, nodes a and b, a stranger; the allow list holds all
// but the stranger.
struct Keys {
    std::string dir;
    std::string allow;
    Keys()
    {
        char t[] = "/tmp/qel-gossip-keys-XXXXXX";
        if (::mkdtemp(t)) dir = t;
        allow = dir + "/allow";
        ok = !dir.empty() && sh("mkdir " + allow);
        for (const char* who : {"hub", "a", "b", "c", "stranger"}) {
            ok = ok && sh(std::string(QEL_APP) + " keygen " + dir + "/" + who + " >/dev/null");
        }
        for (const char* who : {"hub", "a", "b", "c"}) {
            ok = ok && sh("cp " + dir + "/" + who + " " + allow + "/");
        }
    }
    ~Keys()
    {
        if (!dir.empty()) sh("rm -rf " + dir);
    }
    // A qel node's secure settings, with the hub at `hub`.
    std::vector<std::string> node(const std::string& who, const std::string& hub) const
    {
        return {"QEL_CURVE_CERT=" + dir + "/" + who, "QEL_CURVE_ALLOW=" + allow,
                "QEL_GOSSIP_CONNECT=" + hub, "QEL_GOSSIP_SERVERKEY=" + dir + "/hub"};
    }
    // The public key of `who`, from its certificate.
    std::string key(const std::string& who) const
    {
        std::ifstream in(dir + "/" + who);
        std::string line;
        while (std::getline(in, line)) {
            const auto q = line.find("public-key = \"");
            if (q != std::string::npos) return line.substr(q + 14, 40);
        }
        return {};
    }
    bool ok{false};
};

// CZMQ's tool with the libczmq built with its draft API, or empty when there is none.
std::string czmq_draft_env()
{
    const std::string lib = QEL_CZMQ_DRAFT_LIB;
    if (lib.empty() || ::access((lib + "/libczmq.so.4").c_str(), R_OK) != 0) return {};
    return "LD_LIBRARY_PATH=" + lib;
}

// Under AddressSanitizer: the draft CZMQ's zsys_init copies a string onto itself
// (zsys_set_thread_name_prefix_str), which the string checks stop; not ours to mend.
const std::string czmq_draft_asan = "ASAN_OPTIONS=replace_str=0:detect_leaks=0";

#define REQUIRE_CZMQ_DRAFT(env)                                                                 \
    if ((env).empty())                                                                          \
    GTEST_SKIP() << "needs CZMQ built with its draft API (CURVE in zgossip; Debian's libczmq "  \
                    "has none): sh scripts/setup-czmq-draft.sh build/_deps/czmq-draft"

const std::string czmq_tool = std::string(QEL_TOOL_DIR) + "/tool_czmq_gossip";

}  // namespace

// CZMQ's zgossip as a CURVE hub (as Zyre's secure nodes use it, zyre_gossip_connect_curve),
// admitting by its allow list, across the router: secure qel nodes meet through it; a plain
// node and a stranger are never admitted.
TEST(GossipSubnets, SecureNodesMeetThroughCzmqsCurveHub)
{
    const std::string lib = czmq_draft_env();
    REQUIRE_CZMQ_DRAFT(lib);
    Subnets net;
    REQUIRE_SUBNETS(net);
    Keys keys;
    ASSERT_TRUE(keys.ok);
    auto hub = net.qel_test::Subnets::host(1, 2, {czmq_tool, "hub", hub_ep},
                                           {lib, czmq_draft_asan, "CZMQ_GOSSIP_CERT=" + keys.dir + "/hub",
                                            "CZMQ_GOSSIP_ALLOW=" + keys.allow});
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("PORT 5670", 10s));
    auto a = net.qel_test::Subnets::host(1, 3, {tool_peer, "nodeA"}, keys.node("a", hub_ep));
    auto b = net.qel_test::Subnets::host(2, 3, {tool_peer, "nodeB"}, keys.node("b", hub_ep));
    auto plain = net.host(2, 4, {tool_peer, "plain"});
    auto stranger = net.qel_test::Subnets::host(2, 5, {tool_peer, "stranger"}, keys.node("stranger", hub_ep));
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(sees(*a, {"nodeB"}, 15s, "stranger"));
    ASSERT_TRUE(sees(*b, {"nodeA"}, 10s, "stranger"));
    EXPECT_FALSE(sees(*plain, {"nodeA"}, 2s));
    EXPECT_FALSE(sees(*stranger, {"nodeA"}, 1s));
    EXPECT_FALSE(sees(*a, {"plain"}, 1s));
}

// The other way: a qel hub in secure mode with CZMQ's CURVE gossip client. The allowed
// client is told of the qel nodes' tuples, "ENDPOINT|PUBLICKEY" as Zyre's secure nodes
// read them; a client whose key the hub does not allow hears nothing.
TEST(GossipSubnets, CzmqCurveClientJoinsOurSecureHub)
{
    const std::string lib = czmq_draft_env();
    REQUIRE_CZMQ_DRAFT(lib);
    Subnets net;
    REQUIRE_SUBNETS(net);
    Keys keys;
    ASSERT_TRUE(keys.ok);
    auto hub = net.qel_test::Subnets::host(1, 2, {QEL_APP, "gossip", hub_ep},
                                           {"QEL_CURVE_CERT=" + keys.dir + "/hub", "QEL_CURVE_ALLOW=" + keys.allow});
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("hub " + hub_ep, 10s));
    auto a = net.qel_test::Subnets::host(1, 3, {tool_peer, "nodeA"}, keys.node("a", hub_ep));
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(hub->wait_line("join ", 10s));
    const std::string server_key = "CZMQ_GOSSIP_SERVERKEY=" + keys.key("hub");
    auto client = net.qel_test::Subnets::host(2, 3, {czmq_tool, "client", hub_ep},
                                              {lib, czmq_draft_asan, "CZMQ_GOSSIP_CERT=" + keys.dir + "/c", server_key});
    auto outsider = net.qel_test::Subnets::host(2, 4, {czmq_tool, "client", hub_ep},
                                                {lib, czmq_draft_asan, "CZMQ_GOSSIP_CERT=" + keys.dir + "/stranger", server_key});
    ASSERT_TRUE(net.ok());
    std::string line;
    ASSERT_TRUE(client->wait_line("DELIVER ", 10s, &line)) << "the allowed CZMQ client heard nothing";
    EXPECT_NE(line.find("|" + keys.key("a")), std::string::npos) << line;
    EXPECT_FALSE(outsider->wait_line("DELIVER ", 2s)) << "a key the hub does not allow was admitted";
}
