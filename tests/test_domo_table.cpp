// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The record store of the Majordomo broker, walked on a fake clock: no sockets, no
// waiting. The owner notes every send and answers as a pipe would.
#include "domo/table.hpp"

#include "core/bounds.hpp"
#include "qel/domo/protocol.hpp"
#include "qel_test/fake_clock.hpp"

#include "qel/metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using qel::domo::BrokerOptions;
using qel::domo::BrokerTable;
using qel::domo::sent_e;

namespace {

using frames_t = std::vector<std::string>;

const std::string C = "MDPC01";
const std::string W = "MDPW01";
const std::string READY = "\x01", REQUEST = "\x02", REPLY = "\x03", HEARTBEAT = "\x04",
                  DISCONNECT = "\x05";

struct Owner : qel::domo::TableOwner {
    struct Sent {
        std::string to;
        frames_t frames;
    };
    std::vector<Sent> sent;
    // What a send to a peer comes to; sent when not named.
    std::map<std::string, sent_e> answer;

    sent_e send(const qel::remote_identity_t& rid, zmq::multipart_t& mmsg) override
    {
        const auto it = answer.find(rid);
        const sent_e res = it == answer.end() ? sent_e::sent : it->second;
        if (res != sent_e::sent) return res;  // the message stays the caller's
        frames_t frames;
        for (const auto& f : mmsg) frames.push_back(f.to_string());
        mmsg.clear();
        sent.push_back({rid, std::move(frames)});
        return res;
    }

    // What went to one peer, oldest first; forgets it.
    std::vector<frames_t> take(const std::string& to)
    {
        std::vector<frames_t> out;
        std::vector<Sent> rest;
        for (auto& s : sent) {
            if (s.to == to) {
                out.push_back(std::move(s.frames));
            } else {
                rest.push_back(std::move(s));
            }
        }
        sent = std::move(rest);
        return out;
    }
};

struct Fixture {
    explicit Fixture(const BrokerOptions& options = {})
        : table(options, clock, owner)
    {
    }

    void in(const std::string& from, const frames_t& frames)
    {
        zmq::multipart_t mmsg;
        for (const auto& f : frames) mmsg.addstr(f);
        table.handle(mmsg, from);
    }
    void ready(const std::string& wrk, const std::string& service) { in(wrk, {W, READY, service}); }
    std::string mmi(const std::string& service)
    {
        in("mmi-asker", {C, "mmi.service", service});
        const auto got = owner.take("mmi-asker");
        return got.size() == 1 && got[0].size() == 3 ? got[0][2] : "no single answer";
    }

    qel_test::FakeClock clock;
    qel::time_point_t& now = clock.at;
    Owner owner;
    BrokerTable table;
};

BrokerOptions with_interval(std::chrono::milliseconds interval)
{
    BrokerOptions o;
    o.heartbeat_interval = interval;
    return o;
}

}  // namespace

