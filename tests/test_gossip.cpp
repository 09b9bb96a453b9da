// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// ZGOSSIP: the codec against known bytes, the hub's table walked on a fake clock, and
// hub and clients on real sockets over loopback, ours and CZMQ's.
#include "discovery/gossip/client.hpp"
#include "discovery/gossip/codec.hpp"
#include "discovery/gossip/hub.hpp"
#include "discovery/zre/gossip_mode.hpp"

#include "core/bounds.hpp"
#include "qel/endpoint.hpp"
#include "qel/security.hpp"
#include "qel/zre.hpp"
#include "fuzz_replay.hpp"
#include "qel_test/fake_clock.hpp"
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <set>


// Checks ZGOSSIP in layers, from single frames up to whole agents. Frames are built by hand and
// compared with encode() and decode(); HubTable is then driven directly through FakeIo on a clock
// that moves only when a test moves it; Net pumps a Hub and Clients over loopback in one thread;
// last come ZRE agents and GossipMode, some of them against CZMQ in a child process. Sockets are
// serviced only while a pump such as Net::run is running, so messages sent beforehand wait in
// queues. This object is built during static initialisation, before the tests run, and the tests
// that start agents on fixed ports first check REQUIRE_PRIVATE_NETNS().
const qel_test::PrivateNetnsAtStart private_netns;

using namespace qel::gossip;
using qel::decode_e;
using namespace std::chrono_literals;

// Declared here because the corpus test needs it well before the definition, which arrives when
// fuzz_gossip.cpp is included further down. The C linkage has to match that definition.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Takes ints so that 0xAA and 'k' can stand in one list without narrowing errors. The bytes are
// appended one by one, so zero bytes stay in the string and count towards its size.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// Most significant byte first, as the wire has it: 0x01020304 becomes 01 02 03 04. The top byte
// needs no mask, since shifting a 32-bit unsigned value right by 24 leaves at most 255.
std::string be4(std::uint32_t v)
{
    return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255),
                  static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)});
}

// Builds a PUBLISH frame without calling encode(), so a mistake that encoder and decoder share
// cannot hide itself. The key length takes one byte, so keys passed here must stay within 255
// bytes; the value length and the ttl take four bytes each.
std::string publish_bytes(const std::string& key, const std::string& value, std::uint32_t ttl = 0)
{
    // Two signature bytes, the message id (2 is PUBLISH), then the protocol version. The malformed
    // cases below change these one at a time.
    return bytes({0xAA, 0xA0, 0x02, 0x01}) + std::string(1, static_cast<char>(key.size())) + key +
           be4(static_cast<std::uint32_t>(value.size())) + value + be4(ttl);
}

// The ttl keeps its default, which the known-bytes test compares with a ttl of zero on the wire.
// An empty value is how a withdrawal is written.
Message pub(const std::string& key, const std::string& value)
{
    Message m;
    m.id = msgid_e::publish;
    m.key = key;
    m.value = value;
    return m;
}

Message of(msgid_e id)
{
    Message m;
    m.id = id;
    return m;
}

}  // namespace

// ---------------------------------------------------------------- codec

TEST(GossipCodec, KnownBytesBothWays)
{
    const std::string uuid = "5F096527A0E04E27B46E87383BAF6051";
    struct Case {
        const char* what;
        Message msg;
        std::string wire;
    } cases[] = {
        {"HELLO", of(msgid_e::hello), bytes({0xAA, 0xA0, 0x01, 0x01})},
        {"PING", of(msgid_e::ping), bytes({0xAA, 0xA0, 0x03, 0x01})},
        {"PONG", of(msgid_e::pong), bytes({0xAA, 0xA0, 0x04, 0x01})},
        {"INVALID", of(msgid_e::invalid), bytes({0xAA, 0xA0, 0x05, 0x01})},
        {"PUBLISH", pub(uuid, "tcp://10.99.0.1:49152"),
         publish_bytes(uuid, "tcp://10.99.0.1:49152")},
        {"PUBLISH withdrawal", pub(uuid, ""), publish_bytes(uuid, "")},
        {"PUBLISH empty key", pub("", "v"), publish_bytes("", "v")},
    };
    // Each case runs both ways: the message must give exactly these bytes, and the bytes must give
    // back the same fields. The ASSERT on the error comes first because the fields mean nothing
    // when decoding failed.
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.msg), c.wire) << c.what;
        // The second argument is the longest value accepted, in bytes; it limits neither the key
        // nor the whole frame.
        const Decoded d = decode(c.wire, 256);
        ASSERT_EQ(d.error, decode_e::ok) << c.what;
        EXPECT_EQ(d.msg.id, c.msg.id) << c.what;
        EXPECT_EQ(d.msg.key, c.msg.key) << c.what;
        EXPECT_EQ(d.msg.value, c.msg.value) << c.what;
    }
    // The layout by hand: 4 header bytes, 1+32 key, 4+21 value, 4 ttl.
    EXPECT_EQ(publish_bytes(uuid, "tcp://10.99.0.1:49152").size(), 4U + 33 + 25 + 4);
    // The cases above carry a ttl of zero, which would hide a lost or misplaced byte. Four
    // different bytes make such a slip change the number.
    Message ttl = pub("k", "v");
    ttl.ttl = 0x01020304;
    EXPECT_EQ(decode(encode(ttl), 256).msg.ttl, 0x01020304U);
}

// Most wires here break one rule, and the expected reason also pins which check wins when two
// could apply. A length of 0xFFFFFFFF is over the cap and also longer than the frame, yet the
// answer is truncated: the length is held against the bytes present before the cap is looked at.
TEST(GossipCodec, MalformedFramesAreRefusedWithTheirReason)
{
    // 25 bytes: 4 header, 1+3 key, 4+9 value, 4 ttl. Cutting 6 removes the ttl and two bytes of
    // the value, so the value itself is short; cutting 1 leaves the value whole and only the ttl
    // short.
    const std::string good = publish_bytes("key", "tcp://h:1");
    struct Case {
        const char* what;
        std::string wire;
        decode_e want;
    } cases[] = {
        {"empty", "", decode_e::short_header},
        {"three bytes", bytes({0xAA, 0xA0, 0x01}), decode_e::short_header},
        {"ZRE's signature", bytes({0xAA, 0xA1, 0x01, 0x01}), decode_e::bad_signature},
        {"id 0", bytes({0xAA, 0xA0, 0x00, 0x01}), decode_e::bad_id},
        {"id 6", bytes({0xAA, 0xA0, 0x06, 0x01}), decode_e::bad_id},
        {"version 2", bytes({0xAA, 0xA0, 0x01, 0x02}), decode_e::bad_version},
        {"no key length", bytes({0xAA, 0xA0, 0x02, 0x01}), decode_e::truncated},
        {"key cut", bytes({0xAA, 0xA0, 0x02, 0x01, 0x05, 'a'}), decode_e::truncated},
        {"value length cut", bytes({0xAA, 0xA0, 0x02, 0x01, 0x01, 'k', 0, 0}),
         decode_e::truncated},
        {"value length 4 GiB", bytes({0xAA, 0xA0, 0x02, 0x01, 0x01, 'k', 0xFF, 0xFF, 0xFF, 0xFF}),
         decode_e::truncated},
        {"value cut", good.substr(0, good.size() - 6), decode_e::truncated},
        {"ttl cut", good.substr(0, good.size() - 1), decode_e::truncated},
        {"value over the cap", publish_bytes("k", std::string(257, 'x')),
         decode_e::value_too_long},
        {"byte after PUBLISH", good + "x", decode_e::trailing_bytes},
        {"byte after PING", bytes({0xAA, 0xA0, 0x03, 0x01, 0x00}), decode_e::trailing_bytes},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.wire, 256).error, c.want) << c.what;
    }
    // The cap is inclusive: 256 bytes pass, and the 257 of the case above do not.
    EXPECT_EQ(decode(publish_bytes("k", std::string(256, 'x')), 256).error, decode_e::ok);
}

TEST(GossipCodec, KeysThatCannotTravelAreNotEncoded)
{
    // The key length travels in one byte, so 255 is the longest key. encode() reports a key it
    // cannot carry by returning an empty string, which a caller has to check before sending.
    EXPECT_TRUE(encode(pub(std::string(256, 'k'), "v")).empty());
    EXPECT_EQ(encode(pub(std::string(255, 'k'), "v")).size(), 4U + 1 + 255 + 4 + 1 + 4);
}

