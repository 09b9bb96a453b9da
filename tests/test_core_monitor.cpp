// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// core/monitor, the one reader of socket monitors: events decoded with both ends, read on
// the monitor's own thread or polled by an owner, and a stop that ends both.
#include "core/monitor.hpp"
#include "core/wait.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using qel::core::Deadline;
using qel::core::MonitorEvent;

namespace {

// Lets the system pick a free port and returns the endpoint really bound. The tests create their
// monitor before calling this, so that the socket's events from the bind onwards are reported.
// Zero linger keeps unsent messages from holding up the end of the context.
std::string bind_loopback(zmq::socket_t& sock)
{
    sock.set(zmq::sockopt::linger, 0);
    sock.bind("tcp://127.0.0.1:*");
    return sock.get(zmq::sockopt::last_endpoint);
}

}  // namespace

TEST(CoreMonitor, thread_hands_over_accepted_connections_with_both_ends)
{
    zmq::context_t ctx;
    zmq::socket_t server(ctx, zmq::socket_type::router);
    // These four are shared with the monitor's thread, and the mutex guards the last two. They are
    // declared before the monitor, so they outlive it even when a failed ASSERT leaves the test
    // early.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MonitorEvent> seen;
    bool ended = false;
    qel::core::Monitor monitor(
        ctx, server, ZMQ_EVENT_ACCEPTED,
        [&](const MonitorEvent& ev) {
            const std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(ev);
            changed.notify_all();
        },
        "test",
        [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            changed.notify_all();
        });
    ASSERT_TRUE(monitor.active());
    const std::string endpoint = bind_loopback(server);
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The event arrives on another thread at an unknown time, so the test sleeps on the
        // condition until the callback has stored one, for at most 10 s.
        ASSERT_EQ(qel::core::wait_changed(lock, changed, [&] { return !seen.empty(); }, Deadline::in(10s)),
                  qel::core::wait_e::ready);
        EXPECT_EQ(seen.front().id, static_cast<std::uint64_t>(ZMQ_EVENT_ACCEPTED));
        EXPECT_EQ(seen.front().local, endpoint);
        // The client's port is chosen by the system, so only the start of the address can be
        // checked; rfind from position 0 matches nowhere else.
        EXPECT_EQ(seen.front().remote.rfind("tcp://127.0.0.1:", 0), 0u) << seen.front().remote;
        EXPECT_NE(seen.front().value, 0u);  // the connection's descriptor
        EXPECT_FALSE(ended);
    }
    // The lock from the block above must be released by now: stop waits for on_end, which takes
    // the same mutex, so holding it here would deadlock.
    monitor.stop();
    EXPECT_FALSE(monitor.active());
    {
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(ended);  // on_end ran before stop() returned
    }
    monitor.stop();  // idempotent
}

// No thread is involved here: the callback runs inside read on the test's own thread, so seen
// needs no mutex. Listening is reported by the bind alone, without a client.
TEST(CoreMonitor, pipe_is_read_by_its_owner_and_ends_on_the_stop_event)
{
    zmq::context_t ctx;
    zmq::socket_t server(ctx, zmq::socket_type::router);
    qel::core::MonitorPipe pipe(ctx, server, ZMQ_EVENT_LISTENING);
    ASSERT_TRUE(pipe.active());
    const std::string endpoint = bind_loopback(server);
    std::vector<MonitorEvent> seen;
    const auto keep = [&](const MonitorEvent& ev) { seen.push_back(ev); };
    ASSERT_EQ(qel::core::wait_socket(pipe.socket(), ZMQ_POLLIN, Deadline::in(10s)), qel::core::wait_e::ready);
    EXPECT_TRUE(pipe.read(keep));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, static_cast<std::uint64_t>(ZMQ_EVENT_LISTENING));
    EXPECT_EQ(seen[0].local, endpoint);
    // Stopping makes the pipe inactive at once, but its socket stays open with the stop event
    // still to be read. That event is what makes the next read return false.
    pipe.stop();
    EXPECT_FALSE(pipe.active());
    ASSERT_EQ(qel::core::wait_socket(pipe.socket(), ZMQ_POLLIN, Deadline::in(10s)), qel::core::wait_e::ready);
    EXPECT_FALSE(pipe.read(keep));  // the stop event, not handed over
    EXPECT_EQ(seen.size(), 1u);
    pipe.stop();  // idempotent
}

TEST(CoreMonitor, a_socket_that_cannot_be_monitored_throws)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, zmq::socket_type::pair);
    // A closed socket: libzmq refuses to monitor it (ENOTSOCK).
    sock.close();
    // The error comes out of the constructor on the calling thread, so the caller learns of it
    // directly and not through a callback.
    EXPECT_THROW(qel::core::Monitor(ctx, sock, ZMQ_EVENT_ACCEPTED, [](const MonitorEvent&) {}, "test"),
                 zmq::error_t);
}

// Made and destroyed in a loop (under the sanitizers too): every stop joins its thread and
// closes its reader before the context ends.
TEST(CoreMonitor, made_and_destroyed_in_a_loop)
{
    // Nothing calls stop, so the destructor has to do that work. The monitor is declared last and
    // therefore goes first, then the server, then the context. No client connects, so the thread
    // is stopped while it waits for events.
    for (int i = 0; i < 50; ++i) {
        zmq::context_t ctx;
        zmq::socket_t server(ctx, zmq::socket_type::router);
        server.set(zmq::sockopt::linger, 0);
        qel::core::Monitor monitor(ctx, server, ZMQ_EVENT_ACCEPTED, [](const MonitorEvent&) {}, "loop");
        (void)bind_loopback(server);
    }
}

TEST(CoreMonitor, its_thread_is_named_so_a_profile_tells_it_apart)
{
    zmq::context_t ctx;
    zmq::socket_t server(ctx, zmq::socket_type::router);
    std::mutex mutex;
    std::condition_variable changed;
    std::string name;
    qel::core::Monitor monitor(
        ctx, server, ZMQ_EVENT_ACCEPTED,
        [&](const MonitorEvent&) {
            // The callback runs on the monitor's thread, so pthread_self refers to that one. Linux
            // limits a thread name to 16 bytes with its final zero, so the buffer holds any name.
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            const std::lock_guard<std::mutex> lock(mutex);
            name = buf;
            changed.notify_all();
        },
        "test");
    const std::string endpoint = bind_loopback(server);
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
    // Declared after the monitor, so it is unlocked before the monitor's destructor joins the
    // thread, whose callback may still want the mutex.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_EQ(qel::core::wait_changed(lock, changed, [&] { return !name.empty(); }, Deadline::in(10s)),
              qel::core::wait_e::ready);
    // The name is fixed and does not include the "test" label given to the constructor.
    EXPECT_EQ(name, "qel-monitor");
}
