// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Broker actor, echo worker actors and the client together over tcp loopback (the
// pipelining test over a local stream socket).
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"

#include "core/wait.hpp"
#include "domo_test_util.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

using namespace domotest;
using qel::domo::broker_actor;
using qel::domo::BrokerOptions;
using qel::domo::Worker;
using qel::domo::Client;
using qel::domo::echo_worker;

namespace {

class EchoTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        broker = std::make_unique<Actor>(ctx, broker_actor, endpoint, GetParam().server_type);
        ASSERT_TRUE(broker->wait_ready()) << "no ready signal from the broker actor";
    }

    void TearDown() override
    {
        workers.clear();
        broker.reset();
    }

    void start_worker()
    {
        workers.push_back(std::make_unique<Actor>(ctx, echo_worker, endpoint, GetParam().client_type));
        ASSERT_TRUE(workers.back()->wait_ready()) << "no ready signal from the echo worker";
    }

    frames_t call(Client& client, const frames_t& body, const std::string& service = "echo")
    {
        zmq::multipart_t request = to_multipart(body);
        client.send(service, request);
        zmq::multipart_t reply;
        client.recv(reply);
        return to_frames(reply);
    }

    zmq::context_t ctx;
    const std::string endpoint = free_tcp_endpoint();
    std::unique_ptr<Actor> broker;
    std::vector<std::unique_ptr<Actor>> workers;
    zmq::socket_t csock{ctx, GetParam().client_type};
};

}  // namespace

TEST_P(EchoTest, request_comes_back_frame_for_frame)
{
    start_worker();
    Client client(csock, endpoint);
    EXPECT_EQ(call(client, {"one", "", "three", std::string(70000, 'x')}),
              (frames_t{"one", "", "three", std::string(70000, 'x')}));
    EXPECT_EQ(call(client, {""}), frames_t{""});
    EXPECT_EQ(call(client, {"mmi"}, "mmi.nope"), frames_t{"501"});
    EXPECT_EQ(call(client, {"echo"}, "mmi.service"), frames_t{"200"});
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(call(client, {std::to_string(i), "b"}), (frames_t{std::to_string(i), "b"}));
    }
}

TEST_P(EchoTest, request_sent_before_any_worker_is_served_once_one_registers)
{
    Client client(csock, endpoint);
    EXPECT_EQ(call(client, {"echo"}, "mmi.service"), frames_t{"404"});
    zmq::multipart_t request = to_multipart({"early", "bird"});
    client.send("echo", request);
    start_worker();
    zmq::multipart_t reply;
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), (frames_t{"early", "bird"}));
}

TEST_P(EchoTest, pipelined_requests_spread_over_two_workers_all_come_back)
{
    start_worker();
    start_worker();
    Client client(csock, endpoint);
    std::multiset<std::string> sent, got;
    for (int i = 0; i < 200; ++i) {
        zmq::multipart_t request = to_multipart({"r" + std::to_string(i)});
        sent.insert("r" + std::to_string(i));
        client.send("echo", request);
    }
    for (int i = 0; i < 200; ++i) {
        zmq::multipart_t reply;
        client.recv(reply);
        ASSERT_EQ(reply.size(), 1u);
        got.insert(reply.peekstr(0));
    }
    EXPECT_EQ(got, sent);
}

// How many requests the pipelining test sends. The broker must hold the replies of a
// client that pipelines 100,000 requests before it reads; the normal build checks that
// count. Under AddressSanitizer a round trip costs several times as much, and what that
// build looks for (memory errors on the way) needs only a count that still overruns
// libzmq's default high-water mark of 1000 many times over, so that a broker that kept
// the default drops replies there as well.
#if defined(__SANITIZE_ADDRESS__)
constexpr int pipelined_count = 20000;
#else
constexpr int pipelined_count = 100000;
#endif