TEST(GossipCodec, FuzzCorpusReplays)
{
    // The lower bound keeps the test from passing when the corpus directory yields few inputs or
    // none.
    EXPECT_GE(replay_corpus(QEL_SOURCE_DIR "/fuzz/corpus/gossip", LLVMFuzzerTestOneInput), 15);
}

TEST(GossipCodec, SplitsEndpointLists)
{
    // Blanks around an entry are trimmed and empty entries dropped, so the two trailing commas add
    // nothing to the list.
    EXPECT_EQ(qel::split_list("tcp://a:1, tcp://b:2,,"),
              (std::vector<std::string>{"tcp://a:1", "tcp://b:2"}));
    EXPECT_TRUE(qel::split_list("").empty());
    EXPECT_EQ(qel::split_list("tcp://a:1"), std::vector<std::string>{"tcp://a:1"});
}

// A name that stands for several addresses (a headless service) is that many hubs.
TEST(GossipCodec, NameOfSeveralAddressesIsThatManyHubs)
{
    // Stands in for name resolution so the outcome does not depend on the machine's DNS. An empty
    // result means the name is unknown, and expand_hubs() then passes the endpoint on unchanged.
    const resolve_fn fake = [](const std::string& host) -> std::vector<std::string> {
        if (host == "hubs") return {"10.0.0.1", "10.0.0.2", "fd00::3"};
        if (host == "one") return {"10.0.0.9"};
        return {};
    };
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {{"tcp://hubs:5670"}, {"tcp://10.0.0.1:5670", "tcp://10.0.0.2:5670", "tcp://[fd00::3]:5670"}},
        // A single address stays a name: ZeroMQ resolves it again on each reconnect.
        {{"tcp://one:5670"}, {"tcp://one:5670"}},
        {{"tcp://nowhere:5670"}, {"tcp://nowhere:5670"}},
        {{"tcp://10.0.0.1:5670", "tcp://hubs:5670"}, {"tcp://10.0.0.1:5670", "tcp://10.0.0.2:5670", "tcp://[fd00::3]:5670"}},
        {{"tcp://[fd00::1]:5670", "inproc://x"}, {"tcp://[fd00::1]:5670", "inproc://x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_hubs(c.in, fake), c.out) << c.in.front();
    }
    // The system's resolver: localhost is one address here, so it stays as given.
    EXPECT_EQ(expand_hubs({"tcp://localhost:5670"}, system_resolver(false)),
              std::vector<std::string>{"tcp://localhost:5670"});
}

TEST(GossipSettings, PublishedEndpointForms)
{
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        int port;  // 0: none given
    } cases[] = {
        {"tcp://203.0.113.5:49152", true, "203.0.113.5", 49152},
        {"tcp://node7.example", true, "node7.example", 0},
        {"tcp://[2001:db8::1]:5670", true, "[2001:db8::1]", 5670},
        {"tcp://[2001:db8::1]", true, "[2001:db8::1]", 0},
        {"tcp://h:0", false, "", 0},
        {"tcp://h:65536", false, "", 0},
        {"tcp://h:", false, "", 0},
        {"tcp://h:x1", false, "", 0},
        {"tcp://", false, "", 0},
        {"udp://h:1", false, "", 0},
        {"tcp://a/b:1", false, "", 0},
    };
    // Fresh settings for each case, so that a host or port taken from an earlier one cannot
    // satisfy a later check.
    for (const auto& c : cases) {
        qel::zre::GossipSettings g;
        EXPECT_EQ(g.set_endpoint(c.in), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(g.endpoint_host, c.host) << c.in;
            // Port 0 is refused on input, so 0 is free to mean that no port was given.
            EXPECT_EQ(g.endpoint_port.value_or(0), c.port) << c.in;
        }
    }
}

TEST(GossipSettings, FromTheEnvironment)
{
    ::setenv("QEL_GOSSIP_CONNECT", "tcp://10.0.0.1:5670, tcp://10.0.0.2:5670", 1);
    ::setenv("QEL_GOSSIP_BIND", "tcp://*:5670", 1);
    ::setenv("QEL_GOSSIP_ENDPOINT", "tcp://198.51.100.7:40000", 1);
    // Read while the variables are set and checked after they are gone, so the settings must hold
    // their own values. Unsetting matters beyond this test: the environment belongs to the
    // process, and agents started later would read it too.
    const auto g = qel::zre::GossipSettings::from_env();
    ::unsetenv("QEL_GOSSIP_CONNECT");
    ::unsetenv("QEL_GOSSIP_BIND");
    ::unsetenv("QEL_GOSSIP_ENDPOINT");
    EXPECT_EQ(g.connect, (std::vector<std::string>{"tcp://10.0.0.1:5670", "tcp://10.0.0.2:5670"}));
    EXPECT_EQ(g.bind, "tcp://*:5670");
    EXPECT_EQ(g.endpoint_host, "198.51.100.7");
    EXPECT_EQ(g.endpoint_port.value_or(0), 40000);
    EXPECT_TRUE(g.enabled());
    EXPECT_FALSE(qel::zre::GossipSettings::from_env().enabled()) << "unset: beacons";
}

TEST(GossipSettings, UuidTextBackToBytes)
{
    // A random UUID must survive the trip to text and back. The refused texts are one digit short
    // (31), the right length but ending in G, which is no hex digit, and plain words.
    const auto u = qel::zre::random_uuid();
    EXPECT_EQ(qel::zre::parse_uuid(qel::zre::uuid_text(u)), u);
    EXPECT_FALSE(qel::zre::parse_uuid("5F096527A0E04E27B46E87383BAF605"));
    EXPECT_FALSE(qel::zre::parse_uuid("5F096527A0E04E27B46E87383BAF605G"));
    EXPECT_FALSE(qel::zre::parse_uuid("not-a-uuid"));
}

// ---------------------------------------------------------------- table

namespace {

// The hub's socket, faked: records what goes to whom; a client can be made to refuse.
struct FakeIo : HubIo {
    // Per client, the messages that send() accepted, in order. A refused message is not recorded,
    // so this is what the client really got.
    std::map<std::string, std::vector<Message>> sent;
    // Clients whose queue counts as full: send() returns false for them until the test takes them
    // out again.
    std::set<std::string> full;
    std::vector<HubEvent> events;
    bool send(const std::string& client, const Message& msg) override
    {
        if (full.count(client)) {
            return false;
        }
        sent[client].push_back(msg);
        return true;
    }
    void event(const HubEvent& ev) override { events.push_back(ev); }
    // The tuples a client heard, last value per key.
    std::map<std::string, std::string> heard(const std::string& client) const
    {
        // Later values overwrite earlier ones, and a withdrawal stays in the map as an empty
        // string. Tests can thus tell a key that was withdrawn (present, empty) from one the
        // client never heard of (absent).
        std::map<std::string, std::string> out;
        const auto it = sent.find(client);
        if (it != sent.end()) {
            for (const auto& m : it->second) {
                if (m.id == msgid_e::publish) {
                    out[m.key] = m.value;
                }
            }
        }
        return out;
    }
    // Counts repeats, which heard() folds together, so it can show that nothing further was sent.
    std::size_t count(const std::string& client, msgid_e id) const
    {
        const auto it = sent.find(client);
        if (it == sent.end()) {
            return 0;
        }
        return static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(),
                                                      [&](const Message& m) { return m.id == id; }));
    }
};

// Drives a HubTable without sockets: messages go in through message(), answers come out in io, and
// time moves through now. The table works on io and clock while it lives, so it is declared after
// them and destroyed first.
struct TableFixture : ::testing::Test {
    FakeIo io;
    qel_test::FakeClock clock;
    // An alias for the clock's own time, so that adding to now moves the time the table sees.
    qel::time_point_t& now = clock.at;
    HubLimits limits = HubLimits::defaults();
    std::unique_ptr<HubTable> table;

    // Starts over with an empty table. A test that changes limits calls this again afterwards,
    // before any client says HELLO; what io has recorded so far is kept.
    void make()
    {
        table = std::make_unique<HubTable>(io, limits, clock);
    }
    void SetUp() override
    {
        now = qel::core::mono_clock::now();
        make();
    }
    void hello(const std::string& c) { table->message(c, of(msgid_e::hello)); }
    void publish(const std::string& c, const std::string& k, const std::string& v)
    {
        table->message(c, pub(k, v));
    }
    // Timed work such as expiry and retries happens in tick(), so moving the clock alone does not
    // trigger it. Tests that write "now +=" without a tick want the next message to meet the new
    // time by itself.
    void advance(std::chrono::milliseconds d)
    {
        now += d;
        table->tick();
    }
};

}  // namespace

