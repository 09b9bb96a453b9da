// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The record store of the ZRE agent, walked on a fake clock: no sockets, no waiting.
#include "discovery/zre/table.hpp"

#include "core/bounds.hpp"
#include "qel_test/fake_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using qel::zre::leave_e;
using qel::zre::PeerTable;
using qel::zre::raw_uuid_t;
using qel::zre::Record;
using qel::zre::state_e;

namespace {

raw_uuid_t uuid_of(unsigned n)
{
    raw_uuid_t u{};
    u[0] = static_cast<std::uint8_t>(n >> 8);
    u[1] = static_cast<std::uint8_t>(n);
    u[15] = 0x42;
    return u;
}

std::string ep_of(unsigned n)
{
    return "tcp://10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) + ":49152";
}

// The owner of the links, as the table sees it: it notes what it is told.
struct Owner : qel::zre::TableOwner {
    struct Forgot {
        std::string id;
        leave_e why;
        bool exit_owed;
    };
    std::vector<Forgot> forgotten;
    std::vector<std::string> pinged;
    void forget(const Record& rec, leave_e why) override
    {
        forgotten.push_back({rec.id, why, rec.ready});
    }
    void ping(Record& rec) override { pinged.push_back(rec.id); }
};

struct Fixture {
    explicit Fixture(const qel::zre::Timers& timers = {5000ms, 30000ms})
        : table{qel::zre::Self{uuid_of(0xFFFF), "me", "tcp://10.9.9.9:49152"}, timers,
                clock, owner}
    {
    }
    qel_test::FakeClock clock;
    qel::time_point_t& now = clock.at;
    Owner owner;
    PeerTable table;

    Record& greeted(unsigned n, const std::string& name = "peer")
    {
        Record* rec = table.discovered(uuid_of(n), ep_of(n));
        EXPECT_NE(rec, nullptr);
        table.enter(*rec, name, ep_of(n), 0);
        return *rec;
    }
    // Advances the clock in reap ticks of one second.
    void run_for(std::chrono::milliseconds d)
    {
        for (auto end = now + d; now < end;) {
            now += 1000ms;
            table.reap();
        }
    }
    // The same, with a beacon of each of `beaconing` in every interval, just before the tick.
    void run_beaconing(std::chrono::milliseconds d, const std::vector<unsigned>& beaconing)
    {
        for (auto end = now + d; now < end;) {
            now += 900ms;
            for (unsigned n : beaconing) {
                EXPECT_TRUE(table.beacon_from(uuid_of(n)));
            }
            now += 100ms;
            table.reap();
        }
    }
    std::size_t pings_of(const std::string& id) const
    {
        return static_cast<std::size_t>(
            std::count(owner.pinged.begin(), owner.pinged.end(), id));
    }
};

}  // namespace

TEST(ZreTable, SilentPeerIsPingedEachTickAfterEvasiveAndExpiresWithExit)
{
    Fixture f;
    Record& rec = f.greeted(1);
    const std::string id = rec.id;
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::answering);  // a HELLO now answers ours
    f.run_for(2000ms);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::ready);  // a HELLO now is a restart
    f.run_for(2000ms);
    EXPECT_TRUE(f.owner.pinged.empty());
    f.run_for(1000ms);  // 5 s of silence
    EXPECT_EQ(f.owner.pinged, std::vector<std::string>{id});
    f.run_for(24000ms);  // 29 s: pinged every tick, still present
    EXPECT_EQ(f.owner.pinged.size(), 25U);
    EXPECT_TRUE(f.owner.forgotten.empty());
    f.run_for(1000ms);  // 30 s
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].id, id);
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::expired);
    EXPECT_TRUE(f.owner.forgotten[0].exit_owed);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::none);
    EXPECT_EQ(f.table.ready_count(), 0U);
}

