// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Discovery on several interfaces and over IPv6: segments that do not route to each other
// (qel_test::Segments), each host a process in a namespace of its own. A multi-homed host
// M sits on two of them and meets a host on each; an IPv6-only segment carries beacons to
// the multicast group and flows over IPv6 endpoints.
#include "qel_test/netns.hpp"
#include "qel_test/peer_lines.hpp"
#include "qel_test/segments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel_test::Child;
using qel_test::sees;
using qel_test::Segments;

namespace {

const std::string tool_peer = std::string(QEL_TOOL_DIR) + "/tool_zre_peer";

bool exits_ok(Child& c, std::chrono::milliseconds timeout)
{
    const auto st = c.wait_exit(timeout);
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

#define REQUIRE_SEGMENTS(s)                                                             \
    REQUIRE_PRIVATE_NETNS();                                                            \
    if (!qel_test::netns_created()) GTEST_SKIP() << "needs a namespace of its own";     \
    ASSERT_TRUE((s).ok()) << "cannot set up the bridges"

}  // namespace

// M is on segments 1 and 2, A on 1 only, B on 2 only; nothing routes between 1 and 2.
TEST(ZreInterfaces, MultiHomedHostMeetsAHostOnEachSegmentAndTakesAFlowFromEach)
{
    Segments net(2, "qmi");
    REQUIRE_SEGMENTS(net);
    auto m = net.host({{1, "10.71.0.1/24"}, {2, "10.72.0.1/24"}}, {tool_peer, "hostM"});
    auto a = net.host({{1, "10.71.0.2/24"}}, {tool_peer, "hostA"});
    auto b = net.host({{2, "10.72.0.2/24"}}, {tool_peer, "hostB"});
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(sees(*m, {"hostA", "hostB"}, 10s)) << "M must meet a host on each segment";
    EXPECT_TRUE(sees(*a, {"hostM"}, 10s, "hostB")) << "A meets M, never B";
    EXPECT_TRUE(sees(*b, {"hostM"}, 10s, "hostA")) << "B meets M, never A";

    // A flow from each side into a taker on M: each giver connects to the address of
    // M's port on its own segment.
    for (const auto& [side, from] : std::vector<std::pair<std::string, Child*>>{{"1", a.get()}, {"2", b.get()}}) {
        SCOPED_TRACE("giver on segment " + side);
        auto sink = Segments::join(*m, {QEL_APP, "recv", "--name", "sink" + side});
        auto src = Segments::join(*from, {QEL_APP, "send", "sink" + side, "--count", "100", "--size", "64"});
        ASSERT_TRUE(sink->wait_line("received 100 messages", 20s));
        EXPECT_TRUE(exits_ok(*src, 10s));
        EXPECT_TRUE(exits_ok(*sink, 10s));
    }
}

// ZSYS_INTERFACE names one interface of M (as Zyre takes it) or a list of them.
TEST(ZreInterfaces, SettingNamesTheInterfacesUsed)
{
    Segments net(2, "qmn");
    REQUIRE_SEGMENTS(net);
    auto a = net.host({{1, "10.73.0.2/24"}}, {tool_peer, "hostA"});
    auto b = net.host({{2, "10.74.0.2/24"}}, {tool_peer, "hostB"});
    ASSERT_TRUE(net.ok());
    struct Case {
        std::string setting;
        bool meets_a;
        bool meets_b;
    };
    const std::vector<Case> cases = {
        {"eth1", false, true}, {"eth0", true, false}, {"eth0,eth1", true, true},
        {"*", true, true},     {"ADDR2", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string nick = "m" + std::to_string(++n);
        const std::string addr2 = "10.74.0." + std::to_string(10 + n);
        // ADDR2 stands for M's address on segment 2.
        const std::string setting = c.setting == "ADDR2" ? addr2 : c.setting;
        SCOPED_TRACE("ZSYS_INTERFACE=" + setting);
        auto m = net.host({{1, "10.73.0." + std::to_string(10 + n) + "/24"}, {2, addr2 + "/24"}},
                          {tool_peer, nick}, {"ZSYS_INTERFACE=" + setting});
        ASSERT_TRUE(net.ok());
        std::vector<std::string> want;
        if (c.meets_a) want.push_back("hostA");
        if (c.meets_b) want.push_back("hostB");
        EXPECT_TRUE(sees(*m, want, 10s, c.meets_a ? (c.meets_b ? "" : "hostB") : "hostA"));
        // A segment it does not use never hears of it.
        if (!c.meets_a) EXPECT_FALSE(sees(*a, {nick}, 2s));
        if (!c.meets_b) EXPECT_FALSE(sees(*b, {nick}, 2s));
    }
}

// An IPv6-only segment (unique-local addresses, no duplicate-address detection): with
// CZMQ's ZSYS_IPV6=1 beacons go to ff02::1 and endpoints are IPv6, and a flow runs.
TEST(ZreIpv6, NodesOnAnIpv6OnlySegmentMeetAndRunAFlow)
{
    Segments net(1, "qv6");
    REQUIRE_SEGMENTS(net);
    const std::vector<std::string> v6{"ZSYS_IPV6=1"};
    auto a = net.host({{1, "fd73::2/64"}}, {tool_peer, "hostA"}, v6);
    auto b = net.host({{1, "fd73::3/64"}}, {tool_peer, "hostB"}, v6);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(sees(*a, {"hostB"}, 10s));
    EXPECT_TRUE(sees(*b, {"hostA"}, 10s));
    auto sink = Segments::join(*a, {QEL_APP, "recv", "--name", "sink6"}, v6);
    // The taker's port is advertised at its IPv6 address.
    std::string line;
    ASSERT_TRUE(sees(*b, {"sink6"}, 10s, "", &line));
    EXPECT_NE(line.find("address=tcp://[fd73::2]:"), std::string::npos) << line;
    auto src = Segments::join(*b, {QEL_APP, "send", "sink6", "--count", "100", "--size", "64"}, v6);
    ASSERT_TRUE(sink->wait_line("received 100 messages", 20s));
    EXPECT_TRUE(exits_ok(*src, 10s));
    EXPECT_TRUE(exits_ok(*sink, 10s));
}

// With only link-local addresses, endpoints carry a zone here and none on the wire (as
// Zyre's HELLO has it): each side adds the interface the peer is on.
TEST(ZreIpv6, NodesWithLinkLocalAddressesOnlyMeetAndRunAFlow)
{
    Segments net(1, "qvl");
    REQUIRE_SEGMENTS(net);
    const std::vector<std::string> v6{"ZSYS_IPV6=1"};
    auto a = net.host({{1, ""}}, {tool_peer, "hostA"}, v6);
    auto b = net.host({{1, ""}}, {tool_peer, "hostB"}, v6);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(sees(*a, {"hostB"}, 10s));
    EXPECT_TRUE(sees(*b, {"hostA"}, 10s));
    auto sink = Segments::join(*a, {QEL_APP, "recv", "--name", "sinkll"}, v6);
    std::string line;
    ASSERT_TRUE(sees(*b, {"sinkll"}, 10s, "", &line));
    EXPECT_NE(line.find("address=tcp://[fe80::"), std::string::npos) << line;
    EXPECT_EQ(line.find('%'), std::string::npos) << "no zone of another host: " << line;
    auto src = Segments::join(*b, {QEL_APP, "send", "sinkll", "--count", "100", "--size", "64"}, v6);
    ASSERT_TRUE(sink->wait_line("received 100 messages", 20s));
    EXPECT_TRUE(exits_ok(*src, 10s));
    EXPECT_TRUE(exits_ok(*sink, 10s));
}

// CZMQ's zbeacon in IPv6 mode, an independent peer: it hears qel's beacons (same group,
// port and form), and qel hears its beacons and connects to the mailbox they name, saying
// HELLO with an endpoint that has no zone (as Zyre's has none).
TEST(ZreIpv6, CzmqBeaconAndQelHearEachOtherOnIpv6)
{
    Segments net(1, "qvz");
    REQUIRE_SEGMENTS(net);
    const std::vector<std::string> v6{"ZSYS_IPV6=1"};
    auto czmq = net.host({{1, "fd74::2/64"}}, {std::string(QEL_TOOL_DIR) + "/tool_czmq_beacon"}, v6);
    ASSERT_TRUE(net.ok());
    std::string line;
    ASSERT_TRUE(czmq->wait_line("HOST ", 10s, &line));
    if (line == "HOST ") GTEST_SKIP() << "CZMQ's zbeacon found no IPv6 interface here";
    auto a = net.host({{1, "fd74::3/64"}}, {tool_peer, "hostA"}, v6);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(czmq->wait_line("BEACON ", 10s, &line)) << "CZMQ never heard qel's beacon";
    EXPECT_NE(line.find(" 49152 "), std::string::npos) << line;
    ASSERT_TRUE(czmq->wait_line("HELLO ", 10s, &line)) << "qel never heard CZMQ's beacon";
    EXPECT_NE(line.find(" tcp://["), std::string::npos) << line;
    EXPECT_EQ(line.find('%'), std::string::npos) << "HELLO carries no zone: " << line;
}

// IPv4 multicast beacons (CZMQ's ZSYS_IPV4_MCAST_ADDRESS) where the segment drops
// broadcasts: with the group nodes meet, without it they do not.
TEST(ZreInterfaces, MulticastBeaconsMeetWhereBroadcastIsFiltered)
{
    Segments net(1, "qmc");
    REQUIRE_SEGMENTS(net);
    if (!qel_test::sh("command -v nft >/dev/null")) GTEST_SKIP() << "needs nftables (nft)";
    ASSERT_TRUE(qel_test::sh("nft add table bridge qelbcast && nft add chain bridge qelbcast relay "
                             "'{ type filter hook forward priority 0; }' && nft add rule bridge "
                             "qelbcast relay ip daddr 10.75.0.255 drop"))
        << "cannot filter broadcasts on the bridge";
    struct Drop {
        ~Drop() { qel_test::sh("nft delete table bridge qelbcast"); }
    } drop;
    const std::vector<std::string> mc{"ZSYS_IPV4_MCAST_ADDRESS=239.192.0.7"};
    {
        auto a = net.host({{1, "10.75.0.2/24"}}, {tool_peer, "bcastA"});
        auto b = net.host({{1, "10.75.0.3/24"}}, {tool_peer, "bcastB"});
        ASSERT_TRUE(net.ok());
        EXPECT_FALSE(sees(*a, {"bcastB"}, 2500ms)) << "the filter lets broadcasts through";
    }
    auto a = net.host({{1, "10.75.0.4/24"}}, {tool_peer, "mcastA"}, mc);
    auto b = net.host({{1, "10.75.0.5/24"}}, {tool_peer, "mcastB"}, mc);
    ASSERT_TRUE(net.ok());
    EXPECT_TRUE(sees(*a, {"mcastB"}, 10s));
    EXPECT_TRUE(sees(*b, {"mcastA"}, 10s));
}