TEST_F(TableFixture, TuplesReachEveryClientNowAndLater)
{
    hello("a");
    hello("b");
    publish("a", "A", "tcp://a:1");
    EXPECT_EQ(io.heard("b"), (std::map<std::string, std::string>{{"A", "tcp://a:1"}}));
    // An echo would be wasted traffic, and heard() would show it as A's own tuple.
    EXPECT_TRUE(io.heard("a").empty()) << "no echo to the publisher";
    ASSERT_EQ(io.events.size(), 1U);
    EXPECT_TRUE(io.events[0].join);
    // A copy changes nothing and tells nobody.
    publish("b", "A", "tcp://a:1");
    EXPECT_EQ(io.count("a", msgid_e::publish), 0U);
    EXPECT_EQ(io.events.size(), 1U);
    // A newcomer gets the table on HELLO.
    hello("c");
    EXPECT_EQ(io.heard("c"), (std::map<std::string, std::string>{{"A", "tcp://a:1"}}));
}

TEST_F(TableFixture, AnsweringAsCzmqDoesAndBetter)
{
    table->message("x", of(msgid_e::ping));
    ASSERT_EQ(io.sent["x"].size(), 1U);
    EXPECT_EQ(io.sent["x"][0].id, msgid_e::invalid) << "an unknown client is told to say HELLO";
    hello("x");
    table->message("x", of(msgid_e::ping));
    EXPECT_EQ(io.sent["x"].back().id, msgid_e::pong);
    // PUBLISH before HELLO: kept (CZMQ's client will not send it again), and INVALID.
    publish("y", "Y", "tcp://y:1");
    EXPECT_EQ(io.sent["y"].back().id, msgid_e::invalid);
    ASSERT_TRUE(table->find("Y"));
    EXPECT_EQ(io.heard("x").at("Y"), "tcp://y:1");
}

TEST_F(TableFixture, CleanStopWithdrawsEverywhere)
{
    hello("a");
    hello("b");
    publish("a", "A", "tcp://a:1");
    publish("a", "A", "");
    EXPECT_EQ(io.heard("b").at("A"), "") << "the withdrawal is forwarded";
    // A withdrawn key is not erased at once: the entry stays, marked withdrawn, until
    // withdrawn_keep has passed, and only then does find() come back empty.
    EXPECT_EQ(table->find("A")->state, entry_e::withdrawn);
    EXPECT_FALSE(io.events.back().join);
    EXPECT_STREQ(io.events.back().why, "withdrawn");
    hello("c");
    EXPECT_TRUE(io.heard("c").empty()) << "a newcomer hears nothing of a withdrawn key";
    // The clock has stood still since the withdrawal, so this lands exactly on the limit: an entry
    // expires when its age reaches withdrawn_keep, not one step later.
    advance(limits.withdrawn_keep);
    EXPECT_FALSE(table->find("A"));
}

TEST_F(TableFixture, DeadPublisherIsWithdrawnAfterGraceUnlessItComesBack)
{
    hello("a");
    hello("b");
    // w publishes nothing and stays connected throughout, so what it hears is purely what the hub
    // forwards.
    hello("w");
    publish("a", "A", "tcp://a:1");
    publish("b", "B", "tcp://b:1");
    table->disconnected("a");
    table->disconnected("b");
    EXPECT_EQ(table->find("A")->state, entry_e::orphaned);
    // b reconnects (a new routing id) and publishes again: its tuple is live again.
    hello("b2");
    // The value is the same as before, yet it is not ignored as a copy: the entry was orphaned,
    // and hearing the tuple from a connected client makes it live again.
    publish("b2", "B", "tcp://b:1");
    // One millisecond short of the grace time A is still orphaned; the next millisecond completes
    // it and A is withdrawn. The two steps pin the limit from both sides.
    advance(limits.orphan_grace - 1ms);
    EXPECT_EQ(table->find("A")->state, entry_e::orphaned);
    advance(1ms);
    EXPECT_EQ(table->find("A")->state, entry_e::withdrawn);
    EXPECT_EQ(table->find("B")->state, entry_e::live);
    EXPECT_EQ(io.heard("w").at("A"), "") << "every client hears that A has gone";
    EXPECT_EQ(io.heard("w").at("B"), "tcp://b:1");
    EXPECT_STREQ(io.events.back().why, "gone");
}

TEST_F(TableFixture, FloodOfMadeUpKeysEvictsTheFloodersOwnKeys)
{
    limits.max_entries = 64;
    // Large enough that the forwarding budget never cuts in. Otherwise the flood would be dropped
    // before it reached the table, and eviction would not be tested.
    limits.budget_burst = 100000;
    make();
    hello("real1");
    // Published before the flood, so R1 is the oldest entry. Evicting simply by age would drop it
    // first; it survives because the flooder's own keys go instead.
    publish("real1", "R1", "tcp://r:1");
    hello("flood");
    for (int i = 0; i < 1000; ++i) {
        publish("flood", "fake" + std::to_string(i), "tcp://f:1");
    }
    hello("real2");
    publish("real2", "R2", "tcp://r:2");
    EXPECT_LE(table->entries(), limits.max_entries);
    ASSERT_TRUE(table->find("R1"));
    ASSERT_TRUE(table->find("R2"));
    EXPECT_EQ(table->find("R1")->value, "tcp://r:1");
    EXPECT_EQ(io.heard("real2").at("R1"), "tcp://r:1");
    EXPECT_EQ(io.heard("real1").at("R2"), "tcp://r:2");
    // 1 + 1000 + 1 tuples went in and at most 64 remain, so at least 938 were evicted. The bound
    // of 936 leaves a little room.
    EXPECT_GE(table->evicted(), 1000U - 64U);
}

TEST_F(TableFixture, FullTableEvictsWithdrawnThenOrphanedFirst)
{
    // Room for A, B and C only, so D and E must each push something out. B is older than C and
    // lost its owner before C was withdrawn, yet C goes first: the state of an entry decides
    // before its age. A, D and E are left.
    limits.max_entries = 3;
    make();
    hello("a");
    hello("b");
    hello("c");
    publish("a", "A", "tcp://a:1");
    publish("b", "B", "tcp://b:1");
    publish("c", "C", "tcp://c:1");
    table->disconnected("b");   // B orphaned
    publish("c", "C", "");      // C withdrawn
    publish("a", "D", "tcp://d:1");
    EXPECT_FALSE(table->find("C")) << "the withdrawn entry goes first";
    EXPECT_TRUE(table->find("B"));
    publish("a", "E", "tcp://e:1");
    EXPECT_FALSE(table->find("B")) << "then the orphan";
    EXPECT_TRUE(table->find("A"));
    EXPECT_EQ(table->entries(), 3U);
}

TEST_F(TableFixture, ForwardingBudgetBoundsAFlood)
{
    limits.budget_burst = 10;
    limits.budget_refill = 5;
    make();
    hello("a");
    hello("b");
    // The clock stands still during the loop, so nothing refills: the first 10 publishes use up
    // the burst and the other 20 are dropped, not queued. The HELLO from a took nothing from the
    // budget.
    for (int i = 0; i < 30; ++i) {
        publish("a", "k" + std::to_string(i), "v");
    }
    EXPECT_EQ(table->entries(), 10U);
    EXPECT_EQ(table->dropped_over_budget(), 20U);
    // No tick() here: the refill is worked out when the next message arrives, from the time that
    // has passed.
    now += 1s;
    publish("a", "late", "v");
    EXPECT_TRUE(table->find("late")) << "the budget refills";
}

TEST_F(TableFixture, ClientTableIsBoundedAndTheQuietestGoes)
{
    limits.max_clients = 3;
    make();
    hello("a");
    now += 1ms;
    hello("b");
    now += 1ms;
    hello("c");
    // Sending anything counts as activity. a said HELLO first, but this publish makes it as recent
    // as c, which leaves b with the oldest activity when d needs a place.
    publish("a", "A", "tcp://a:1");
    now += 1ms;
    hello("d");  // b is the quietest
    EXPECT_EQ(table->clients(), 3U);
    publish("c", "C", "tcp://c:1");
    EXPECT_FALSE(io.heard("b").count("C"));
    EXPECT_TRUE(io.heard("d").count("C"));
}