TEST(ZreTable, EveryAcceptedMessageResetsBothTimers)
{
    Fixture f;
    Record& rec = f.greeted(1);
    for (int i = 0; i < 10; ++i) {
        f.run_for(4000ms);
        f.table.heard(rec, static_cast<std::uint16_t>(i + 2));
    }
    EXPECT_TRUE(f.owner.pinged.empty());
    EXPECT_TRUE(f.owner.forgotten.empty());
    EXPECT_EQ(rec.want_seq, 11);
}

TEST(ZreTable, BeaconOnlyRecordIsNeverPingedAndGivesItsSlotBackSoon)
{
    Fixture f;
    ASSERT_NE(f.table.discovered(uuid_of(1), ep_of(1)), nullptr);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::greeting);
    f.run_for(9000ms);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::greeting);
    f.run_for(1000ms);  // the greeting time
    EXPECT_TRUE(f.owner.pinged.empty());
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::unanswered);
    EXPECT_FALSE(f.owner.forgotten[0].exit_owed);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::none);  // not departed: it may come back
}

// A greeting record whose peer goes on beaconing keeps its link (its HELLO may be slow to
// come on a busy segment: dropping the link would start the connection over); one whose
// beacons stopped gives its slot back a greeting time after the last; the expiry time ends
// every wait.
TEST(ZreTable, GreetingRecordWaitsWhileItsPeerBeaconsUntilExpiry)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds beacons_until;  // after discovery, one each second
        std::optional<std::chrono::milliseconds> hello_at;
        std::optional<std::chrono::milliseconds> gone_at;  // empty: still there at 40 s
        leave_e why;
    };
    const Case cases[] = {
        {"no beacon after the first", 0ms, {}, 10000ms, leave_e::unanswered},
        {"beacons for 5 s", 5000ms, {}, 15000ms, leave_e::unanswered},
        {"beacons for 12 s", 12000ms, {}, 22000ms, leave_e::unanswered},
        {"beacons throughout", 40000ms, {}, 30000ms, leave_e::expired},
        {"beacons, HELLO after 25 s", 40000ms, 25000ms, {}, leave_e::expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const auto start = f.now;
        ASSERT_NE(f.table.discovered(uuid_of(1), ep_of(1)), nullptr);
        std::optional<std::chrono::milliseconds> gone;
        for (auto t = 1000ms; t <= 40000ms && !gone; t += 1000ms) {
            f.now = start + t - 100ms;
            if (t - 100ms <= c.beacons_until && f.table.find(uuid_of(1))) {
                f.table.beacon_from(uuid_of(1));
            }
            if (c.hello_at && t - 100ms >= *c.hello_at && !f.table.find(uuid_of(1))->ready) {
                f.table.enter(*f.table.find(uuid_of(1)), "late", ep_of(1), 0);
            }
            f.now = start + t;
            f.table.reap();
            if (!f.owner.forgotten.empty()) {
                gone = t;
            }
        }
        // In ms, -1 for still there.
        EXPECT_EQ(gone ? gone->count() : -1, c.gone_at ? c.gone_at->count() : -1);
        if (c.gone_at) {
            ASSERT_EQ(f.owner.forgotten.size(), 1U);
            EXPECT_EQ(f.owner.forgotten[0].why, c.why);
            EXPECT_FALSE(f.owner.forgotten[0].exit_owed);
        } else {
            EXPECT_EQ(f.table.state(uuid_of(1)), state_e::ready);
        }
    }
}

TEST(ZreTable, DiscoveryIgnoresOurselvesKnownAndDepartedPeers)
{
    Fixture f;
    EXPECT_EQ(f.table.discovered(uuid_of(0xFFFF), ep_of(7)), nullptr);           // our id
    EXPECT_EQ(f.table.discovered(uuid_of(7), "tcp://10.9.9.9:49152"), nullptr);  // our endpoint
    ASSERT_NE(f.table.discovered(uuid_of(7), ep_of(7)), nullptr);
    EXPECT_EQ(f.table.discovered(uuid_of(7), ep_of(8)), nullptr);  // known: no new endpoint
    EXPECT_EQ(f.table.records().at(uuid_of(7)).endpoint, ep_of(7));
    EXPECT_EQ(f.table.size(), 1U);
}

