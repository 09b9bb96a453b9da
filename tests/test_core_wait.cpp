// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The one wait primitive: ready, time-out and interruption seen within one slice.
#include "core/wait.hpp"
#include "qel/error.hpp"
#include "qel/flow.hpp"
#include "qel/util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <ctime>
#include <thread>

using namespace std::chrono_literals;
using qel::core::Deadline;
using qel::core::wait_e;

namespace {

// Elapsed wall of fn, on the monotonic clock.
template <typename F>
std::chrono::milliseconds timed(F&& fn)
{
    const auto t0 = qel::core::mono_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(qel::core::mono_clock::now() - t0);
}

// CPU time this thread has used.
std::chrono::milliseconds thread_cpu()
{
    // This clock stands still while the thread sleeps and leaves out other threads, so it tells a
    // blocked wait from a spinning one. 1 s and 250,000,000 ns give 1000 + 250 = 1250 ms.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The context comes first so that it outlives both sockets.
struct Pair {
    zmq::context_t ctx;
    zmq::socket_t a{ctx, zmq::socket_type::pair};
    zmq::socket_t b{ctx, zmq::socket_type::pair};
    Pair()
    {
        a.bind("inproc://wait");
        b.connect("inproc://wait");
    }
};

}  // namespace

TEST(CoreDeadline, never_from_empty_and_zero_is_already_expired)
{
    // No value means no limit, shown as the largest duration, while a value of zero is a real
    // deadline that has already passed. Callers must not use one for the other.
    const auto never = Deadline::from(std::nullopt);
    EXPECT_TRUE(never.unlimited());
    EXPECT_FALSE(never.expired());
    EXPECT_EQ(never.remaining(), qel::time_unit_t::max());

    const auto now = Deadline::from(0ms);
    EXPECT_FALSE(now.unlimited());
    EXPECT_TRUE(now.expired());
    EXPECT_EQ(now.remaining(), 0ms);

    const auto later = Deadline::in(10s);
    EXPECT_FALSE(later.expired());
    // The one-second margin allows for a slow machine; the upper bound shows that a deadline never
    // grants more than was asked for.
    EXPECT_GT(later.remaining(), 9s);
    EXPECT_LE(later.remaining(), 10s);
}

// A timer's next point as a deadline: none (max) waits without limit, a passed one is zero.
TEST(CoreDeadline, at_a_timer_point)
{
    using clock = qel::core::mono_clock;
    // The largest time point stands for "no timer" and must be recognised as such, not treated as
    // a very distant deadline.
    EXPECT_TRUE(Deadline::at(clock::time_point::max()).unlimited());
    const auto passed = Deadline::at(clock::now() - 1s);
    EXPECT_TRUE(passed.expired());
    // A point one second ago gives 0 and not -1000 ms. ZeroMQ takes a negative time-out as "wait
    // forever", so the clamp matters.
    EXPECT_EQ(passed.remaining(), 0ms);
    const auto soon = Deadline::at(clock::now() + 10s);
    EXPECT_FALSE(soon.unlimited());
    EXPECT_GT(soon.remaining(), 9s);
    EXPECT_LE(soon.remaining(), 10s);
}

TEST(CoreWait, ready_socket_returns_at_once_even_with_zero_deadline)
{
    Pair p;
    p.b.send(zmq::str_buffer("x"));
    // Let the message cross the pipe before asking with a zero deadline.
    ASSERT_EQ(qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::in(1s)), wait_e::ready);
    // Waiting does not take the message, so the socket is still readable from the call above. A
    // zero deadline must still look at the socket once before giving up.
    EXPECT_EQ(qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::in(0ms)), wait_e::ready);
}

TEST(CoreWait, silent_socket_times_out_at_its_deadline_not_at_a_slice)
{
    Pair p;
    wait_e res{};
    const auto took = timed([&] { res = qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::in(250ms)); });
    EXPECT_EQ(res, wait_e::timed_out);
    // The lower bound catches a wait that takes the end of a shorter slice for the end of its
    // deadline.
    EXPECT_GE(took, 250ms);
}

TEST(CoreWait, message_arriving_mid_wait_is_ready)
{
    Pair p;
    // The sender uses one socket while this thread waits on the other, so neither is shared. With
    // no deadline, a missed message would show as a hang.
    std::thread sender([&] {
        std::this_thread::sleep_for(150ms);
        p.b.send(zmq::str_buffer("late"));
    });
    EXPECT_EQ(qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::never()), wait_e::ready);
    sender.join();
}