TEST_F(TableFixture, AClientWithAFullQueueGetsTheRestLater)
{
    for (int i = 0; i < 5; ++i) {
        hello("p" + std::to_string(i));
        publish("p" + std::to_string(i), "K" + std::to_string(i), "tcp://p:" + std::to_string(i));
    }
    io.full.insert("slow");
    hello("slow");
    // heard() keeps the last value for a key, so this checks that the newest K0 is the one slow
    // ends up with. A stale copy delivered after it would show as the old endpoint.
    publish("p0", "K0", "tcp://moved:1");  // forwarded while slow is full
    EXPECT_TRUE(io.heard("slow").empty());
    io.full.clear();
    advance(10ms);
    EXPECT_TRUE(io.heard("slow").empty()) << "a full client is not retried at once";
    // The clock now stands 110 ms past the refusal, which is beyond the pause before a retry; 10
    // ms was not.
    advance(100ms);
    const auto got = io.heard("slow");
    EXPECT_EQ(got.size(), 5U);
    EXPECT_EQ(got.at("K0"), "tcp://moved:1");
}

// A secure hub relays only tuples that carry their node's key: a secure Zyre node given
// one without aborts. Withdrawals (empty values) pass as ever.
TEST_F(TableFixture, SecureHubDropsTuplesWithoutAKey)
{
    limits.keyed_values = true;
    make();
    hello("a");
    hello("b");
    // Forty characters is the Z85 length of a 32-byte CURVE key. The table judges the form of the
    // key and cannot know whether it belongs to anyone.
    const std::string key(40, 'k');
    publish("a", "A", "tcp://a:1");
    publish("a", "B", "tcp://b:1|short");
    EXPECT_FALSE(table->find("A"));
    EXPECT_FALSE(table->find("B"));
    // A has no separator and B has one followed by too few characters; both count as keyless and
    // neither is stored.
    EXPECT_EQ(table->keyless(), 2U);
    publish("a", "C", "tcp://c:1|" + key);
    EXPECT_EQ(io.heard("b"), (std::map<std::string, std::string>{{"C", "tcp://c:1|" + key}}));
    publish("a", "C", "");
    EXPECT_EQ(table->find("C")->state, entry_e::withdrawn);
}

TEST(GossipCodec, KeyedTupleValues)
{
    const std::string key = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
    struct Case {
        std::string value;
        bool keyed;
    };
    // Form alone decides: exactly 40 characters from the Z85 alphabet after the bar. Dropping one
    // character leaves 39, and forty quote marks have the right length but the wrong alphabet. The
    // bar itself is not a Z85 character, so it cannot be part of a key.
    const std::vector<Case> cases = {
        {"tcp://10.0.0.1:49152|" + key, true},
        {"tcp://[fd00::1]:49152|" + key, true},
        {"tcp://10.0.0.1:49152", false},
        {"tcp://10.0.0.1:49152|", false},
        {"tcp://10.0.0.1:49152|" + key.substr(1), false},
        {"tcp://10.0.0.1:49152|" + std::string(40, '"'), false},  // not Z85
    };
    for (const auto& c : cases) {
        const auto got = split_keyed(c.value);
        EXPECT_EQ(got.has_value(), c.keyed) << c.value;
        if (got) {
            EXPECT_EQ(got->second, key);
            // Joining the halves must give the input again, so nothing of the endpoint is lost,
            // brackets and port included.
            EXPECT_EQ(got->first + "|" + key, c.value);
        }
    }
}

// ---------------------------------------------------------------- on sockets

namespace {

// Polls the items that items() gives, a slice at a time, letting handle() take what came
// (whatever it was, so that timers run too), until done() or the time-out; false on the
// time-out. items() is asked again each round, since what is polled may change.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds slice,
                const std::function<std::vector<zmq_pollitem_t>()>& items,
                const std::function<void(std::vector<zmq_pollitem_t>&)>& handle)
{
    // done() is asked before the clock is looked at, so a condition that came true in the last
    // slice still counts as success. The time-out is only checked between rounds and can be
    // overrun by one slice plus whatever handle() takes.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::vector<zmq_pollitem_t> polled = items();
        // The result is not needed: if nothing arrives, revents stays 0 and handle() still runs,
        // which keeps the timers going.
        zmq_poll(polled.data(), static_cast<int>(polled.size()), slice.count());
        handle(polled);
    }
    return true;
}

// Runs a hub and clients in this thread until done() or the time-out.
struct Net {
    // Declared first so it is destroyed last: ending a ZeroMQ context waits for its sockets to be
    // closed. For the same reason tests declare their clients and raw sockets after the Net.
    zmq::context_t ctx{1};
    // Null until start_hub(), and left null by tests that use CZMQ's hub; run() then services the
    // clients alone.
    std::unique_ptr<Hub> hub;
    std::vector<HubEvent> hub_events;
    std::string hub_ep;

    // A short orphan grace, so the tests that wait for it stay quick.
    static constexpr std::chrono::milliseconds GRACE{1000};

    // With "*" as the port the system picks a free one, and hub_ep holds the real endpoint for
    // clients to use. Passing that endpoint back in later brings up a new, empty hub at the same
    // address.
    void start_hub(const std::string& ep = "tcp://127.0.0.1:*")
    {
        HubLimits limits = HubLimits::defaults();
        limits.orphan_grace = GRACE;
        hub = std::make_unique<Hub>(ctx, limits);
        hub->on_event([this](const HubEvent& e) { hub_events.push_back(e); });
        hub->bind(ep);
        hub_ep = hub->last_endpoint();
    }

    bool run(const std::vector<Client*>& clients, const std::function<bool()>& done,
             std::chrono::milliseconds timeout)
    {
        // The order matters: the hub's item first if there is one, then the clients' items in the
        // order given. The handler below finds its way through the array by that order alone.
        const auto items = [&] {
            std::vector<zmq_pollitem_t> all;
            if (hub) {
                all.push_back({hub->socket().handle(), 0, ZMQ_POLLIN, 0});
            }
            for (auto* c : clients) {
                const auto ci = c->items();
                all.insert(all.end(), ci.begin(), ci.end());
            }
            return all;
        };
        const auto handle = [&](std::vector<zmq_pollitem_t>& polled) {
            // Walks the polled array in step with items(). With a hub, its item is at 0 and the
            // clients start at 1; without one they start at 0.
            std::size_t at = 0;
            if (hub) {
                if (polled[0].revents & ZMQ_POLLIN) {
                    hub->input();
                }
                // Runs every round, input or not, since the end of an orphan's grace time comes
                // with no message to announce it.
                hub->tick();
                at = 1;
            }
            for (auto* c : clients) {
                // Taken before handle() and tick(), which may change what the client polls. It has
                // to match the number of items this client put into the array, or the clients
                // after it would read each other's results.
                const std::size_t n = c->items().size();
                c->handle(polled.data() + at, n);
                c->tick();
                at += n;
            }
        };
        return poll_until(done, timeout, std::chrono::milliseconds(10), items, handle);
    }
};

// Keeps the last value delivered per key; empty means withdrawn. The callback holds a pointer to
// this object, so a Heard must outlive the Client it serves and must not be moved.
struct Heard {
    std::map<std::string, std::string> tuples;
    Client::deliver_fn fn()
    {
        return [this](const std::string& k, const std::string& v) { tuples[k] = v; };
    }
};

}  // namespace

TEST(GossipNet, ClientsMeetThroughOurHubAndWithdrawOnStop)
{
    Net net;
    net.start_hub();
    Heard ha, hb;
    Client a(net.ctx, {net.hub_ep}, "A", "tcp://a:1", "a", ha.fn());
    // On the heap so that it can be destroyed in the middle of the test while the hub and a go on
    // running.
    auto b = std::make_unique<Client>(net.ctx, std::vector<std::string>{net.hub_ep}, "B",
                                      "tcp://b:1", "b", hb.fn());
    ASSERT_TRUE(net.run({&a, b.get()}, [&] { return ha.tuples.count("B") && hb.tuples.count("A"); },
                        5s));
    EXPECT_EQ(ha.tuples["B"], "tcp://b:1");
    b->withdraw();
    b.reset();
    // operator[] creates an empty entry for a key never heard, which would satisfy this at once.
    // It proves a withdrawal only because B's real endpoint was checked above.
    ASSERT_TRUE(net.run({&a}, [&] { return ha.tuples["B"].empty(); }, 5s));
    EXPECT_EQ(net.hub->table().find("B")->state, entry_e::withdrawn);
}

TEST(GossipNet, OurHubIsPingedRarelyCzmqsOftenEnough)
{
    Net net;
    net.start_hub();
    Heard ha;
    Client a(net.ctx, {net.hub_ep}, "A", "tcp://a:1", "a", ha.fn());
    ASSERT_TRUE(net.run({&a}, [&] { return net.hub->table().live() == 1; }, 5s));
    // A condition that is never true simply runs the net for the whole time. The result is false
    // by design and is ignored.
    net.run({&a}, [] { return false; }, 2s);
    // The PING before HELLO that tells the kinds apart, and no more in two seconds.
    EXPECT_EQ(net.hub->table().pings(), 1U);
}