TEST_P(EchoTest, pipelined_100000_small_requests_to_one_worker_all_come_back_in_order)
{
    // One round trip at a time per worker makes this take seconds; one family is enough,
    // since what it checks (no cap a normal client can hit) is the broker's, not the
    // socket's.
    if (GetParam().server_type != ZMQ_ROUTER) GTEST_SKIP() << "checked on ROUTER";
    constexpr int count = pipelined_count;

    // The replies must wait in the broker's own queue, not in kernel buffers, which would
    // hide a broker that drops at a low high-water mark; and the client holds few messages
    // itself. Over a local stream socket the kernel holds at most the writer's buffer (by
    // default about 200 KiB, a few thousand of these replies) and a full reader only makes
    // the writer wait. Not over TCP: loopback TCP with buffers small enough drops segments
    // to a reader that lets them pile up, and the broker's retransmission time-out doubles
    // with each drop (26 s with 7 doublings, seen after half a minute unread), so once the
    // client reads, the next reply could come long after its time-out.
    static std::atomic<int> serial{0};
    const std::string ep = "ipc://@qel-echo-pipelined-" + std::to_string(::getpid()) + "-" +
                           std::to_string(serial++);
    zmq::context_t bctx;
    zmq::socket_t bsock(bctx, zmq::socket_type::router);
    bsock.set(zmq::sockopt::linger, 0);
    qel::domo::Broker::prepare_socket(bsock);
    bsock.bind(ep);
    // Under load the last requests may wait a minute for the one worker; how long they
    // may wait is not what this checks.
    BrokerOptions options;
    options.request_max_age = std::chrono::milliseconds(0);
    qel::domo::Broker broker(bsock, options);
    csock.set(zmq::sockopt::rcvhwm, 100);
    std::thread serving([&] { broker.start(); });

    // An echoing worker that counts its replies, so that the client reads only once the
    // last one is out: until then every reply waits at the broker, and one the broker had
    // no room for is lost, not merely late.
    std::atomic<int> served{0};
    std::atomic<bool> done{false};
    std::thread echo([&] {
        zmq::socket_t wsock(ctx, GetParam().client_type);
        Worker worker(wsock, ep, "echo");
        while (!done && served.load() < count) {
            zmq::multipart_t request;
            worker.recv(request);
            if (request.empty()) continue;
            worker.send(request);
            served.fetch_add(1);
        }
        // The socket stays open until the client has read (`end` below says so on every
        // way out of the test): with linger 0, closing it would discard a reply still
        // queued in it.
        (void)qel::core::wait_until([&] { return done.load(); }, qel::core::Deadline::never());
    });
    const OnExit end([&] {
        done = true;
        echo.join();
        broker.stop();
        serving.join();
    });

    Client client(csock, ep);
    char body[17];
    for (int i = 0; i < count; ++i) {
        std::snprintf(body, sizeof body, "%016d", i);
        zmq::multipart_t request;
        request.addmem(body, 16);
        client.send("echo", request);
    }
    // However slow the machine, the worker must keep answering: the wait gives up only
    // once ten seconds pass without one more reply.
    for (int seen = -1; served.load() < count;) {
        seen = served.load();
        const auto progress = qel::core::wait_until(
            [&] { return served.load() != seen; },
            qel::core::Deadline::in(std::chrono::seconds(10)), std::chrono::milliseconds(20));
        ASSERT_EQ(progress, qel::core::wait_e::ready)
            << "the worker stopped answering at " << served.load() << " of " << count
            << " requests (" << qel::core::wait_name(progress) << ")";
    }
    for (int i = 0; i < count; ++i) {
        zmq::multipart_t reply;
        try {
            client.recv(reply);
        } catch (const std::runtime_error& err) {
            FAIL() << "reply " << i << " of " << count << " never came (" << err.what()
                   << "): the broker dropped it";
        }
        std::snprintf(body, sizeof body, "%016d", i);
        ASSERT_EQ(reply.size(), 1u);
        ASSERT_EQ(reply.peekstr(0), body) << "one worker answers in order";
    }
}