TEST(ZreTable, DepartedPeerStaysIgnoredForTheExpiryTimeOnly)
{
    Fixture f;
    f.greeted(1);
    f.table.depart(uuid_of(1), leave_e::goodbye);
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::goodbye);
    EXPECT_TRUE(f.owner.forgotten[0].exit_owed);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::departed);
    EXPECT_EQ(f.table.discovered(uuid_of(1), ep_of(1)), nullptr);  // its beacon in flight
    f.run_for(30000ms);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::departed);
    f.run_for(1000ms);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::none);
    EXPECT_EQ(f.table.departed_count(), 0U);
    EXPECT_NE(f.table.discovered(uuid_of(1), ep_of(1)), nullptr);
    // A departure of a peer we never knew is noted too, and owes no EXIT.
    f.table.depart(uuid_of(2), leave_e::beacon);
    EXPECT_EQ(f.table.state(uuid_of(2)), state_e::departed);
    EXPECT_EQ(f.owner.forgotten.size(), 1U);
}

TEST(ZreTable, BeaconFloodEvictsTheOldestBeaconOnlyRecordNotAPeerThatSaidHello)
{
    Fixture f;
    Record& real = f.greeted(0x500);
    for (unsigned n = 1; n <= qel::bounds::ZRE_MAX_UNGREETED; ++n) {
        ASSERT_NE(f.table.discovered(uuid_of(n), ep_of(n)), nullptr) << n;
        f.now += 1ms;
    }
    EXPECT_TRUE(f.owner.forgotten.empty());
    // Made-up beacons keep coming: each new one takes the oldest one's slot.
    for (unsigned n = 10000; n < 10000 + 3 * qel::bounds::ZRE_MAX_UNGREETED; ++n) {
        ASSERT_NE(f.table.discovered(uuid_of(n), ep_of(n)), nullptr) << n;
        f.now += 1ms;
    }
    EXPECT_EQ(f.table.size(), qel::bounds::ZRE_MAX_UNGREETED + 1);
    ASSERT_EQ(f.owner.forgotten.size(), 3 * qel::bounds::ZRE_MAX_UNGREETED);
    EXPECT_EQ(f.owner.forgotten[0].id, qel::zre::uuid_text(uuid_of(1)));
    for (const auto& gone : f.owner.forgotten) {
        EXPECT_EQ(gone.why, leave_e::evicted);
        EXPECT_FALSE(gone.exit_owed);
    }
    EXPECT_EQ(f.table.state(real.uuid), state_e::answering);
    // A real peer's beacon during the flood is in at once, and stays while it greets.
    ASSERT_NE(f.table.discovered(uuid_of(0x600), ep_of(0x600)), nullptr);
    EXPECT_EQ(f.table.state(uuid_of(0x600)), state_e::greeting);
}

TEST(ZreTable, PeerThatSpokeFirstTakesTheSlotOfABeaconOnlyRecordWhenFull)
{
    Fixture f;
    for (unsigned n = 1; n <= qel::bounds::ZRE_MAX_PEERS - 1; ++n) {
        Record* rec = f.table.add(uuid_of(n), ep_of(n));
        ASSERT_NE(rec, nullptr) << n;
        f.table.enter(*rec, "p", ep_of(n), 0);
    }
    ASSERT_NE(f.table.discovered(uuid_of(2000), ep_of(2000)), nullptr);
    EXPECT_EQ(f.table.size(), qel::bounds::ZRE_MAX_PEERS);
    Record* spoke = f.table.add(uuid_of(2001), ep_of(2001));
    ASSERT_NE(spoke, nullptr);
    f.table.enter(*spoke, "spoke", ep_of(2001), 0);
    EXPECT_EQ(f.table.state(uuid_of(2000)), state_e::none);
    EXPECT_EQ(f.table.add(uuid_of(2002), ep_of(2002)), nullptr);  // none left to give way
}