// An idle worker lives HEARTBEAT_LIVENESS intervals from its last word; any word of it
// starts that time again. Each row: what happens at which time, and whether the worker
// is still registered after the heartbeat pass that follows.
TEST(DomoTable, idle_worker_expires_three_intervals_after_its_last_word)
{
    struct Row {
        const char* name;
        std::chrono::milliseconds heartbeat_from_worker_at;  // negative: none
        std::chrono::milliseconds pass_at;
        bool registered;
    };
    const Row rows[] = {
        {"silent, one ms before expiry", -1ms, 7499ms, true},
        {"silent, at expiry", -1ms, 7500ms, false},
        {"heartbeat at 5 s, pass at 7.5 s", 5000ms, 7500ms, true},
        {"heartbeat at 5 s, pass at 12.5 s", 5000ms, 12500ms, false},
        {"heartbeat at 5 s, pass just before 12.5 s", 5000ms, 12499ms, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(with_interval(2500ms));
        f.ready("w", "echo");
        if (row.heartbeat_from_worker_at >= 0ms) {
            f.now += row.heartbeat_from_worker_at;
            f.in("w", {W, HEARTBEAT});
            f.now -= row.heartbeat_from_worker_at;
        }
        f.now += row.pass_at;
        f.table.heartbeat_pass();
        const auto to_w = f.owner.take("w");
        if (row.registered) {
            EXPECT_EQ(to_w, (std::vector<frames_t>{{W, HEARTBEAT}}));
            EXPECT_EQ(f.table.workers(), 1u);
            EXPECT_EQ(f.mmi("echo"), "200");
        } else {
            EXPECT_TRUE(to_w.empty()) << "an expired worker is dropped silently";
            EXPECT_EQ(f.table.workers(), 0u);
            EXPECT_EQ(f.mmi("echo"), "404");
        }
    }
}

// A busy worker is never taken for dead by its silence, only by the busy time-out.
TEST(DomoTable, busy_worker_lives_until_the_busy_time_out_then_gets_disconnect)
{
    BrokerOptions options = with_interval(2500ms);
    options.busy_timeout = 60s;
    Fixture f(options);
    f.ready("w", "slow");
    f.in("client", {C, "slow", "job"});
    ASSERT_EQ(f.owner.take("w"), (std::vector<frames_t>{{W, REQUEST, "client", "", "job"}}));

    f.now += 59999ms;  // far past an idle worker's expiry
    f.table.heartbeat_pass();
    EXPECT_EQ(f.owner.take("w"), (std::vector<frames_t>{{W, HEARTBEAT}}));
    EXPECT_EQ(f.table.workers(), 1u);
    EXPECT_EQ(f.table.stats().lost_requests, 0u);

    f.now += 1ms;
    f.table.heartbeat_pass();
    EXPECT_EQ(f.owner.take("w"), (std::vector<frames_t>{{W, DISCONNECT}}));
    EXPECT_EQ(f.table.workers(), 0u);
    EXPECT_EQ(f.table.stats().lost_requests, 1u);
    EXPECT_EQ(f.mmi("slow"), "404");

    // Its late reply finds no record: the stranger is told to disconnect.
    f.in("w", {W, REPLY, "client", "", "late"});
    EXPECT_TRUE(f.owner.take("client").empty());
    EXPECT_EQ(f.owner.take("w"), (std::vector<frames_t>{{W, DISCONNECT}}));
}

TEST(DomoTable, busy_time_out_of_zero_never_drops_a_busy_worker)
{
    BrokerOptions options = with_interval(2500ms);
    options.busy_timeout = 0ms;
    Fixture f(options);
    f.ready("w", "slow");
    f.in("client", {C, "slow", "job"});
    f.now += 24h;
    f.table.heartbeat_pass();
    EXPECT_EQ(f.table.workers(), 1u);
    f.in("w", {W, REPLY, "client", "", "done"});
    EXPECT_EQ(f.owner.take("client"), (std::vector<frames_t>{{C, "slow", "done"}}));
}

// A queued request leaves at the first pass at or past its age limit; a younger one stays
// and still reaches the worker that comes later.
TEST(DomoTable, queued_requests_expire_at_their_age_limit)
{
    BrokerOptions options = with_interval(2500ms);
    options.request_max_age = 60s;
    Fixture f(options);
    f.in("c1", {C, "late", "older"});
    const std::size_t one = f.table.queued_bytes();
    ASSERT_GT(one, 0u);
    f.now += 30s;
    f.in("c2", {C, "late", "young"});
    EXPECT_EQ(f.table.queued_bytes(), 2 * one);

    f.now += 29999ms;
    f.table.heartbeat_pass();
    EXPECT_EQ(f.table.stats().expired_requests, 0u);
    f.now += 1ms;
    f.table.heartbeat_pass();
    EXPECT_EQ(f.table.stats().expired_requests, 1u);
    EXPECT_EQ(f.table.queued_bytes(), one);

    f.ready("w", "late");
    EXPECT_EQ(f.owner.take("w"), (std::vector<frames_t>{{W, REQUEST, "c2", "", "young"}}));
    EXPECT_EQ(f.table.queued_bytes(), 0u);
}

// The byte bound counts each frame's bytes plus its frame object; a request that does
// not fit is dropped and counted, and room comes back as requests leave.
TEST(DomoTable, queued_bytes_stay_within_their_bound)
{
    Fixture probe;
    probe.in("c", {C, "s", std::string(100, 'x')});
    const std::size_t cost = probe.table.queued_bytes();
    // Frames: header, command, client address, delimiter, body.
    EXPECT_EQ(cost, 6 + 1 + 1 + 0 + 100 + 5 * qel::bounds::DOMO_FRAME_COST);

    BrokerOptions options;
    options.max_queued_bytes = 2 * cost + cost / 2;
    Fixture f(options);
    for (int i = 0; i < 3; ++i) f.in("c", {C, "s", std::string(100, 'x')});
    EXPECT_EQ(f.table.queued_bytes(), 2 * cost);
    EXPECT_EQ(f.table.stats().dropped_requests, 1u);

    f.ready("w", "s");  // takes one
    EXPECT_EQ(f.table.queued_bytes(), cost);
    f.in("c", {C, "s", std::string(100, 'x')});
    EXPECT_EQ(f.table.queued_bytes(), 2 * cost);
    EXPECT_EQ(f.table.stats().dropped_requests, 1u);
}

// Replies to a client whose pipe is full are held in order within the per-client byte
// bound, the rest dropped and counted; once the pipe takes them they go out in order,
// and later replies queue behind them rather than overtake.
TEST(DomoTable, replies_to_a_full_pipe_are_held_in_order_within_their_bound)
{
    // A reply "MDPC01", "echo", 10 bytes of body.
    const std::size_t reply_cost = 6 + 4 + 10 + 3 * qel::bounds::DOMO_FRAME_COST;
    BrokerOptions options;
    options.max_held_reply_bytes = 3 * reply_cost + reply_cost / 2;
    Fixture f(options);
    f.ready("w", "echo");
    auto echo = [&f](const std::string& body) {
        f.in("c", {C, "echo", body});
        ASSERT_EQ(f.owner.take("w").size(), 1u);
        f.in("w", {W, REPLY, "c", "", body});
    };
    f.owner.answer["c"] = sent_e::would_block;
    for (int i = 0; i < 5; ++i) echo("body-" + std::to_string(i) + "....");
    EXPECT_EQ(f.table.held_bytes("c"), 3 * reply_cost);
    EXPECT_EQ(f.table.held_bytes(), 3 * reply_cost);
    EXPECT_EQ(f.table.stats().dropped_replies, 2u);

    f.table.flush_held();  // still full: nothing moves, nothing is lost
    EXPECT_TRUE(f.owner.take("c").empty());
    EXPECT_EQ(f.table.held_bytes("c"), 3 * reply_cost);

    f.owner.answer.erase("c");
    f.table.flush_held();
    EXPECT_EQ(f.owner.take("c"), (std::vector<frames_t>{{C, "echo", "body-0...."},
                                                         {C, "echo", "body-1...."},
                                                         {C, "echo", "body-2...."}}));
    EXPECT_EQ(f.table.held_bytes(), 0u);
    EXPECT_FALSE(f.table.holding());

    // Room again, with a reply still held: an answer that comes now waits behind it.
    f.owner.answer["c"] = sent_e::would_block;
    echo("body-5....");
    f.owner.answer.erase("c");
    f.in("c", {C, "mmi.service", "echo"});
    EXPECT_TRUE(f.owner.take("c").empty()) << "a later answer overtook a held reply";
    f.table.flush_held();
    EXPECT_EQ(f.owner.take("c"),
              (std::vector<frames_t>{{C, "echo", "body-5...."}, {C, "mmi.service", "200"}}));
    EXPECT_EQ(f.table.stats().dropped_replies, 2u);
}

// What is held for a client that left cannot arrive: it is dropped and counted as
// undeliverable, and the client's record goes.
TEST(DomoTable, replies_held_for_a_client_that_left_are_counted_undeliverable)
{
    Fixture f;
    f.ready("w", "echo");
    f.owner.answer["c"] = sent_e::would_block;
    for (int i = 0; i < 2; ++i) {
        f.in("c", {C, "echo", "x"});
        f.in("w", {W, REPLY, "c", "", "x"});
    }
    ASSERT_TRUE(f.table.holding());
    f.owner.answer["c"] = sent_e::unroutable;
    f.table.flush_held();
    EXPECT_FALSE(f.table.holding());
    EXPECT_EQ(f.table.held_bytes(), 0u);
    EXPECT_EQ(f.table.stats().undeliverable_replies, 2u);
    EXPECT_EQ(f.table.stats().dropped_replies, 0u);
}

// One client that does not read holds back no one else.
TEST(DomoTable, a_full_pipe_holds_back_only_its_own_client)
{
    Fixture f;
    f.ready("w", "echo");
    f.owner.answer["stuck"] = sent_e::would_block;
    f.in("stuck", {C, "echo", "a"});
    f.in("w", {W, REPLY, "stuck", "", "a"});
    f.in("other", {C, "echo", "b"});
    f.in("w", {W, REPLY, "other", "", "b"});
    EXPECT_EQ(f.owner.take("other"), (std::vector<frames_t>{{C, "echo", "b"}}));
    EXPECT_GT(f.table.held_bytes("stuck"), 0u);
    EXPECT_EQ(f.table.held_bytes("other"), 0u);
}

// The request-time histogram observes arrival to reply, waiting for a worker included, on
// the table's own clock: one observation per reply, in the bucket of its time.
TEST(DomoTable, reply_observes_the_time_from_the_requests_arrival)
{
    Fixture f;
    const auto value = [](const std::string& name, const qel::metrics::labels_t& match = {}) {
        return qel::metrics::sum(qel::metrics::snapshot(), name, match);
    };
    f.in("client", {C, "echo", "job"});  // no worker yet: it waits
    f.now += 3ms;
    f.ready("w", "echo");
    ASSERT_EQ(f.owner.take("w"), (std::vector<frames_t>{{W, REQUEST, "client", "", "job"}}));
    f.now += 27ms;
    f.in("w", {W, REPLY, "client", "", "done"});
    ASSERT_EQ(f.owner.take("client").size(), 1u);
    EXPECT_EQ(value("qel_broker_request_seconds_count"), 1);
    EXPECT_DOUBLE_EQ(value("qel_broker_request_seconds_sum"), 0.030);
    EXPECT_EQ(value("qel_broker_request_seconds_bucket", {{"le", "0.01"}}), 0);
    EXPECT_EQ(value("qel_broker_request_seconds_bucket", {{"le", "0.05"}}), 1);
    EXPECT_EQ(value("qel_broker_request_seconds_bucket", {{"le", "+Inf"}}), 1);
}