TEST_P(EchoTest, after_a_time_out_no_reply_ever_belongs_to_another_request)
{
    // A broker and a worker with short heartbeats, so that the worker's thread ends soon.
    BrokerOptions options;
    options.heartbeat_interval = std::chrono::milliseconds(100);
    const std::string ep = free_tcp_endpoint();
    Actor quick(ctx, [options](zmq::socket_t& link, std::string address, int socktype) {
        qel::domo::broker_actor_with(link, std::move(address), socktype, options);
    }, ep, GetParam().server_type);
    ASSERT_TRUE(quick.wait_ready());
    std::atomic<bool> done{false};
    std::thread slow([&] {
        zmq::socket_t wsock(ctx, GetParam().client_type);
        Worker worker(wsock, ep, "slow");
        worker.set_heartbeat(std::chrono::milliseconds(100));
        bool first = true;
        while (!done) {
            zmq::multipart_t request;
            worker.recv(request);
            if (request.empty()) continue;
            if (first) {
                first = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
            }
            worker.send(request);
        }
    });
    const OnExit end([&] {
        done = true;
        slow.join();
    });

    Client client(csock, ep);
    client.set_timeout(std::chrono::milliseconds(300));
    zmq::multipart_t first = to_multipart({"r0"});
    client.send("slow", first);
    zmq::multipart_t reply;
    EXPECT_THROW(client.recv(reply), std::runtime_error);
    client.set_timeout(std::chrono::milliseconds(3000));
    for (int i = 1; i <= 8; ++i) {
        const std::string b = "r" + std::to_string(i);
        zmq::multipart_t request = to_multipart({b, "tail" + b});
        client.send("slow", request);
        client.recv(reply);
        EXPECT_EQ(to_frames(reply), (frames_t{b, "tail" + b}));
    }
    client.set_timeout(std::chrono::milliseconds(300));
    EXPECT_THROW(client.recv(reply), std::runtime_error) << "a reply left over";
}

INSTANTIATE_TEST_SUITE_P(Families, EchoTest, ::testing::Values(router_family, server_family),
                         family_name);

TEST(EchoInterop, plain_req_socket_speaks_mdp_to_the_broker)
{
    // A REQ socket is how the RFC's own client examples talk: it adds and strips the empty
    // delimiter itself.
    zmq::context_t ctx;
    const std::string endpoint = free_tcp_endpoint();
    Actor broker(ctx, broker_actor, endpoint, ZMQ_ROUTER);
    ASSERT_TRUE(broker.wait_ready());
    Actor worker(ctx, echo_worker, endpoint, ZMQ_DEALER);
    ASSERT_TRUE(worker.wait_ready());

    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.connect(endpoint);
    to_multipart({"MDPC01", "echo", "hello", "world"}).send(req);
    ASSERT_TRUE(wait_readable(req, 3000));
    zmq::multipart_t reply(req);
    EXPECT_EQ(to_frames(reply), (frames_t{"MDPC01", "echo", "hello", "world"}));
}

TEST(EchoWorker, wrong_kind_throws_before_the_ready_signal)
{
    zmq::context_t ctx;
    Actor worker(ctx, echo_worker, "tcp://127.0.0.1:1", ZMQ_ROUTER);
    EXPECT_FALSE(worker.wait_ready(std::chrono::milliseconds(300)));
    worker.stop();
    ASSERT_TRUE(worker.error());
    try {
        std::rethrow_exception(worker.error());
    }
    catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "worker must be given DEALER or CLIENT socket");
    }
}