TEST(CoreWait, wait_until_sees_the_condition_and_its_deadline)
{
    int calls = 0;
    // The first two calls return false and the third true. The count of exactly 3 shows that the
    // condition is not asked again once it holds.
    EXPECT_EQ(qel::core::wait_until([&] { return ++calls == 3; }, Deadline::in(5s), 1ms), wait_e::ready);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(qel::core::wait_until([] { return false; }, Deadline::in(30ms)), wait_e::timed_out);
    // A plain sleep has no condition to meet, so reaching the deadline is its normal end and is
    // reported as timed_out.
    EXPECT_EQ(qel::core::sleep_until(Deadline::in(20ms)), wait_e::timed_out);
}

TEST(CoreWait, wait_changed_wakes_on_notice_and_ends_at_its_deadline)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool flag = false;
    std::thread setter([&] {
        std::this_thread::sleep_for(150ms);
        // The flag changes under the mutex that guards the waiter's check, so the notice cannot
        // fall between that check and the start of the wait. The setter gets the mutex because
        // wait_changed releases it while waiting.
        const std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    wait_e res{};
    // Ready once the flag is set, long before the deadline.
    const auto took = timed([&] {
        res = qel::core::wait_changed(lock, changed, [&] { return flag; }, Deadline::in(10s));
    });
    // Released before the join: had the wait ended early, the setter could still need the mutex,
    // and joining it while holding the lock would deadlock.
    lock.unlock();
    setter.join();
    EXPECT_EQ(res, wait_e::ready);
    EXPECT_LT(took, 5s);
    // wait_changed expects the lock to be held on entry.
    lock.lock();
    EXPECT_EQ(qel::core::wait_changed(lock, changed, [] { return false; }, Deadline::in(30ms)),
              wait_e::timed_out);
}

// The outcome is the exception's type, so callers never read its text; the text still names
// what was awaited and stays a std::runtime_error for older callers.
TEST(CoreWait, throw_wait_gives_the_outcome_as_a_type_and_names_what_was_awaited)
{
    try {
        // The second argument is added to a fixed beginning that depends on the outcome. The wrong
        // type is caught first, so a mix-up, or one type deriving from the other, fails with its
        // own message.
        qel::core::throw_wait(wait_e::timed_out, "node \"sink\"");
        FAIL() << "no throw";
    } catch (const qel::interrupted_error&) {
        FAIL() << "a time-out thrown as an interruption";
    } catch (const qel::timeout_error& err) {
        EXPECT_STREQ(err.what(), "timed out waiting for node \"sink\"");
        // The cast checks at run time that code catching std::runtime_error still sees this
        // exception.
        EXPECT_NE(dynamic_cast<const std::runtime_error*>(&err), nullptr);
    }
    try {
        qel::core::throw_wait(wait_e::interrupted, "a reply");
        FAIL() << "no throw";
    } catch (const qel::timeout_error&) {
        FAIL() << "an interruption thrown as a time-out";
    } catch (const qel::interrupted_error& err) {
        EXPECT_STREQ(err.what(), "interrupted while waiting for a reply");
    }
}

TEST(CoreWait, a_flow_time_out_is_caught_as_the_library_time_out)
{
    // Throws the flow type and catches the general one, so code that handles the library's
    // time-outs needs no separate handler for flows.
    try {
        throw qel::flow::timeout_error("timed out sending DAT");
    } catch (const qel::timeout_error& err) {
        EXPECT_STREQ(err.what(), "timed out sending DAT");
        return;
    }
    FAIL() << "qel::flow::timeout_error is not a qel::timeout_error";
}

// Last: interruption cannot be undone in this process.
TEST(CoreWaitInterrupt, every_wait_ends_within_a_slice_of_the_signal)
{
    // Must come before the signal is raised, as SIGINT ends the process by default.
    qel::catch_signals();
    Pair p;
    // raise() delivers the signal to the thread that calls it, so the waiting thread's poll need
    // not be interrupted. It has to notice the request when its slice ends.
    std::thread raiser([] {
        std::this_thread::sleep_for(200ms);
        std::raise(SIGINT);
    });
    wait_e res{};
    const auto took = timed([&] { res = qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::never()); });
    raiser.join();
    EXPECT_EQ(res, wait_e::interrupted);
    // 200 ms until the signal, one slice to notice it, and 200 ms for scheduling.
    EXPECT_LT(took, 200ms + qel::core::WAIT_SLICE + 200ms);

    // The request stays set, so the other kinds of wait must now end by themselves although they
    // have no deadline.
    EXPECT_EQ(qel::core::sleep_until(Deadline::never()), wait_e::interrupted);
    EXPECT_EQ(qel::core::wait_until([] { return false; }, Deadline::never()), wait_e::interrupted);
    {
        std::mutex mutex;
        std::condition_variable never_told;
        std::unique_lock<std::mutex> lock(mutex);
        // Nobody notifies this condition variable, so the wait has to wake by itself to see the
        // request.
        EXPECT_EQ(qel::core::wait_changed(lock, never_told, [] { return false; }, Deadline::never()),
                  wait_e::interrupted);
    }
    // A message already there is still taken.
    p.b.send(zmq::str_buffer("x"));
    // A ready socket wins over a pending interruption, which lets a stopping program finish what
    // it has received.
    EXPECT_EQ(qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::in(1s)), wait_e::ready);
    // The message is taken out because the next wait needs a silent socket.
    zmq::message_t drained;
    ASSERT_TRUE(p.a.recv(drained));

    // A thread that ends on its owner's word keeps waiting (and does not spin) once the
    // flag is set: the full deadline passes, and a late message is still seen.
    const auto cpu_before = thread_cpu();
    // In this mode the request no longer ends the wait. The difficulty is to go on sleeping in
    // full although the flag stays set, hence both the elapsed and the CPU time are measured.
    const auto kept = timed([&] {
        res = qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::in(300ms),
                                     qel::core::on_interrupt_e::keep_waiting);
    });
    EXPECT_EQ(res, wait_e::timed_out);
    EXPECT_GE(kept, 300ms);
    // A spinning wait would burn about the whole 300 ms.
    EXPECT_LT(thread_cpu() - cpu_before, 100ms);
    std::thread late([&] {
        std::this_thread::sleep_for(150ms);
        p.b.send(zmq::str_buffer("owner"));
    });
    // Without a deadline and with the interruption ignored, the late message is the one thing that
    // can end this wait.
    EXPECT_EQ(qel::core::wait_socket(p.a, ZMQ_POLLIN, Deadline::never(),
                                     qel::core::on_interrupt_e::keep_waiting),
              wait_e::ready);
    late.join();
}