TEST(GossipNet, RestartedHubIsRepopulatedByItsClients)
{
    Net net;
    net.start_hub();
    const std::string ep = net.hub_ep;
    Heard ha, hb;
    Client a(net.ctx, {ep}, "A", "tcp://a:1", "a", ha.fn());
    Client b(net.ctx, {ep}, "B", "tcp://b:1", "b", hb.fn());
    ASSERT_TRUE(net.run({&a, &b}, [&] { return net.hub->table().live() == 2; }, 5s));
    // Closes the hub's socket and discards its table. The clients stay as they are, so two live
    // entries in the next hub can only come from them publishing again.
    net.hub.reset();
    // With no hub the clients still run for a moment, so they live through the outage instead of
    // finding the new hub straight away.
    net.run({&a, &b}, [] { return false; }, 200ms);
    net.start_hub(ep);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(net.run({&a, &b}, [&] { return net.hub->table().live() == 2; }, 5s));
    // A third client joining now hears both.
    Heard hc;
    Client c(net.ctx, {ep}, "C", "tcp://c:1", "c", hc.fn());
    ASSERT_TRUE(net.run({&a, &b, &c}, [&] { return hc.tuples.size() == 2; }, 5s));
    // Measured from the restart to this point, so it includes the time the third client took to
    // join and hear both tuples.
    RecordProperty("repopulated_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - t0)
                                                          .count()));
}

TEST(GossipNet, KilledClientsTupleIsWithdrawnAfterGrace)
{
    Net net;
    net.start_hub();
    Heard ha;
    Client a(net.ctx, {net.hub_ep}, "A", "tcp://a:1", "a", ha.fn());
    {
        // No withdraw(): the connection just goes, as when the process is killed.
        Heard hx;
        Client x(net.ctx, {net.hub_ep}, "X", "tcp://x:1", "x", hx.fn());
        ASSERT_TRUE(net.run({&a, &x}, [&] { return ha.tuples.count("X") == 1; }, 5s));
    }
    ASSERT_TRUE(net.run({&a}, [&] {
        const auto e = net.hub->table().find("X");
        // The pointer test comes first because find() gives nothing for a key the table does not
        // hold.
        return e && e->state == entry_e::orphaned;
    }, 5s));
    ASSERT_TRUE(net.run({&a}, [&] { return ha.tuples["X"].empty(); },
                        Net::GRACE + 3s));
}

TEST(GossipNet, GarbageDoesNotStopOurHub)
{
    Net net;
    net.start_hub();
    zmq::socket_t raw(net.ctx, zmq::socket_type::dealer);
    raw.set(zmq::sockopt::linger, 0);
    raw.connect(net.hub_ep);
    // Three malformed messages follow: one byte, a PUBLISH claiming a value of 4 GiB, and a PING
    // split over two frames. zmq::str_buffer leaves out the literal's closing zero, so the lengths
    // are exactly as written.
    raw.send(zmq::str_buffer("x"), zmq::send_flags::none);
    raw.send(zmq::str_buffer("\xAA\xA0\x02\x01\x01k\xFF\xFF\xFF\xFF"), zmq::send_flags::none);
    raw.send(zmq::str_buffer("\xAA\xA0\x03\x01"), zmq::send_flags::sndmore);  // two frames
    raw.send(zmq::str_buffer("\xAA\xA0\x03\x01"), zmq::send_flags::none);
    // Past the frame cap: libzmq drops the connection.
    raw.send(zmq::buffer(std::string(2000, 'y')), zmq::send_flags::none);
    Heard ha, hb;
    Client a(net.ctx, {net.hub_ep}, "A", "tcp://a:1", "a", ha.fn());
    Client b(net.ctx, {net.hub_ep}, "B", "tcp://b:1", "b", hb.fn());
    ASSERT_TRUE(net.run({&a, &b}, [&] {
        return ha.tuples.count("B") && hb.tuples.count("A") && net.hub->malformed() >= 3;
    }, 5s));
    // Exactly three: the two-frame message counts once, and the oversized one never reaches the
    // hub because libzmq refuses it first.
    EXPECT_EQ(net.hub->malformed(), 3U);
}

TEST(GossipNet, FloodOfFakePublishesKeepsNoRealNodeOut)
{
    Net net;
    net.start_hub();
    zmq::socket_t flood(net.ctx, zmq::socket_type::dealer);
    flood.set(zmq::sockopt::linger, 0);
    // Zero means no limit on queued messages. The hub runs in this same thread and reads nothing
    // until net.run(), so with a limit the sending loop could block for good.
    flood.set(zmq::sockopt::sndhwm, 0);
    flood.connect(net.hub_ep);
    flood.send(zmq::buffer(encode(of(msgid_e::hello))), zmq::send_flags::none);
    // Three times what the table can hold, so the flood must meet the budget or eviction, whatever
    // the hub's speed.
    const int fakes = 3 * static_cast<int>(qel::bounds::GOSSIP_MAX_ENTRIES);
    for (int i = 0; i < fakes; ++i) {
        flood.send(zmq::buffer(encode(pub("fake" + std::to_string(i), "tcp://10.0.0.1:1"))),
                   zmq::send_flags::none);
    }
    Heard ha, hb;
    Client a(net.ctx, {net.hub_ep}, "A", "tcp://a:1", "a", ha.fn());
    Client b(net.ctx, {net.hub_ep}, "B", "tcp://b:1", "b", hb.fn());
    ASSERT_TRUE(net.run({&a, &b}, [&] { return ha.tuples.count("B") && hb.tuples.count("A"); }, 10s));
    // Let the whole flood arrive, then look at what it cost.
    net.run({&a, &b}, [] { return false; }, 500ms);
    EXPECT_LE(net.hub->table().entries(), qel::bounds::GOSSIP_MAX_ENTRIES);
    EXPECT_GT(net.hub->table().dropped_over_budget(), 0U) << "the flood ran past its budget";
    EXPECT_EQ(net.hub->table().find("A")->state, entry_e::live);
    EXPECT_EQ(net.hub->table().find("B")->state, entry_e::live);
    // A newcomer still hears of both real nodes.
    Heard hc;
    Client c(net.ctx, {net.hub_ep}, "C", "tcp://c:1", "c", hc.fn());
    ASSERT_TRUE(net.run({&a, &b, &c}, [&] { return hc.tuples.count("A") && hc.tuples.count("B"); }, 10s));
}

// ---------------------------------------------------------------- CZMQ's zgossip

namespace {

// Reads lines until every wanted one has come, in any order.
bool wait_lines(qel_test::Child& child, std::set<std::string> wanted, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Lines that are not wanted are read and passed over. The time-out covers the whole wait, so
    // each read gets only what is left of it; no line in that time means failure.
    while (!wanted.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const auto line = child.read_line(left);
        if (!line) {
            return false;
        }
        wanted.erase(*line);
    }
    return true;
}

// Starts the CZMQ helper as its own process. The first argument picks its role (hub, client or
// node); after that the tests talk to it in lines: it prints PORT, DELIVER, ENTER and EXIT, takes
// PUBLISH, and ends when its input is closed.
std::unique_ptr<qel_test::Child> czmq_tool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{std::string(QEL_TOOL_DIR) + "/tool_czmq_gossip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<qel_test::Child>(argv);
}

}  // namespace

TEST(GossipCzmq, OurClientsMeetThroughCzmqsHub)
{
    auto hub = czmq_tool({"hub"});
    std::string line;
    ASSERT_TRUE(hub->wait_line("PORT ", 5s, &line));
    const std::string ep = "tcp://127.0.0.1:" + line.substr(5);
    Net net;
    Heard ha, hb;
    Client a(net.ctx, {ep}, "A", "tcp://a:1", "a", ha.fn());
    Client b(net.ctx, {ep}, "B", "tcp://b:1", "b", hb.fn());
    ASSERT_TRUE(net.run({&a, &b}, [&] { return ha.tuples.count("B") && hb.tuples.count("A"); }, 5s));
    // Well past CZMQ's one-second client expiry, a newcomer is still forwarded to both.
    net.run({&a, &b}, [] { return false; }, 1500ms);
    Heard hc;
    Client c(net.ctx, {ep}, "C", "tcp://c:1", "c", hc.fn());
    // Two tuples for C are A and B.
    ASSERT_TRUE(net.run({&a, &b, &c},
                        [&] { return ha.tuples.count("C") && hb.tuples.count("C") && hc.tuples.size() == 2; },
                        5s));
    // CZMQ's hub hears our withdrawal as a new value and passes it on.
    c.withdraw();
    ASSERT_TRUE(net.run({&a, &b}, [&] { return ha.tuples["C"].empty() && hb.tuples["C"].empty(); }, 5s));
    // A tuple published into CZMQ's hub by its own application reaches us byte-exact.
    hub->write_line("PUBLISH Z tcp://z:9");
    ASSERT_TRUE(net.run({&a}, [&] { return ha.tuples.count("Z"); }, 5s));
    EXPECT_EQ(ha.tuples["Z"], "tcp://z:9");
}