// The child of the death test below: exits 0 when both actors behaved.
[[noreturn]] void interrupted_actors_child()
{
    bound_child_life();
    qel::catch_signals();
    zmq::context_t ctx;
    const std::string endpoint = free_tcp_endpoint();
    Actor broker(ctx, broker_actor, endpoint, ZMQ_ROUTER);
    Actor worker(ctx, echo_worker, endpoint, ZMQ_DEALER);
    if (!broker.wait_ready() || !worker.wait_ready()) std::exit(2);
    zmq::context_t peers;
    RawPeer c(peers, ZMQ_DEALER, endpoint);
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        c.send({"MDPC01", "echo", "before"});
        served = c.recv(3000) == frames_t{"MDPC01", "echo", "before"};
    }
    if (!served) std::exit(3);
    // The signal lands on one of the actors' threads, not on this one.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.send({"MDPC01", "echo", "after"});
    if (c.recv(500).has_value()) std::exit(4);  // still serving
    // An actor that returned has said "ended" on its pipe: it left without the signal.
    if (wait_readable(broker.pipe(), 0) || wait_readable(worker.pipe(), 0)) std::exit(5);
    const auto t0 = std::chrono::steady_clock::now();
    broker.stop();
    worker.stop();
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(2)) std::exit(6);
    std::exit(broker.error() || worker.error() ? 7 : 0);
}

TEST(EchoDeathTest, actors_after_an_interrupt_stop_serving_and_wait_for_the_end_signal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The flag never resets, so the signal goes to a child process.
    EXPECT_EXIT(interrupted_actors_child(), ::testing::ExitedWithCode(0), "");
}

namespace {

// Threads of this process whose name libzmq gives its I/O threads.
int io_thread_count()
{
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("ZMQbg/IO/", 0) == 0) ++n;
    }
    return n;
}

// libzmq's threads name themselves once running, so a count is read once it has held
// for 200 ms (at most 5 s).
int settled_io_thread_count()
{
    int last = io_thread_count();
    for (int held = 0, waited = 0; held < 10 && waited < 250; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = io_thread_count();
        held = now == last ? held + 1 : 0;
        last = now;
    }
    return last;
}

class BrokerIoThreads : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(BrokerIoThreads, the_actor_runs_on_as_many_io_threads_as_asked_and_serves)
{
    zmq::context_t ctx;
    zmq::socket_t csock(ctx, zmq::socket_type::dealer);  // this context's own I/O thread starts now
    const int before = settled_io_thread_count();
    BrokerOptions options;
    options.io_threads = GetParam();
    const std::string ep = free_tcp_endpoint();
    Actor broker(ctx, [options](zmq::socket_t& link, std::string address, int socktype) {
        qel::domo::broker_actor_with(link, std::move(address), socktype, options);
    }, ep, ZMQ_ROUTER);
    broker.require_ready("the broker");
    EXPECT_EQ(settled_io_thread_count() - before, GetParam());
    Actor w1(ctx, echo_worker, ep, ZMQ_DEALER);
    Actor w2(ctx, echo_worker, ep, ZMQ_DEALER);
    w1.require_ready("an echo worker");
    w2.require_ready("an echo worker");
    Client client(csock, ep);
    client.set_timeout(std::chrono::seconds(5));
    for (int i = 0; i < 50; ++i) {
        zmq::multipart_t request = to_multipart({"r" + std::to_string(i)});
        client.send("echo", request);
    }
    std::set<std::string> answered;
    for (int i = 0; i < 50; ++i) {
        zmq::multipart_t reply;
        client.recv(reply);
        ASSERT_EQ(reply.size(), 1u);
        answered.insert(reply.peekstr(0));
    }
    EXPECT_EQ(answered.size(), 50u) << "every request answered once";
}

INSTANTIATE_TEST_SUITE_P(Counts, BrokerIoThreads, ::testing::Values(1, 2, 4));

TEST(BrokerIoThreads, none_is_refused_before_the_broker_starts)
{
    zmq::context_t ctx;
    BrokerOptions options;
    options.io_threads = 0;
    Actor broker(ctx, [options](zmq::socket_t& link, std::string address, int socktype) {
        qel::domo::broker_actor_with(link, std::move(address), socktype, options);
    }, free_tcp_endpoint(), ZMQ_ROUTER);
    EXPECT_THROW(broker.require_ready("the broker"), std::invalid_argument);
}