TEST(CoreWait, thread_check_ends_a_wait_within_a_slice_and_stays_on_its_thread)
{
    Pair pair;
    std::atomic<bool> stop{false};
    // Starts at a value the test does not expect, so a wait that never ran would be noticed.
    wait_e outcome = wait_e::ready;
    std::thread other;
    const auto took = timed([&] {
        // The check lives inside the timed lambda, so it is gone before the final checks.
        qel::ScopedInterruptCheck check([&] { return stop.load(); });
        // A thread of its own never sees this thread's check.
        wait_e other_outcome = wait_e::ready;
        // Had this thread seen the check, its wait would end as interrupted soon after 50 ms and
        // not time out at 300 ms.
        other = std::thread([&] {
            other_outcome = qel::core::wait_socket(pair.b, ZMQ_POLLIN, Deadline::in(300ms));
        });
        std::thread trigger([&] {
            std::this_thread::sleep_for(50ms);
            stop = true;
        });
        outcome = qel::core::wait_socket(pair.b, ZMQ_POLLIN, Deadline::in(10s));
        trigger.join();
        other.join();
        EXPECT_EQ(other_outcome, wait_e::timed_out);
    });
    EXPECT_EQ(outcome, wait_e::interrupted);
    // The time includes joining the other thread's 300 ms wait, so the limit is wider than a slice
    // but far below the ten-second deadline.
    EXPECT_LT(took, 2s);
    // stop is still true here, so a false answer proves that the check was removed with its scope.
    EXPECT_FALSE(qel::stop_requested());
}

TEST(CoreWait, nested_checks_ask_the_innermost_and_restore_the_outer)
{
    qel::ScopedInterruptCheck outer([] { return true; });
    EXPECT_TRUE(qel::stop_requested());
    {
        qel::ScopedInterruptCheck inner([] { return false; });
        // The innermost check alone decides. If the two were combined, the outer one's true would
        // still show.
        EXPECT_FALSE(qel::stop_requested());
        // The waits ask the same check as stop_requested(), so this sleep runs to its deadline.
        EXPECT_EQ(qel::core::sleep_until(Deadline::in(20ms)), wait_e::timed_out);
    }
    // Leaving the block brings the outer check back, and the ten-second sleep below is cut short
    // by it.
    EXPECT_TRUE(qel::stop_requested());
    EXPECT_EQ(qel::core::sleep_until(Deadline::in(10s)), wait_e::interrupted);
}