TEST(ZreTable, HeaderBytesAreBoundedPerPeerAndInAll)
{
    Fixture f;
    constexpr std::size_t per_peer = qel::bounds::ZRE_MAX_PEER_HEADER_BYTES;
    constexpr std::size_t all = qel::bounds::ZRE_MAX_HEADER_BYTES;
    EXPECT_TRUE(f.table.admits(uuid_of(1), per_peer));
    EXPECT_FALSE(f.table.admits(uuid_of(1), per_peer + 1));
    unsigned n = 1;
    for (; n <= all / per_peer; ++n) {
        ASSERT_TRUE(f.table.admits(uuid_of(n), per_peer)) << n;
        Record* rec = f.table.add(uuid_of(n), ep_of(n));
        ASSERT_NE(rec, nullptr);
        f.table.enter(*rec, "big", ep_of(n), per_peer);
    }
    EXPECT_EQ(f.table.header_bytes(), all);
    EXPECT_FALSE(f.table.admits(uuid_of(n), 1));
    // A present peer saying HELLO again is weighed without its old headers.
    EXPECT_TRUE(f.table.admits(uuid_of(1), per_peer));
    EXPECT_FALSE(f.table.admits(uuid_of(1), per_peer + 1));
    // Leaving frees its share; so does a restart with fewer headers.
    f.table.remove(uuid_of(1), leave_e::goodbye);
    EXPECT_EQ(f.table.header_bytes(), all - per_peer);
    Record* two = f.table.find(uuid_of(2));
    ASSERT_NE(two, nullptr);
    f.table.enter(*two, "smaller", ep_of(2), 10);
    EXPECT_EQ(f.table.header_bytes(), all - 2 * per_peer + 10);
    EXPECT_TRUE(f.table.admits(uuid_of(n), per_peer));
}

TEST(ZreTable, BrokenConnectionMakesAPeerSuspectUntilItSpeaksOrItsTimeIsUp)
{
    Fixture f;
    Record& quiet = f.greeted(1, "quiet");
    Record& lively = f.greeted(2, "lively");
    const std::string quiet_id = quiet.id;
    auto due = f.table.disconnected(uuid_of(1));
    f.now += 400ms;
    auto due2 = f.table.disconnected(uuid_of(2));
    EXPECT_EQ(f.owner.pinged, (std::vector<std::string>{quiet_id, lively.id}));
    ASSERT_TRUE(due && due2);
    EXPECT_EQ(*due2, *due);  // the earlier one first
    EXPECT_FALSE(f.table.disconnected(uuid_of(9)) != due);  // unknown: nothing new
    f.now += 100ms;
    f.table.heard(lively, 2);  // its answer to our PING
    f.now = *due - 1ms;
    EXPECT_EQ(f.table.confirm(), due);
    EXPECT_TRUE(f.owner.forgotten.empty());
    f.now = *due;
    EXPECT_FALSE(f.table.confirm());  // nothing left to confirm
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].id, quiet_id);
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::crashed);
    EXPECT_TRUE(f.owner.forgotten[0].exit_owed);
    EXPECT_EQ(f.table.state(uuid_of(2)), state_e::answering);
    // A record that has not said HELLO, or whose link is dead, is left to its timers.
    ASSERT_NE(f.table.discovered(uuid_of(3), ep_of(3)), nullptr);
    f.table.mark_dead(*f.table.find(uuid_of(2)));
    EXPECT_FALSE(f.table.disconnected(uuid_of(3)));
    EXPECT_FALSE(f.table.disconnected(uuid_of(2)));
    EXPECT_EQ(f.owner.pinged.size(), 2U);
}