TEST(GossipCzmq, CzmqClientJoinsOurHub)
{
    Net net;
    net.start_hub();
    Heard ha;
    Client a(net.ctx, {net.hub_ep}, "A", "tcp://a:1", "a", ha.fn());
    auto cz = czmq_tool({"client", net.hub_ep});
    cz->write_line("PUBLISH Z tcp://z:9");
    ASSERT_TRUE(net.run({&a}, [&] { return ha.tuples.count("Z") == 1; }, 5s));
    EXPECT_EQ(ha.tuples["Z"], "tcp://z:9");
    std::string line;
    // It hears our tuple, and later ones, though it never pings.
    ASSERT_TRUE(cz->wait_line("DELIVER A tcp://a:1", 5s));
    net.run({&a}, [] { return false; }, 1500ms);
    Heard hb;
    Client b(net.ctx, {net.hub_ep}, "B", "tcp://b:1", "b", hb.fn());
    // done() is called again every round and a line once read is gone, so the find has to be
    // remembered. The 1 ms read keeps this check from holding up the hub, which runs in the same
    // thread.
    bool seen = false;
    ASSERT_TRUE(net.run({&a, &b}, [&] {
        auto l = cz->read_line(1ms);
        seen = seen || (l && *l == "DELIVER B tcp://b:1");
        return seen;
    }, 5s));
    // Its clean exit closes the connection: its tuple is withdrawn after the grace time.
    cz->close_stdin();
    ASSERT_TRUE(cz->wait_exit(5s).has_value());
    // The hub was not serviced while the test waited for the process to exit, so it notices the
    // closed connection only now and the grace time starts here.
    ASSERT_TRUE(net.run({&a}, [&] { return ha.tuples["Z"].empty(); },
                        Net::GRACE + 3s));
}

// ---------------------------------------------------------------- ZRE agents on gossip

namespace {

// Events of several agents, gathered until a condition holds.
struct Watch {
    // The full history, never cleared: events taken in during one until() still count in a later
    // one.
    std::map<std::string, std::vector<qel::zre::Event>> got;  // by the watching agent's name

    bool until(const std::vector<qel::zre::Agent*>& agents, const std::function<bool()>& done,
               std::chrono::milliseconds timeout)
    {
        const auto items = [&] {
            std::vector<zmq_pollitem_t> all;
            for (auto* a : agents) {
                all.push_back({a->socket()->handle(), 0, ZMQ_POLLIN, 0});
            }
            return all;
        };
        const auto handle = [&](std::vector<zmq_pollitem_t>&) {
            for (auto* a : agents) {
                // Drains every agent whatever the poll said, so a round leaves no event waiting
                // behind another.
                while (auto ev = a->recv_event()) {
                    got[a->name()].push_back(*ev);
                }
            }
        };
        return poll_until(done, timeout, std::chrono::milliseconds(20), items, handle);
    }
    // The peers `who` has seen enter and not leave, by name.
    std::map<std::string, qel::zre::Event> present(const std::string& who) const
    {
        // Replays the history in order. Whatever is not an enter counts as the peer leaving, so
        // this fits agents that only come and go; a test in which they also exchange messages
        // would see peers vanish here.
        std::map<std::string, qel::zre::Event> out;
        const auto it = got.find(who);
        if (it == got.end()) {
            return out;
        }
        for (const auto& ev : it->second) {
            if (ev.type == qel::zre::event_e::enter) {
                out[ev.peer_name] = ev;
            } else {
                out.erase(ev.peer_name);
            }
        }
        return out;
    }
    // Looks at the whole history, so it stays true after the peer has left, unlike present().
    bool entered(const std::string& who, const std::string& name) const
    {
        const auto it = got.find(who);
        return it != got.end() && std::any_of(it->second.begin(), it->second.end(), [&](const auto& ev) {
                   return ev.type == qel::zre::event_e::enter && ev.peer_name == name;
               });
    }
};

// Counts ZRE beacons heard on the default port while it lives.
struct BeaconEar {
    int fd{-1};
    BeaconEar()
    {
        // Non-blocking, so heard() can empty the queue without waiting. The two reuse options set
        // below let agents bind the same port while this socket is open, and the zeroed address
        // listens on all interfaces.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(qel::zre::DEFAULT_BEACON_PORT);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    }
    ~BeaconEar() { ::close(fd); }
    // Takes the waiting datagrams off the socket, so a second call counts only newer ones. One
    // recv is one datagram, and being cut to 64 bytes does not change the count.
    int heard() const
    {
        int n = 0;
        char buf[64];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
            ++n;
        }
        return n;
    }
};

}  // namespace

TEST(GossipAgent, AgentsMeetThroughAHubWithoutBeaconsAndLeaveCleanly)
{
    REQUIRE_PRIVATE_NETNS();
    // Opened before any agent exists, so that even a beacon sent during start-up would be counted.
    BeaconEar ear;
    qel::zre::Agent h("H"), a("A"), b("B");
    h.set_gossip_bind("tcp://127.0.0.1:5690");
    a.set_gossip_connect("tcp://127.0.0.1:5690");
    b.set_gossip_connect("tcp://127.0.0.1:5690");
    h.set_header("role", "hub");
    a.set_header("role", "a");
    b.set_header("role", "b");
    ASSERT_EQ(h.start(), 0);
    ASSERT_EQ(a.start(), 0);
    ASSERT_EQ(b.start(), 0);
    Watch w;
    ASSERT_TRUE(w.until({&h, &a, &b}, [&] {
        // A and B were given only H's address, so seeing each other means the hub passed their
        // tuples on. H is both hub and an ordinary peer, hence two for each.
        return w.present("H").size() == 2 && w.present("A").size() == 2 && w.present("B").size() == 2;
    }, 10s));
    EXPECT_EQ(w.present("A").at("B").headers.at("role"), "b");
    EXPECT_EQ(w.present("B").at("H").headers.at("role"), "hub");
    EXPECT_EQ(w.present("A").at("B").peer_addr, b.endpoint());
    b.stop();
    ASSERT_TRUE(w.until({&h, &a}, [&] {
        return !w.present("A").count("B") && !w.present("H").count("B");
    }, 3s)) << "a clean stop says GOODBYE";
    EXPECT_EQ(ear.heard(), 0) << "gossip agents send no beacon";
}

TEST(GossipAgent, SecondAgentAskedToServeTheSameHubJoinsIt)
{
    REQUIRE_PRIVATE_NETNS();
    // QEL_GOSSIP_BIND is read by every agent of a process: the first serves, the others
    // find the endpoint taken and use that hub.
    qel::zre::Agent a("A"), b("B"), c("C");
    a.set_gossip_bind("tcp://*:5696");
    b.set_gossip_bind("tcp://*:5696");
    c.set_gossip_connect("tcp://127.0.0.1:5696");
    ASSERT_EQ(a.start(), 0);
    ASSERT_EQ(b.start(), 0);
    ASSERT_EQ(c.start(), 0);
    Watch w;
    ASSERT_TRUE(w.until({&a, &b, &c}, [&] {
        return w.present("A").size() == 2 && w.present("B").size() == 2 && w.present("C").size() == 2;
    }, 10s));
}

TEST(GossipAgent, PublishedEndpointCanBeChosen)
{
    REQUIRE_PRIVATE_NETNS();
    qel::zre::Agent h("H"), a("A");
    h.set_gossip_bind("tcp://127.0.0.1:5691");
    a.set_gossip_connect("tcp://127.0.0.1:5691");
    EXPECT_FALSE(a.set_gossip_endpoint("udp://127.0.0.1:1"));
    EXPECT_FALSE(a.set_gossip_endpoint("tcp://127.0.0.1:0"));
    ASSERT_TRUE(a.set_gossip_endpoint("tcp://127.0.0.1:5692"));
    // A host without a port: the agent fills in the port it listens on, so only the front of the
    // endpoint can be checked below, where rfind() at position 0 means "starts with".
    ASSERT_TRUE(h.set_gossip_endpoint("tcp://127.0.0.1"));
    ASSERT_EQ(h.start(), 0);
    ASSERT_EQ(a.start(), 0);
    EXPECT_EQ(a.endpoint(), "tcp://127.0.0.1:5692");
    EXPECT_EQ(h.endpoint().rfind("tcp://127.0.0.1:", 0), 0U);
    Watch w;
    ASSERT_TRUE(w.until({&h, &a}, [&] { return w.present("H").count("A") == 1; }, 10s));
    EXPECT_EQ(w.present("H").at("A").peer_addr, "tcp://127.0.0.1:5692");
}

