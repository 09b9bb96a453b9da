// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Waits inside blocking socket calls: the three outcomes, interruption within one slice,
// the caller's socket time-outs kept, and signals that interrupt a call absorbed.
#include "core/sliced.hpp"
#include "qel/util.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qel::core::Deadline;
using qel::core::recv_e;
using qel::core::Routed;
using qel::core::send_e;
using qel::core::wait_e;

namespace {

// The cast to milliseconds cuts off the fraction: 249.9 ms reads as 249. A lower bound in a test
// is therefore never met by rounding up.
template <typename F>
std::chrono::milliseconds timed(F&& fn)
{
    const auto t0 = qel::core::mono_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(qel::core::mono_clock::now() - t0);
}

// A ROUTER and a DEALER connected over inproc, each with a time-out of the caller's own.
struct Pair {
    // The two values differ from each other and from the library's default of -1, so a helper that
    // leaves its own slice behind, resets to the default or mixes up the two options is noticed.
    static constexpr int caller_rcvtimeo = 1234;
    static constexpr int caller_sndtimeo = 4321;
    // The order matters: the wrappers are built from the sockets and the sockets from the context,
    // and destruction runs the other way round.
    zmq::context_t ctx;
    zmq::socket_t router{ctx, zmq::socket_type::router};
    zmq::socket_t dealer{ctx, zmq::socket_type::dealer};
    Routed rrouter{router};
    Routed rdealer{dealer};
    Pair()
    {
        for (auto* s : {&router, &dealer}) {
            s->set(zmq::sockopt::linger, 0);
            s->set(zmq::sockopt::rcvtimeo, caller_rcvtimeo);
            s->set(zmq::sockopt::sndtimeo, caller_sndtimeo);
        }
        // Needed for the unknown-peer send, which a ROUTER would otherwise drop without an error.
        router.set(zmq::sockopt::router_mandatory, 1);
        router.bind("inproc://sliced");
        dealer.connect("inproc://sliced");
    }
    void dealer_says(const std::string& text)
    {
        zmq::multipart_t m;
        m.addstr(text);
        // A failed ASSERT returns from this helper alone and the calling test goes on. It also
        // needs a function that returns void.
        ASSERT_EQ(rdealer.send(m, {}, zmq::send_flags::none), send_e::sent);
    }
};

// Counts a signal that does nothing else, installed without SA_RESTART so that it ends
// a blocking call with EINTR.
std::atomic<int> g_usr1{0};
// The handler touches nothing but an atomic, because it may interrupt the thread at any point,
// even inside a library call.
extern "C" void count_usr1(int) { g_usr1.fetch_add(1); }

// Installs the counting handler for its lifetime and then puts the previous one back. SIGUSR1 ends
// the process by default, so an instance must outlive any thread that sends the signal.
struct Usr1Handler {
    struct sigaction old{};
    Usr1Handler()
    {
        struct sigaction act{};
        act.sa_handler = count_usr1;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;
        sigaction(SIGUSR1, &act, &old);
    }
    ~Usr1Handler() { sigaction(SIGUSR1, &old, nullptr); }
};

}  // namespace