TEST(ZreTable, TableIsBoundedAndDepartedSetToo)
{
    Fixture f;
    for (unsigned n = 1; n <= qel::bounds::ZRE_MAX_PEERS; ++n) {
        Record* rec = f.table.add(uuid_of(n), ep_of(n));
        ASSERT_NE(rec, nullptr) << n;
        f.table.enter(*rec, "p", ep_of(n), 0);
    }
    EXPECT_EQ(f.table.add(uuid_of(5000), ep_of(5000)), nullptr);
    EXPECT_EQ(f.table.size(), qel::bounds::ZRE_MAX_PEERS);
    for (unsigned n = 1; n <= qel::bounds::ZRE_MAX_DEPARTED + 10; ++n) {
        f.table.depart(uuid_of(n), leave_e::beacon);
    }
    EXPECT_EQ(f.table.departed_count(), qel::bounds::ZRE_MAX_DEPARTED);
    EXPECT_EQ(f.table.size(), 0U);
}

TEST(ZreTable, HelloAtTheEndpointOfAnotherRecordReplacesIt)
{
    Fixture f;
    f.greeted(1, "old");
    Record* successor = f.table.add(uuid_of(2), ep_of(2));
    ASSERT_NE(successor, nullptr);
    f.table.enter(*successor, "new", ep_of(1), 0);  // restarted on the old one's port
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].id, qel::zre::uuid_text(uuid_of(1)));
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::replaced);
    EXPECT_EQ(f.table.state(uuid_of(2)), state_e::answering);
    EXPECT_EQ(f.table.ready_count(), 1U);
}

TEST(ZreTable, DeadLinkIsIgnoredUntilItExpires)
{
    Fixture f;
    Record& rec = f.greeted(1);
    f.table.mark_dead(rec);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::dead);
    f.run_for(30000ms);
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::expired);
    EXPECT_TRUE(f.owner.forgotten[0].exit_owed);
}

TEST(ZreTable, BeaconOfAKnownPeerClearsSuspicionAndTellsKnownFromNew)
{
    Fixture f;
    f.greeted(1);
    const auto due = f.table.disconnected(uuid_of(1));
    ASSERT_TRUE(due);
    EXPECT_TRUE(f.table.beacon_from(uuid_of(1)));  // it lives: not dropped at confirmation
    EXPECT_FALSE(f.table.find(uuid_of(1))->suspect);
    f.now = *due;
    EXPECT_FALSE(f.table.confirm());
    EXPECT_TRUE(f.owner.forgotten.empty());
    // A beacon-only record is known too; a stranger's beacon is for discovery.
    ASSERT_NE(f.table.discovered(uuid_of(2), ep_of(2)), nullptr);
    EXPECT_TRUE(f.table.beacon_from(uuid_of(2)));
    EXPECT_FALSE(f.table.beacon_from(uuid_of(3)));
    EXPECT_EQ(f.table.find(uuid_of(3)), nullptr);
    // Departed peers, with or without a record once, are told apart before any lookup.
    EXPECT_FALSE(f.table.departed(uuid_of(1)));
    f.table.depart(uuid_of(1), leave_e::goodbye);
    f.table.depart(uuid_of(4), leave_e::beacon);
    EXPECT_TRUE(f.table.departed(uuid_of(1)));
    EXPECT_TRUE(f.table.departed(uuid_of(4)));
    EXPECT_FALSE(f.table.beacon_from(uuid_of(1)));
    f.run_for(31000ms);
    EXPECT_FALSE(f.table.departed(uuid_of(1)));
}

TEST(ZreTable, BeaconingPeerIsPingedOnlyWhenItsTcpSilenceNearsExpiry)
{
    Fixture f;
    const std::string id = f.greeted(1).id;
    f.run_beaconing(24000ms, {1});  // far past the evasive time, but it beacons
    EXPECT_TRUE(f.owner.pinged.empty());
    f.run_beaconing(1000ms, {1});  // 25 s of TCP silence: expired - evasive
    EXPECT_EQ(f.owner.pinged, std::vector<std::string>{id});
    // Its PING-OK restarts every timer: the next PING is another 25 s away.
    f.table.heard(*f.table.find(uuid_of(1)), 2);
    f.run_beaconing(24000ms, {1});
    EXPECT_EQ(f.pings_of(id), 1U);
    f.run_beaconing(1000ms, {1});
    EXPECT_EQ(f.pings_of(id), 2U);
    EXPECT_TRUE(f.owner.forgotten.empty());
}