TEST(GossipAgent, StaleTupleOfADeadNodeNeverEnters)
{
    REQUIRE_PRIVATE_NETNS();
    // A hub that keeps a dead node's tuple (as CZMQ's does): a client that stays
    // connected publishes an endpoint where nobody listens.
    Net net;
    net.start_hub("tcp://127.0.0.1:5693");
    Heard hs;
    // The key is 32 hex digits and so reads as a proper UUID; only the endpoint is dead. The
    // second client has a working key for the table but not for an agent, which needs a UUID.
    Client stale(net.ctx, {net.hub_ep}, "0123456789ABCDEF0123456789ABCDEF", "tcp://127.0.0.1:5999",
                 "stale", hs.fn());
    Client junk(net.ctx, {net.hub_ep}, "not-a-uuid", "tcp://127.0.0.1:5998", "junk", hs.fn());
    ASSERT_TRUE(net.run({&stale, &junk}, [&] { return net.hub->table().live() == 2; }, 5s));
    qel::zre::Agent a("A"), b("B");
    a.set_gossip_connect(net.hub_ep);
    b.set_gossip_connect(net.hub_ep);
    ASSERT_EQ(a.start(), 0);
    ASSERT_EQ(b.start(), 0);
    Watch w;
    // The watch belongs to this thread; the serving thread only learns that it may end.
    std::atomic<bool> done{false};
    // From here until join() the hub and both clients belong to the other thread, since ZeroMQ
    // sockets must not be used from two threads at once. Its own time-out ends it even if done is
    // never set.
    std::thread serve([&] { net.run({&stale, &junk}, [&] { return done.load(); }, 10s); });
    const bool met = w.until({&a, &b}, [&] { return w.entered("A", "B") && w.entered("B", "A"); }, 10s);
    done = true;
    // Joined before the ASSERT on met: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    serve.join();
    ASSERT_TRUE(met);
    for (const auto& who : {"A", "B"}) {
        for (const auto& ev : w.got[who]) {
            EXPECT_TRUE(ev.peer_name == "A" || ev.peer_name == "B") << who << " saw " << ev.peer_name;
        }
    }
}

TEST(GossipCzmq, ZreNodeOnCzmqsGossipAndOursSeeEachOther)
{
    REQUIRE_PRIVATE_NETNS();
    // Our hub; one of our agents; and a node whose gossip is CZMQ's actor, which joins
    // our hub as a CZMQ client.
    qel::zre::Agent h("H"), a("A");
    h.set_gossip_bind("tcp://127.0.0.1:5694");
    h.set_header("role", "hub");
    a.set_gossip_connect("tcp://127.0.0.1:5694");
    a.set_header("role", "a");
    ASSERT_EQ(h.start(), 0);
    ASSERT_EQ(a.start(), 0);
    auto z = czmq_tool({"node", "tcp://127.0.0.1:5694", "Z", "role=z", "x=1"});
    Watch w;
    ASSERT_TRUE(w.until({&h, &a}, [&] { return w.present("A").count("Z") && w.present("H").count("Z"); }, 10s));
    // The whole set is compared, so a header that was lost, altered or added on the way would
    // show.
    EXPECT_EQ(w.present("A").at("Z").headers, (qel::headerset_t{{"role", "z"}, {"x", "1"}}));
    ASSERT_TRUE(z->wait_line("ENTER A role=a", 5s));
    // Our clean stop reaches it as EXIT.
    a.stop();
    ASSERT_TRUE(z->wait_line("EXIT A", 5s));
    // And its clean stop reaches us.
    z->close_stdin();
    ASSERT_TRUE(w.until({&h}, [&] { return !w.present("H").count("Z"); }, 5s));
    ASSERT_TRUE(z->wait_exit(5s).has_value());
}

TEST(GossipCzmq, OurAgentsAndACzmqGossipNodeMeetThroughCzmqsHub)
{
    REQUIRE_PRIVATE_NETNS();
    auto hub = czmq_tool({"hub"});
    std::string line;
    ASSERT_TRUE(hub->wait_line("PORT ", 5s, &line));
    const std::string ep = "tcp://127.0.0.1:" + line.substr(5);
    qel::zre::Agent a("A"), b("B");
    a.set_gossip_connect(ep);
    b.set_gossip_connect(ep);
    a.set_header("role", "a");
    b.set_header("role", "b");
    ASSERT_EQ(a.start(), 0);
    ASSERT_EQ(b.start(), 0);
    auto z = czmq_tool({"node", ep, "Z", "role=z"});
    Watch w;
    ASSERT_TRUE(w.until({&a, &b}, [&] {
        return w.present("A").count("B") && w.present("B").count("A") && w.present("A").count("Z");
    }, 10s));
    EXPECT_EQ(w.present("A").at("B").headers.at("role"), "b");
    EXPECT_EQ(w.present("A").at("Z").headers.at("role"), "z");
    // The node may meet A and B in either order, so the two lines are awaited as a set.
    ASSERT_TRUE(wait_lines(*z, {"ENTER A role=a", "ENTER B role=b"}, 10s));
    b.stop();
    ASSERT_TRUE(w.until({&a}, [&] { return !w.present("A").count("B"); }, 5s));
    ASSERT_TRUE(z->wait_line("EXIT B", 5s));
}

// The fuzz entry point itself, so the replay above runs exactly what the fuzzer runs.
#include "../fuzz/fuzz_gossip.cpp"

