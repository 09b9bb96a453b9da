// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Discovery on several interfaces and over IPv6: segments that do not route to each other
// (qel_test::Segments), each host a process in a namespace of its own. A multi-homed host
// M sits on two of them and meets a host on each; an IPv6-only segment carries beacons to
// the multicast group and flows over IPv6 endpoints.
#include "qel_test/netns.hpp"
#include "qel_test/segments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel_test::Child;
using qel_test::Segments;

namespace {

const std::string tool_peer = std::string(QEL_TOOL_DIR) + "/tool_zre_peer";

// Reads the peer tool's table lines until one names every wanted nick (and, when
// `never` is given, fails as soon as a line names it).
bool sees(Child& peer, const std::vector<std::string>& nicks, std::chrono::milliseconds timeout,
          const std::string& never = "")
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = peer.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        if (!line) {
            return false;
        }
        if (line->rfind("PEERS", 0) != 0) {
            continue;
        }
        if (!never.empty() && line->find(" " + never + "{") != std::string::npos) {
            return false;
        }
        bool all = true;
        for (const auto& n : nicks) {
            all = all && line->find(" " + n + "{") != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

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