TEST(CoreSliced, receive_outcomes_keep_the_callers_time_out)
{
    struct Case {
        const char* name;
        qel::timeout_t wait;  // the deadline starts with the case
        // Runs beside the wait; may say something on the pair or ask the wait to stop.
        std::function<void(Pair&, std::atomic<bool>& stop)> beside;
        // The outcome and the time taken are checked together: at_least is inclusive and below is
        // exclusive.
        wait_e want;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    // The 5 s limits are loose and merely tell an early return from a wait that runs on towards a
    // ten-second deadline. The stop case is tighter: 50 ms until the request, one slice to notice
    // it, and 300 ms for a busy machine. A wait of nullopt has no deadline.
    const std::vector<Case> cases{
        {"queued", 10s, [](Pair& p, auto&) { p.dealer_says("now"); }, wait_e::ready,
         0ms, 5s},
        {"arrives later", std::nullopt,
         [](Pair& p, auto&) {
             std::this_thread::sleep_for(150ms);
             p.dealer_says("later");
         },
         wait_e::ready, 150ms, 5s},
        {"silence", 250ms, [](Pair&, auto&) {}, wait_e::timed_out, 250ms, 5s},
        // Well inside a ten-second deadline, so only the slice bounds it.
        {"stop asked", 10s,
         [](Pair&, std::atomic<bool>& stop) {
             std::this_thread::sleep_for(50ms);
             stop = true;
         },
         wait_e::interrupted, 50ms, 50ms + qel::core::WAIT_SLICE + 300ms},
        {"already past", 0ms, [](Pair&, auto&) {}, wait_e::timed_out, 0ms, 50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::atomic<bool> stop{false};
        // The check applies to the thread that creates it, which is the one that waits. It refers
        // to stop, so it is declared later and destroyed earlier.
        const qel::ScopedInterruptCheck check([&] { return stop.load(); });
        std::thread side;
        zmq::multipart_t got;
        qel::remote_identity_t remid;
        // Starts at a value the unsuccessful cases must not end with, so they also prove that the
        // function writes the result.
        recv_e what = recv_e::message;
        wait_e outcome{};
        // The queued case must be queued before the wait begins.
        if (std::string(c.name) == "queued") {
            c.beside(p, stop);
            std::this_thread::sleep_for(20ms);
        } else {
            // ZeroMQ sockets must not be used by two threads at once. The side thread touches the
            // DEALER while this thread waits on the ROUTER.
            side = std::thread([&] { c.beside(p, stop); });
        }
        const auto took = timed([&] {
            // The deadline is made inside the timed call, so starting the side thread does not use
            // up part of it.
            outcome = qel::core::recv_sliced(p.rrouter, got, remid, Deadline::from(c.wait), what);
        });
        // Joined before the checks, because a failed ASSERT returns early and destroying a thread
        // that is still joinable ends the process. The queued case started none.
        if (side.joinable()) side.join();
        EXPECT_EQ(outcome, c.want) << qel::core::wait_name(outcome);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        if (c.want == wait_e::ready) {
            EXPECT_EQ(what, recv_e::message);
            ASSERT_EQ(got.size(), 1U);
            EXPECT_FALSE(remid.empty());
        } else {
            EXPECT_EQ(what, recv_e::would_block);
            EXPECT_TRUE(got.empty());
        }
        // The slices need short time-outs on the socket, so the caller's value must be back after
        // success, time-out and interruption alike. The send time-out must not change either.
        EXPECT_EQ(p.router.get(zmq::sockopt::rcvtimeo), Pair::caller_rcvtimeo);
        EXPECT_EQ(p.router.get(zmq::sockopt::sndtimeo), Pair::caller_sndtimeo);
    }
}

TEST(CoreSliced, a_stop_already_asked_still_takes_what_comes_within_the_slice)
{
    Pair p;
    p.dealer_says("first");
    std::this_thread::sleep_for(20ms);
    // The stop request is true from the start, so the first receive succeeds only because the
    // socket is tried before the check ends the wait. This lets a stopping caller drain what has
    // already arrived.
    const qel::ScopedInterruptCheck check([] { return true; });
    zmq::multipart_t got;
    qel::remote_identity_t remid;
    recv_e what{};
    EXPECT_EQ(qel::core::recv_sliced(p.rrouter, got, remid, Deadline::never(), what), wait_e::ready);
    EXPECT_EQ(got.size(), 1U);
    // Nothing more: the wait ends after its first slice however long the deadline.
    zmq::multipart_t more;
    const auto took = timed([&] {
        EXPECT_EQ(qel::core::recv_sliced(p.rrouter, more, remid, Deadline::never(), what),
                  wait_e::interrupted);
    });
    EXPECT_LT(took, qel::core::WAIT_SLICE + 300ms);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(p.router.get(zmq::sockopt::rcvtimeo), Pair::caller_rcvtimeo);
}

TEST(CoreSliced, send_outcomes_keep_the_callers_time_out)
{
    {
        // A DEALER with no completed connection has nowhere to queue: the send waits.
        zmq::context_t ctx;
        zmq::socket_t lone(ctx, zmq::socket_type::dealer);
        lone.set(zmq::sockopt::linger, 0);
        // Without this option a DEALER queues messages for a connection still being made, and the
        // send would succeed at once.
        lone.set(zmq::sockopt::immediate, 1);
        lone.set(zmq::sockopt::sndtimeo, Pair::caller_sndtimeo);
        // Connecting happens in the background, so this returns without an error although no
        // connection is ever completed.
        lone.connect("tcp://127.0.0.1:1");  // nothing listens there
        Routed routed(lone);
        zmq::multipart_t m;
        m.addstr("stuck");
        send_e sent{};
        wait_e outcome{};
        const auto took = timed([&] {
            outcome = qel::core::send_sliced(routed, m, {}, Deadline::in(250ms), sent);
        });
        EXPECT_EQ(outcome, wait_e::timed_out);
        EXPECT_EQ(sent, send_e::would_block);
        EXPECT_GE(took, 250ms);
        EXPECT_EQ(m.size(), 1U) << "kept for another try";
        EXPECT_EQ(lone.get(zmq::sockopt::sndtimeo), Pair::caller_sndtimeo);
    }
    Pair p;
    // The ROUTER learns the DEALER's generated identity by receiving from it. That identity is the
    // known peer's address below.
    p.dealer_says("hello");
    zmq::multipart_t got;
    qel::remote_identity_t remid;
    recv_e what{};
    ASSERT_EQ(qel::core::recv_sliced(p.rrouter, got, remid, Deadline::in(5s), what), wait_e::ready);
    struct Case {
        const char* name;
        qel::remote_identity_t to;
        send_e want;
    };
    for (const Case& c : {Case{"known peer", remid, send_e::sent},
                          Case{"unknown peer", qel::remote_identity_t("nobody"), send_e::unroutable}}) {
        SCOPED_TRACE(c.name);
        zmq::multipart_t m;
        m.addstr("reply");
        send_e sent{};
        // An unroutable peer still counts as ready: the wait's outcome says that the call
        // finished, and sent says how. Waiting longer would not make the peer appear.
        EXPECT_EQ(qel::core::send_sliced(p.rrouter, m, c.to, Deadline::in(5s), sent), wait_e::ready);
        EXPECT_EQ(sent, c.want);
        EXPECT_EQ(p.router.get(zmq::sockopt::sndtimeo), Pair::caller_sndtimeo);
        EXPECT_EQ(p.router.get(zmq::sockopt::rcvtimeo), Pair::caller_rcvtimeo);
    }
}

TEST(CoreSliced, frames_on_server_and_client)
{
    zmq::context_t ctx;
    zmq::socket_t server(ctx, zmq::socket_type::server);
    zmq::socket_t client(ctx, zmq::socket_type::client);
    server.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::linger, 0);
    server.bind("inproc://frames");
    client.connect("inproc://frames");
    Routed rserver(server);
    Routed rclient(client);
    zmq::message_t out("abc", 3);
    send_e sent{};
    ASSERT_EQ(qel::core::send_frame_sliced(rclient, out, {}, Deadline::in(5s), sent), wait_e::ready);
    EXPECT_EQ(sent, send_e::sent);
    zmq::message_t in;
    // A frame is not decoded, so there is no second result here as there is for multipart
    // messages.
    ASSERT_EQ(qel::core::recv_frame_sliced(rserver, in, Deadline::in(5s)), wait_e::ready);
    EXPECT_EQ(in.to_string(), "abc");
    EXPECT_EQ(qel::core::recv_frame_sliced(rserver, in, Deadline::in(120ms)), wait_e::timed_out);
    // This socket was never given a time-out, so the library's default of -1, which blocks without
    // limit, must be what is restored.
    EXPECT_EQ(server.get(zmq::sockopt::rcvtimeo), -1);
}

TEST(CoreSliced, signals_that_interrupt_a_call_do_not_end_the_wait)
{
    const Usr1Handler handler;
    g_usr1 = 0;
    Pair p;
    // Taken on the waiting thread so that pthread_kill can aim at it. A signal sent to the process
    // could land on another thread and interrupt nothing.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> waiting{true};
    // Signals every 30 ms, each ending the blocking receive in progress with EINTR.
    std::thread signaller([&] {
        while (waiting) {
            std::this_thread::sleep_for(30ms);
            // Asked again after the sleep, as the waits may have ended in the meantime.
            if (waiting) pthread_kill(waiter, SIGUSR1);
        }
    });
    zmq::multipart_t got;
    qel::remote_identity_t remid;
    recv_e what{};
    wait_e silent{};
    const auto took = timed([&] {
        // Each retry has to use what is left of the 400 ms. Starting afresh after every signal
        // would keep the wait from ending while signals arrive every 30 ms.
        silent = qel::core::recv_sliced(p.rrouter, got, remid, Deadline::in(400ms), what);
    });
    // Read before the second wait, so it counts the signals of the silent wait alone. About 13 fit
    // into 400 ms; asking for 5 leaves room for a slow machine.
    const int seen = g_usr1.load();
    // Then a message that comes while the signals go on is still taken.
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        p.dealer_says("through the signals");
    });
    const wait_e later = qel::core::recv_sliced(p.rrouter, got, remid, Deadline::in(10s), what);
    // Cleared before the join, since the signaller loops until it sees this.
    waiting = false;
    late.join();
    signaller.join();
    EXPECT_GE(seen, 5) << "the signals reached the waiting thread";
    EXPECT_EQ(silent, wait_e::timed_out);
    EXPECT_GE(took, 400ms);
    EXPECT_EQ(later, wait_e::ready);
    EXPECT_EQ(got.size(), 1U);
    EXPECT_EQ(p.router.get(zmq::sockopt::rcvtimeo), Pair::caller_rcvtimeo);
}

TEST(CoreSliced, a_call_that_does_not_wait_absorbs_eintr_only)
{
    // Builds a call that fails with the given error number. zmq::error_t reads errno when it is
    // constructed, so errno is set just before the throw. The return type is spelled out because
    // the lambda never returns a value.
    const auto failing = [](int num) {
        return [num]() -> bool {
            errno = num;
            throw zmq::error_t();
        };
    };
    // An interrupted call counts as one that found nothing, so the caller may simply try again.
    // EINVAL would fail the same way on every try and is passed on.
    EXPECT_FALSE(qel::core::call_once(failing(EINTR)));
    EXPECT_THROW(qel::core::call_once(failing(EINVAL)), zmq::error_t);
    EXPECT_TRUE(qel::core::call_once([] { return true; }));
}