TEST(ZreTable, BeaconingPeerThatNeverAnswersPingLeavesAtExpiry)
{
    Fixture f;
    const std::string id = f.greeted(1).id;
    f.run_beaconing(29000ms, {1});
    EXPECT_EQ(f.pings_of(id), 5U);  // each tick from 25 s
    EXPECT_TRUE(f.owner.forgotten.empty());
    f.run_beaconing(1000ms, {1});  // 30 s of TCP silence, beacons throughout
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].id, id);
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::expired);
    EXPECT_TRUE(f.owner.forgotten[0].exit_owed);
    EXPECT_EQ(f.table.state(uuid_of(1)), state_e::none);
}

TEST(ZreTable, PeerWhoseBeaconsStopIsPingedAtEvasiveAndExpiresOnTime)
{
    Fixture f;
    const std::string cut = f.greeted(1, "cut").id;
    const std::string kept = f.greeted(2, "kept").id;
    f.run_beaconing(10000ms, {1, 2});
    EXPECT_TRUE(f.owner.pinged.empty());
    // A partition: peer 1's beacons stop; 2 goes on beaconing.
    f.run_beaconing(4000ms, {2});
    EXPECT_TRUE(f.owner.pinged.empty());
    f.run_beaconing(1000ms, {2});  // 5 s after its last beacon (at 9.9 s)
    EXPECT_EQ(f.owner.pinged, std::vector<std::string>{cut});
    f.run_beaconing(14000ms, {2});  // 29 s: pinged each tick, no answer
    EXPECT_EQ(f.pings_of(cut), 15U);
    EXPECT_EQ(f.pings_of(kept), 5U);  // its TCP silence neared expiry too
    EXPECT_TRUE(f.owner.forgotten.empty());
    f.run_beaconing(1000ms, {2});  // 30 s of TCP silence for both
    ASSERT_EQ(f.owner.forgotten.size(), 2U);
    for (const auto& gone : f.owner.forgotten) {
        EXPECT_EQ(gone.why, leave_e::expired);
    }
}

TEST(ZreTable, BeaconNeitherDelaysAPingBelowTheEvasiveTimeNorCountsBeforeHello)
{
    // Expiry less than twice the evasive time: a beaconing peer is pinged at the evasive
    // time of TCP silence, as without beacons, never sooner.
    Fixture f{{5000ms, 8000ms}};
    EXPECT_EQ(f.table.tcp_ping(), 5000ms);
    Record* rec = f.table.discovered(uuid_of(1), ep_of(1));
    ASSERT_NE(rec, nullptr);
    const auto greeting_evasive = rec->evasive_at;
    f.now += 1000ms;
    EXPECT_TRUE(f.table.beacon_from(uuid_of(1)));
    EXPECT_EQ(rec->evasive_at, greeting_evasive);  // no HELLO yet: nothing to keep alive
    f.table.enter(*rec, "p", ep_of(1), 0);
    f.run_beaconing(4000ms, {1});
    EXPECT_TRUE(f.owner.pinged.empty());
    f.run_beaconing(1000ms, {1});  // 5 s of TCP silence since its HELLO
    EXPECT_EQ(f.owner.pinged.size(), 1U);
}

TEST(ZreTable, BeaconingPeerIsPingedBeforeExpiryEvenWhenTicksRunLate)
{
    // Short timers, one tick of 1 s as long as the evasive time: the PING's time and expiry
    // must still be far enough apart that a late tick cannot skip from before the first to
    // after the second.
    Fixture f{{1000ms, 3000ms}};
    EXPECT_EQ(f.table.tcp_ping(), 1500ms);
    f.now += 10ms;  // HELLO just after the loop's first tick was set
    const std::string id = f.greeted(1).id;
    // Ticks that each start a little later than the last, as under load.
    for (const auto at : {1000ms, 2005ms, 3020ms}) {
        f.now = qel::time_point_t{} + at - 100ms;
        f.table.beacon_from(uuid_of(1));
        f.now = qel::time_point_t{} + at;
        f.table.reap();
        if (!f.owner.forgotten.empty()) {
            break;
        }
    }
    ASSERT_FALSE(f.owner.pinged.empty()) << "expired without a PING";
    EXPECT_EQ(f.owner.pinged.front(), id);
    // Never answering, it still leaves at its expiry.
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::expired);
}