// A secure agent's gossip, fed by a hub we play by hand: it publishes "ENDPOINT|KEY", takes
// each tuple's key as the peer's, ignores tuples without one, and keeps the key a UUID
// was first heard with (a later tuple naming another key changes nothing).
TEST(GossipMode, SecureTuplesCarryKeysBoundToTheirUuid)
{
    zmq::context_t ctx(1);
    // A ROUTER puts the sender's id in front of what it receives and needs the same id in front of
    // what it sends. The test must therefore hear from the agent once before it can tell it
    // anything.
    zmq::socket_t fake_hub(ctx, zmq::socket_type::router);
    fake_hub.bind("inproc://fake-hub");
    qel::zre::GossipSettings settings;
    settings.connect = {"inproc://fake-hub"};
    const auto me = qel::Security::transient();
    std::vector<std::tuple<std::string, std::string, std::string>> found;
    qel::zre::raw_uuid_t self{};
    // Makes the agent's own UUID differ from those of the peers announced below.
    self[0] = 0xEE;
    const std::string published = "tcp://10.0.0.9:49152|" + me.public_key();
    qel::zre::GossipMode mode(
        ctx, settings, self, published, "me",
        [&](const qel::zre::raw_uuid_t& u, const std::string& ep, const std::string& key) {
            found.emplace_back(qel::zre::uuid_text(u), ep, key);
        },
        [](const qel::zre::raw_uuid_t&) {}, me);
    std::string client_id;
    std::string said;
    const auto pump = [&](std::chrono::milliseconds for_) {
        const auto end = std::chrono::steady_clock::now() + for_;
        while (std::chrono::steady_clock::now() < end) {
            auto items = mode.items();
            items.push_back({fake_hub.handle(), 0, ZMQ_POLLIN, 0});
            zmq_poll(items.data(), static_cast<int>(items.size()), 10);
            // The hub's item was appended last, so the agent is handed all but that one.
            mode.handle(items.data(), items.size() - 1);
            if (items.back().revents & ZMQ_POLLIN) {
                zmq::message_t id, body;
                (void)fake_hub.recv(id);
                (void)fake_hub.recv(body);
                client_id = id.to_string();
                const Decoded d = decode(body.to_string_view(), 1024);
                // HELLO and PING carry no tuple; only a PUBLISH updates what the agent is known to
                // have said.
                if (d.msg.id == msgid_e::publish) said = d.msg.value;
            }
        }
    };
    for (auto until = std::chrono::steady_clock::now() + 5s;
         said.empty() && std::chrono::steady_clock::now() < until;) {
        pump(20ms);
    }
    ASSERT_FALSE(client_id.empty()) << "the agent never said HELLO to its hub";
    EXPECT_EQ(said, published);
    const auto tell = [&](const std::string& key, const std::string& value) {
        Message m;
        m.id = msgid_e::publish;
        m.key = key;
        m.value = value;
        fake_hub.send(zmq::buffer(client_id), zmq::send_flags::sndmore);
        fake_hub.send(zmq::buffer(encode(m)));
    };
    const std::string k1 = qel::Security::transient().public_key();
    const std::string k2 = qel::Security::transient().public_key();
    const std::string u1(32, 'A'), u2(32, 'B');
    tell(u1, "tcp://10.0.0.1:49152|" + k1);
    tell(u2, "tcp://10.0.0.2:49152");                 // no key: not a secure peer
    tell(u1, "tcp://10.0.0.3:49152|" + k2);           // another key for a known UUID
    tell(u1, "tcp://10.0.0.1:49152|" + k1);           // the same again: offered again
    // In order on one connection: anything wrongly taken shows before the last one.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         found.size() < 2 && std::chrono::steady_clock::now() < until;) {
        pump(20ms);
    }
    // Of the four tuples only the first and the last are offered. The second has no key, and the
    // third names k2 for a UUID already bound to k1, so its new endpoint is ignored as well.
    ASSERT_EQ(found.size(), 2U);
    for (const auto& f : found) {
        EXPECT_EQ(std::get<0>(f), u1);
        EXPECT_EQ(std::get<1>(f), "tcp://10.0.0.1:49152");
        EXPECT_EQ(std::get<2>(f), k1);
    }
    // What the agent offers itself again each interval keeps the bound key too.
    found.clear();
    // Calls the found callback directly, without any traffic. One result means the refused tuples
    // were not stored either.
    mode.reoffer();
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(std::get<2>(found[0]), k1);

    // The bindings are bounded: past the bound the oldest (u1's) is forgotten, and u1 may
    // then come with another key.
    found.clear();
    // With u1 already bound, this many new UUIDs is one more than the bound allows, which pushes
    // out the oldest binding, u1's.
    const std::size_t more = qel::bounds::GOSSIP_MAX_KEY_BINDINGS;
    for (std::size_t i = 0; i < more; ++i) {
        char text[33];
        // Thirty-two hex digits plus the closing zero fill the 33 bytes. Each i gives a different
        // UUID, and none equals u1 or u2.
        std::snprintf(text, sizeof text, "%032zX", i + 0x100);
        tell(text, "tcp://10.0.1.1:49152|" + k2);
    }
    tell(u1, "tcp://10.0.0.3:49152|" + k2);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         found.size() < more + 1 && std::chrono::steady_clock::now() < until;) {
        pump(20ms);
    }
    ASSERT_EQ(found.size(), more + 1);
    // Tuples arrive in the order sent, so u1 comes last. Had its binding to k1 survived, this
    // offer would have been refused and the count would have stopped at more.
    EXPECT_EQ(std::get<0>(found.back()), u1);
    EXPECT_EQ(std::get<2>(found.back()), k2);
}

// Several hubs, as the agent's record of what they hold sees them come and go: a tuple
// withdrawn by one hub while another still holds it live stays (it is no departure), is
// withdrawn once the last hub that held it withdraws it, and a hub that goes away holds
// nothing any more, so the other's withdrawal alone then counts.
TEST(GossipMode, TupleHeldByAnotherHubOutlivesOneHubsWithdrawal)
{
    zmq::context_t ctx(1);
    std::vector<std::unique_ptr<zmq::socket_t>> hubs;
    qel::zre::GossipSettings settings;
    for (int i = 0; i < 2; ++i) {
        hubs.push_back(std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::router));
        // Each hub gets its own TCP port, so closing one breaks a real connection that the agent
        // can notice.
        hubs.back()->bind("tcp://127.0.0.1:*");
        settings.connect.push_back(hubs.back()->get(zmq::sockopt::last_endpoint));
    }
    std::vector<std::string> found, gone;
    qel::zre::raw_uuid_t self{};
    self[0] = 0xEE;
    qel::zre::GossipMode mode(
        ctx, settings, self, "tcp://10.0.0.9:49152", "me",
        [&](const qel::zre::raw_uuid_t& u, const std::string&, const std::string&) {
            found.push_back(qel::zre::uuid_text(u));
        },
        [&](const qel::zre::raw_uuid_t& u) { gone.push_back(qel::zre::uuid_text(u)); });
    // One routing id per hub, since each ROUTER names its peers for itself. An empty string means
    // that hub has not heard from the agent yet.
    std::vector<std::string> client_of(hubs.size());
    const auto pump = [&](std::chrono::milliseconds for_) {
        const auto end = std::chrono::steady_clock::now() + for_;
        while (std::chrono::steady_clock::now() < end) {
            auto items = mode.items();
            const std::size_t own = items.size();
            // A hub that was reset keeps its place with an item that asks for nothing, so own + i
            // still matches hub i.
            for (auto& h : hubs) items.push_back({h ? h->handle() : nullptr, 0, h ? ZMQ_POLLIN : 0, 0});
            zmq_poll(items.data(), static_cast<int>(items.size()), 10);
            mode.handle(items.data(), own);
            for (std::size_t i = 0; i < hubs.size(); ++i) {
                if (!hubs[i] || !(items[own + i].revents & ZMQ_POLLIN)) continue;
                zmq::message_t id, body;
                (void)hubs[i]->recv(id);
                (void)hubs[i]->recv(body, zmq::recv_flags::dontwait);
                client_of[i] = id.to_string();
            }
        }
    };
    const auto tell = [&](std::size_t hub, const std::string& key, const std::string& value) {
        Message m;
        m.id = msgid_e::publish;
        m.key = key;
        m.value = value;
        hubs[hub]->send(zmq::buffer(client_of[hub]), zmq::send_flags::sndmore);
        hubs[hub]->send(zmq::buffer(encode(m)));
    };
    // Empties found first, so the result is only what the agent holds now; anything recorded
    // earlier is lost to later checks.
    const auto offered = [&] {
        found.clear();
        mode.reoffer();
        return found;
    };
    const auto pump_until = [&](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 5s;
             !done() && std::chrono::steady_clock::now() < until;) {
            pump(20ms);
        }
        return done();
    };
    // Despite its name this is the deadline, five seconds ahead.
    const auto start = std::chrono::steady_clock::now() + 5s;
    while ((client_of[0].empty() || client_of[1].empty()) && std::chrono::steady_clock::now() < start) {
        pump(20ms);
    }
    ASSERT_FALSE(client_of[0].empty());
    ASSERT_FALSE(client_of[1].empty());
    const std::string u(32, 'A'), v(32, 'B');
    tell(0, u, "tcp://10.0.0.1:49152");
    tell(1, u, "tcp://10.0.0.1:49152");
    // Two, because the tuple is offered once for each hub that announces it.
    ASSERT_TRUE(pump_until([&] { return found.size() == 2; }));
    tell(0, u, "");
    // That nothing happens can only be shown by waiting, so the agent gets time to take in the
    // withdrawal before gone is checked.
    pump(200ms);
    EXPECT_TRUE(gone.empty()) << "the other hub still holds it";
    // Held by one hub or by two, a tuple is offered once here, as there is one record per UUID.
    EXPECT_EQ(offered(), std::vector<std::string>{u});
    tell(1, u, "");
    ASSERT_TRUE(pump_until([&] { return !gone.empty(); }));
    EXPECT_EQ(gone, std::vector<std::string>{u});
    EXPECT_TRUE(offered().empty());

    found.clear();
    tell(0, v, "tcp://10.0.0.2:49152");
    tell(1, v, "tcp://10.0.0.2:49152");
    ASSERT_TRUE(pump_until([&] { return found.size() == 2; }));
    hubs[1].reset();  // that hub dies
    // The link notices that the hub's end went (its connection closed).
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The withdrawal below must wait for this. Until the agent has noticed the lost link, the dead
    // hub still counts as holding v, and the other hub's withdrawal would not be taken as a
    // departure.
    while (mode.hubs_connected() != 1 && std::chrono::steady_clock::now() < until) {
        pump(20ms);
    }
    ASSERT_EQ(mode.hubs_connected(), 1U);
    // Still holds u from the first half, which would satisfy the wait below at once.
    gone.clear();
    tell(0, v, "");
    EXPECT_TRUE(pump_until([&] { return !gone.empty(); })) << "a hub that went away holds nothing";
    EXPECT_EQ(gone, std::vector<std::string>{v});
}
