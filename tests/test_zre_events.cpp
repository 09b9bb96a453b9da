// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The event queue between a ZRE agent's thread and its owner.
#include "discovery/zre/events.hpp"

#include "core/bounds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qel::zre::Event;
using qel::zre::event_e;
using qel::zre::EventQueue;

namespace {

// Checks how an EventQueue merges, bounds and signals its events, pushing and popping on a single
// thread. Events are built by one helper, pushed, then read back as short strings, while a poll of
// the queue's socket shows whether an owner would be woken. Each test declares its ZeroMQ context
// before the queue, so the queue is destroyed first.
Event ev(event_e type, const std::string& uuid, const std::string& name = "n")
{
    Event e;
    e.type = type;
    e.peer_uuid = uuid;
    e.peer_name = name;
    if (type == event_e::enter) {
        e.headers["k"] = name;
    }
    return e;
}

// The zero timeout makes the poll return at once, so a false result costs no waiting.
bool readable(EventQueue& q)
{
    zmq::pollitem_t item{q.socket().handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, std::chrono::milliseconds(0)) > 0;
}

// Everything waiting, as "ENTER A n" strings.
std::vector<std::string> drain(EventQueue& q)
{
    std::vector<std::string> out;
    while (auto e = q.pop()) {
        out.push_back(std::string(qel::zre::event_name(e->type)) + " " + e->peer_uuid + " " +
                      e->peer_name);
    }
    return out;
}

}  // namespace

TEST(ZreEvents, ExitCancelsTheSamePeersUnreadEnter)
{
    zmq::context_t ctx(1);
    struct Case {
        const char* what;
        std::vector<Event> pushed;
        std::vector<std::string> want;
    };
    // In "seen, restarted, gone" the first exit finds no unread enter and stays; the second
    // cancels the enter of "two" and vanishes with it, leaving "EXIT D one".
    const std::vector<Case> cases = {
        {"came and went unseen", {ev(event_e::enter, "A"), ev(event_e::exit, "A")}, {}},
        {"left after the owner saw it", {ev(event_e::exit, "B")}, {"EXIT B n"}},
        {"restarted while unread",
         {ev(event_e::enter, "C", "one"), ev(event_e::exit, "C", "one"),
          ev(event_e::enter, "C", "two")},
         {"ENTER C two"}},
        {"seen, restarted, gone",
         {ev(event_e::exit, "D", "one"), ev(event_e::enter, "D", "two"),
          ev(event_e::exit, "D", "two")},
         {"EXIT D one"}},
        {"others keep their order",
         {ev(event_e::enter, "E"), ev(event_e::enter, "F"), ev(event_e::exit, "E"),
          ev(event_e::enter, "G")},
         {"ENTER F n", "ENTER G n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventQueue q(ctx, c.what);
        for (const auto& e : c.pushed) {
            q.push(e);
        }
        // With nothing expected, the socket's state is left unchecked until after the drain.
        if (!c.want.empty()) {
            EXPECT_TRUE(readable(q));
        }
        EXPECT_EQ(drain(q), c.want);
        EXPECT_FALSE(readable(q));
        EXPECT_EQ(q.size(), 0U);
    }
}

TEST(ZreEvents, ChurnOfAnUnreadOwnerStaysWithinOneEventPerPeerPresent)
{
    zmq::context_t ctx(1);
    EventQueue q(ctx, "churn");
    for (int round = 0; round < 10000; ++round) {
        // Ids cycle through P0 to P49, so each peer comes and goes 200 times.
        const std::string id = "P" + std::to_string(round % 50);
        q.push(ev(event_e::enter, id));
        q.push(ev(event_e::exit, id));
        EXPECT_LE(q.size(), 1U);
    }
    q.push(ev(event_e::enter, "stays"));
    EXPECT_EQ(drain(q), std::vector<std::string>{"ENTER stays n"});
    // A cancelled pair must not count as dropped.
    EXPECT_EQ(q.dropped(), 0U);
}

TEST(ZreEvents, BeyondTheBoundEventsAreDroppedAndCounted)
{
    zmq::context_t ctx(1);
    EventQueue q(ctx, "full");
    const std::size_t cap = qel::bounds::ZRE_MAX_QUEUED_EVENTS;
    for (std::size_t i = 0; i < cap + 5; ++i) {
        // Exits of distinct peers have no unread enter to cancel, so each needs a place of its own
        // and the last five find none.
        q.push(ev(event_e::exit, "X" + std::to_string(i)));
    }
    EXPECT_EQ(q.size(), cap);
    EXPECT_EQ(q.dropped(), 5U);
    EXPECT_EQ(drain(q).size(), cap);
    EXPECT_FALSE(readable(q));
    q.push(ev(event_e::enter, "after"));  // the doorbell rings again
    EXPECT_TRUE(readable(q));
}

TEST(ZreEvents, HeadersMoveThroughTheQueue)
{
    zmq::context_t ctx(1);
    EventQueue q(ctx, "move");
    Event e = ev(event_e::enter, "H");
    // The string must be long: a short one can live inside the string object, and its address
    // would change even when moved.
    e.headers["big"] = std::string(100000, 'b');
    const char* data = e.headers["big"].data();
    q.push(std::move(e));
    auto out = q.pop();
    // Stops the test here if the queue was empty, before out is dereferenced.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->headers.at("big").data(), data);  // the same buffer: never copied
}