TEST(ZreTable, ReplacementAtAnEndpointFollowsWhereEachRecordIsNow)
{
    Fixture f;
    Record& moved = f.greeted(1, "moved");
    f.table.enter(moved, "moved", ep_of(3), 0);  // its HELLO names another endpoint
    ASSERT_NE(f.table.discovered(uuid_of(4), ep_of(4)), nullptr);  // heard by beacon only
    // At the endpoint it left: nothing to replace.
    Record* at_old = f.table.add(uuid_of(2), ep_of(2));
    ASSERT_NE(at_old, nullptr);
    f.table.enter(*at_old, "at old", ep_of(1), 0);
    EXPECT_TRUE(f.owner.forgotten.empty());
    // At the one it moved to, and at the beacon-only record's: both give way.
    Record* at_new = f.table.add(uuid_of(5), ep_of(5));
    ASSERT_NE(at_new, nullptr);
    f.table.enter(*at_new, "at new", ep_of(3), 0);
    Record* at_beacon = f.table.add(uuid_of(6), ep_of(6));
    ASSERT_NE(at_beacon, nullptr);
    f.table.enter(*at_beacon, "at beacon", ep_of(4), 0);
    ASSERT_EQ(f.owner.forgotten.size(), 2U);
    EXPECT_EQ(f.owner.forgotten[0].id, qel::zre::uuid_text(uuid_of(1)));
    EXPECT_TRUE(f.owner.forgotten[0].exit_owed);
    EXPECT_EQ(f.owner.forgotten[1].id, qel::zre::uuid_text(uuid_of(4)));
    EXPECT_FALSE(f.owner.forgotten[1].exit_owed);
    for (const auto& gone : f.owner.forgotten) {
        EXPECT_EQ(gone.why, leave_e::replaced);
    }
    // A record gone for another reason is no longer at its endpoint either.
    f.table.remove(uuid_of(2), leave_e::goodbye);
    Record* after = f.table.add(uuid_of(7), ep_of(7));
    ASSERT_NE(after, nullptr);
    f.table.enter(*after, "after", ep_of(1), 0);
    EXPECT_EQ(f.owner.forgotten.size(), 3U);
    EXPECT_EQ(f.table.size(), 3U);  // 5, 6 and 7
}

TEST(ZreTable, PeerArrivingAfterQuietTicksKeepsItsOwnTimers)
{
    Fixture f;
    f.run_for(3000ms);  // ticks over an empty table: nothing is due
    const std::string late = f.greeted(2, "late").id;  // sends no beacons
    f.run_beaconing(2000ms, {});
    f.greeted(1, "beaconing");  // ticks that find nothing due for a while
    f.run_beaconing(2000ms, {1});
    EXPECT_TRUE(f.owner.pinged.empty());
    f.run_beaconing(1000ms, {1});  // 5 s after it said HELLO
    EXPECT_EQ(f.owner.pinged, std::vector<std::string>{late});
    f.run_beaconing(2000ms, {1});
    EXPECT_EQ(f.pings_of(late), 3U);  // each tick until it answers
    f.table.heard(*f.table.find(uuid_of(2)), 2);
    f.run_beaconing(4000ms, {1});
    EXPECT_EQ(f.pings_of(late), 3U);
    f.run_beaconing(1000ms, {1});
    EXPECT_EQ(f.pings_of(late), 4U);
    EXPECT_EQ(f.owner.pinged.size(), 4U);  // the beaconing one is not due before 25 s
    f.run_for(24000ms);  // neither answers again: 39 s, the late one heard at 10 s
    ASSERT_EQ(f.owner.forgotten.size(), 1U);  // the other said HELLO at 5 s
    f.run_for(1000ms);
    ASSERT_EQ(f.owner.forgotten.size(), 2U);
    EXPECT_EQ(f.owner.forgotten[1].id, late);
    EXPECT_EQ(f.owner.forgotten[1].why, leave_e::expired);
}

