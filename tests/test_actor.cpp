// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The actor runner: the ready signal, an actor that fails before it, one that never gets
// ready, and interruption during the wait.
#include "qel/actor.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace {

// Signals ready, then ends on the first message from the owner.
void patient(zmq::socket_t& pipe, std::string, int)
{
    pipe.send(zmq::message_t{}, zmq::send_flags::none);
    zmq::message_t end;
    (void)pipe.recv(end);
}

// Throws before any ready signal, as the library's actors do on a wrong socket kind.
void failing(zmq::socket_t&, std::string address, int)
{
    throw std::runtime_error("cannot use " + address);
}

// Never signals ready, but honours the end message.
void never_ready(zmq::socket_t& pipe, std::string, int)
{
    zmq::message_t end;
    (void)pipe.recv(end);
}

std::string what_of(const std::exception_ptr& err)
{
    try {
        std::rethrow_exception(err);
    }
    catch (const std::exception& e) {
        return e.what();
    }
}

// What require_ready threw, or "no exception".
std::string require_ready_error(qel::Actor& actor, const std::string& what, qel::time_unit_t timeout)
{
    try {
        actor.require_ready(what, timeout);
    }
    catch (const std::runtime_error& err) {
        return err.what();
    }
    return "no exception";
}

}  // namespace

TEST(Actor, ready_signal_then_stop_ends_it_without_error)
{
    zmq::context_t ctx;
    qel::Actor actor(ctx, patient, "", 0);
    EXPECT_TRUE(actor.wait_ready());
    actor.stop();
    actor.stop();  // the second time does nothing
    EXPECT_FALSE(actor.error());
}

TEST(Actor, function_arguments_reach_the_actor)
{
    zmq::context_t ctx;
    std::string got_address;
    int got_type = 0;
    {
        qel::Actor actor(
            ctx,
            [&](zmq::socket_t& pipe, std::string address, int socktype) {
                got_address = address;
                got_type = socktype;
                patient(pipe, address, socktype);
            },
            "tcp://127.0.0.1:1", ZMQ_ROUTER);
        ASSERT_TRUE(actor.wait_ready());
    }  // the destructor ends and joins it
    EXPECT_EQ(got_address, "tcp://127.0.0.1:1");
    EXPECT_EQ(got_type, ZMQ_ROUTER);
}

TEST(Actor, failure_before_ready_ends_the_wait_and_is_kept)
{
    zmq::context_t ctx;
    qel::Actor actor(ctx, failing, "nothing", 0);
    // A long time-out: the wait must end with the actor, not with the time-out.
    EXPECT_FALSE(actor.wait_ready(300s));
    actor.stop();
    ASSERT_TRUE(actor.error());
    EXPECT_EQ(what_of(actor.error()), "cannot use nothing");
}

TEST(Actor, require_ready_rethrows_the_actors_own_exception)
{
    zmq::context_t ctx;
    qel::Actor actor(ctx, failing, "nothing", 0);
    EXPECT_EQ(require_ready_error(actor, "the failing actor", 300s), "cannot use nothing");
}

TEST(Actor, require_ready_names_what_timed_out_and_the_actor_still_ends)
{
    zmq::context_t ctx;
    qel::Actor actor(ctx, never_ready, "", 0);
    EXPECT_EQ(require_ready_error(actor, "the silent actor", 50ms), "timed out waiting for the silent actor");
    EXPECT_FALSE(actor.wait_ready(0ms));
    actor.stop();
    EXPECT_FALSE(actor.error());
}

TEST(ActorDeathTest, interruption_ends_the_wait_for_the_ready_signal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qel::catch_signals();
            std::raise(SIGINT);
            zmq::context_t ctx;
            qel::Actor actor(ctx, never_ready, "", 0);
            const bool ok = !actor.wait_ready(300s) &&
                            require_ready_error(actor, "the silent actor", 300s) ==
                                "interrupted while waiting for the silent actor";
            actor.stop();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