TEST(ZreTable, IdentifiersHashApartUnderDifferentKeys)
{
    // The same pair of identifiers: what collides under one key does not under most others.
    const qel::zre::UuidHash a = qel::zre::UuidHash::random();
    const qel::zre::UuidHash b = qel::zre::UuidHash::random();
    EXPECT_NE(a.key, b.key);
    int same = 0;
    for (unsigned n = 1; n <= 1000; ++n) {
        same += a(uuid_of(n)) == b(uuid_of(n)) ? 1 : 0;
    }
    EXPECT_LT(same, 5);
    // Identifiers that differ in one byte anywhere land apart.
    std::set<std::size_t> seen;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        raw_uuid_t u{};
        u[byte] = 1;
        seen.insert(a(u) % 1021);
    }
    EXPECT_GE(seen.size(), 14U);
}

// A node on several interfaces has one endpoint per interface (and, on IPv6 link-local
// ones, a form with the zone and one without): a beacon or a HELLO naming any of them is
// our own, wherever it was heard.
TEST(ZreTable, NodeOnSeveralInterfacesIgnoresEachOfItsEndpoints)
{
    Owner owner;
    qel_test::FakeClock clock;
    qel::zre::Self self{uuid_of(0xFFFF), "me", "tcp://10.71.0.1:49152"};
    self.endpoints = {"tcp://10.71.0.1:49152", "tcp://10.72.0.1:49152", "tcp://[fe80::1]:49152",
                      "tcp://[fe80::1%eth2]:49152"};
    PeerTable table(self, {5000ms, 30000ms}, clock, owner);
    for (const auto& ep : self.endpoints) {
        SCOPED_TRACE(ep);
        EXPECT_EQ(table.discovered(uuid_of(7), ep), nullptr);
    }
    EXPECT_EQ(table.size(), 0U);
    ASSERT_NE(table.discovered(uuid_of(7), "tcp://10.72.0.2:49152"), nullptr);
}

// A multi-homed peer is heard on each of its segments: the first beacon makes its record
// and link, the others change nothing, and its HELLO (which names its address on the
// segment of our link) becomes where the record is, so a new node restarted at that
// endpoint replaces it, and one at the address first heard does not.
TEST(ZreTable, MultiHomedPeerHeardOnTwoSegmentsKeepsOneRecord)
{
    Fixture f;
    const std::string seg1 = "tcp://10.71.0.5:49152";
    const std::string seg2 = "tcp://10.72.0.5:49152";
    Record* rec = f.table.discovered(uuid_of(1), seg1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(f.table.discovered(uuid_of(1), seg2), nullptr);
    EXPECT_TRUE(f.table.beacon_from(uuid_of(1)));
    f.table.enter(*rec, "m", seg2, 0);
    EXPECT_EQ(f.table.records().at(uuid_of(1)).endpoint, seg2);
    EXPECT_EQ(f.table.ready_count(), 1U);
    Record* other = f.table.add(uuid_of(2), seg1);
    ASSERT_NE(other, nullptr);
    f.table.enter(*other, "n", seg1, 0);
    EXPECT_TRUE(f.owner.forgotten.empty()) << "the address first heard is not where it is now";
    Record* successor = f.table.add(uuid_of(3), seg2);
    ASSERT_NE(successor, nullptr);
    f.table.enter(*successor, "m", seg2, 0);
    ASSERT_EQ(f.owner.forgotten.size(), 1U);
    EXPECT_EQ(f.owner.forgotten[0].id, qel::zre::uuid_text(uuid_of(1)));
    EXPECT_EQ(f.owner.forgotten[0].why, leave_e::replaced);
}
