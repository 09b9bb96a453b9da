// The broker driven one message at a time from the test thread, with plain-socket MDP
// peers, over both socket families.
#include "qel/domo/broker.hpp"

#include "domo_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <csignal>

#include <pthread.h>
#include <signal.h>
#include <thread>

using namespace domotest;
using qel::domo::Broker;

namespace {

const std::string C = "MDPC01";
const std::string W = "MDPW01";
const std::string READY = cmd(1), REQUEST = cmd(2), REPLY = cmd(3), HEARTBEAT = cmd(4),
                  DISCONNECT = cmd(5);

class BrokerTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        bsock.set(zmq::sockopt::linger, 0);
        bsock.bind("tcp://127.0.0.1:*");
        endpoint = bsock.get(zmq::sockopt::last_endpoint);
        broker = std::make_unique<Broker>(bsock);
    }

    std::unique_ptr<RawPeer> peer() { return std::make_unique<RawPeer>(ctx, GetParam().client_type, endpoint); }

    // Handles the next message, which must arrive in time.
    void pump()
    {
        ASSERT_TRUE(wait_readable(bsock, 3000)) << "nothing reached the broker";
        broker->proc_one();
    }

    void ready(RawPeer& w, const std::string& service)
    {
        w.send({W, READY, service});
        pump();
    }

    // Sends a request and returns the REQUEST the worker gets: its client address.
    std::string request(RawPeer& c, RawPeer& w, const std::string& service, const frames_t& body)
    {
        frames_t msg{C, service};
        msg.insert(msg.end(), body.begin(), body.end());
        c.send(msg);
        pump();
        const auto req = w.recv();
        EXPECT_TRUE(req.has_value()) << "no REQUEST for " << service;
        if (!req || req->size() < 4) return {};
        EXPECT_EQ((*req)[0], W);
        EXPECT_EQ((*req)[1], REQUEST);
        EXPECT_EQ((*req)[3], "");
        EXPECT_EQ(frames_t(req->begin() + 4, req->end()), body);
        return (*req)[2];
    }

    std::string mmi(const std::string& name)
    {
        auto c = peer();
        c->send({C, "mmi.service", name});
        pump();
        const auto rep = c->recv();
        if (!rep) return "no reply";
        EXPECT_EQ(rep->size(), 3u);
        EXPECT_EQ((*rep)[0], C);
        EXPECT_EQ((*rep)[1], "mmi.service");
        return rep->size() == 3 ? (*rep)[2] : "bad reply";
    }

    LogCapture log;
    zmq::context_t ctx;
    zmq::socket_t bsock{ctx, GetParam().server_type};
    std::string endpoint;
    std::unique_ptr<Broker> broker;
};

}  // namespace

TEST_P(BrokerTest, request_and_reply_keep_their_frames)
{
    auto w = peer();
    ready(*w, "echo");
    auto c = peer();
    const std::string addr = request(*c, *w, "echo", {"a", "", "c"});
    EXPECT_FALSE(addr.empty());
    if (GetParam().server_type == ZMQ_SERVER) {
        EXPECT_EQ(addr.size(), 4u);
    }

    w->send({W, REPLY, addr, "", "x", "", "z"});
    pump();
    EXPECT_EQ(c->recv(), (frames_t{C, "echo", "x", "", "z"}));

    // The reply made the worker idle again: the next request goes to it at once.
    const std::string again = request(*c, *w, "echo", {""});
    EXPECT_EQ(again, addr);
    w->send({W, REPLY, again, "", ""});
    pump();
    EXPECT_EQ(c->recv(), (frames_t{C, "echo", ""}));
}

TEST_P(BrokerTest, request_queued_before_any_worker_goes_out_on_ready)
{
    auto c = peer();
    c->send({C, "late", "q1"});
    pump();
    c->send({C, "late", "q2"});
    pump();
    auto w = peer();
    w->send({W, READY, "late"});
    pump();
    const auto req = w->recv();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->back(), "q1") << "oldest request first";
    EXPECT_FALSE(w->recv(100).has_value()) << "a busy worker gets one request at a time";
}

TEST_P(BrokerTest, dispatch_goes_to_the_most_recently_heard_idle_worker)
{
    auto c = peer();
    // Later READY wins.
    auto w1 = peer(), w2 = peer();
    ready(*w1, "s1");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ready(*w2, "s1");
    request(*c, *w2, "s1", {"first"});
    EXPECT_FALSE(w1->recv(100).has_value());
    request(*c, *w1, "s1", {"second"});

    // A HEARTBEAT refreshes the earlier one past the later one.
    auto w3 = peer(), w4 = peer();
    ready(*w3, "s2");
    ready(*w4, "s2");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w3->send({W, HEARTBEAT});
    pump();
    request(*c, *w3, "s2", {"third"});
    EXPECT_FALSE(w4->recv(100).has_value());
}

TEST_P(BrokerTest, equal_expiries_go_to_the_worker_idle_first)
{
    // Expiries tie only when both READYs are handled within one millisecond; try until
    // that happens.
    auto c = peer();
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::string service = "tie" + std::to_string(attempt);
        auto w1 = peer(), w2 = peer();
        w1->send({W, READY, service});
        ASSERT_TRUE(wait_readable(bsock, 3000));
        const auto before = qel::now_ms();
        broker->proc_one();
        w2->send({W, READY, service});
        ASSERT_TRUE(wait_readable(bsock, 3000));
        broker->proc_one();
        if (qel::now_ms() != before) {
            w1->send({W, DISCONNECT});
            pump();
            w2->send({W, DISCONNECT});
            pump();
            continue;
        }
        request(*c, *w1, service, {"tie"});
        EXPECT_FALSE(w2->recv(100).has_value());
        return;
    }
    GTEST_SKIP() << "never handled two READYs within one millisecond";
}

TEST_P(BrokerTest, double_ready_disconnects_and_drops_one_registration)
{
    auto w1 = peer(), w2 = peer();
    ready(*w1, "d");
    ready(*w2, "d");
    EXPECT_EQ(mmi("d"), "200");
    ready(*w1, "d");
    EXPECT_EQ(w1->recv(), (frames_t{W, DISCONNECT}));
    EXPECT_TRUE(log.contains("qel::domo::Broker protocol error (double ready) from: "));
    EXPECT_EQ(mmi("d"), "200") << "the other worker still counts";
    w2->send({W, DISCONNECT});
    pump();
    EXPECT_EQ(mmi("d"), "404") << "nworkers went 2 -> 1 -> 0";

    // The disconnected worker is not served any more.
    auto c = peer();
    c->send({C, "d", "x"});
    pump();
    EXPECT_FALSE(w1->recv(100).has_value());
}

TEST_P(BrokerTest, mmi_service_answers_200_404_and_501)
{
    auto w = peer();
    ready(*w, "known");
    auto gone = peer();
    ready(*gone, "gone");
    gone->send({W, DISCONNECT});
    pump();
    // A service only clients have named, with no worker.
    auto c = peer();
    c->send({C, "asked", "x"});
    pump();

    EXPECT_EQ(mmi("known"), "200");
    EXPECT_EQ(mmi("never-seen"), "404");
    EXPECT_EQ(mmi("gone"), "404");
    EXPECT_EQ(mmi("asked"), "404");
    EXPECT_EQ(mmi(""), "404");

    c->send({C, "mmi.service", "known", "extra", "frames"});
    pump();
    EXPECT_EQ(c->recv(), (frames_t{C, "mmi.service", "200"})) << "extra frames not echoed";
    c->send({C, "mmi.other", "known"});
    pump();
    EXPECT_EQ(c->recv(), (frames_t{C, "mmi.other", "501"}));
    c->send({C, "mmi.bare"});
    pump();
    EXPECT_EQ(c->recv(), (frames_t{C, "mmi.bare", "501"}));
}

TEST_P(BrokerTest, heartbeat_pass_reaches_idle_workers_only_and_only_when_due)
{
    auto idle = peer(), busy = peer();
    ready(*idle, "h1");
    ready(*busy, "h2");
    auto c = peer();
    request(*c, *busy, "h2", {"work"});

    broker->proc_heartbeat(qel::now_ms() + std::chrono::seconds(60));
    EXPECT_FALSE(idle->recv(100).has_value()) << "not due yet";

    broker->proc_heartbeat(qel::now_ms());
    EXPECT_EQ(idle->recv(), (frames_t{W, HEARTBEAT}));
    EXPECT_FALSE(busy->recv(100).has_value()) << "busy workers get no heartbeat";
}

TEST_P(BrokerTest, idle_worker_expires_while_busy_one_stays)
{
    auto idle = peer(), busy = peer();
    ready(*idle, "idle");
    ready(*busy, "busy");
    auto c = peer();
    const std::string addr = request(*c, *busy, "busy", {"slow"});
    EXPECT_EQ(mmi("idle"), "200");

    // Both READYs were handled before this point; sleeping only ever overshoots.
    qel::sleep_ms(qel::HEARTBEAT_EXPIRY + std::chrono::milliseconds(300));
    EXPECT_EQ(mmi("idle"), "200") << "only a heartbeat pass or a dispatch purges";
    broker->proc_heartbeat(qel::now_ms());
    EXPECT_FALSE(idle->recv(100).has_value()) << "expired workers get no heartbeat";
    EXPECT_TRUE(log.contains("qel::domo::Broker deleting expired worker: "));
    EXPECT_EQ(mmi("idle"), "404");
    EXPECT_EQ(mmi("busy"), "200");

    busy->send({W, REPLY, addr, "", "done"});
    pump();
    EXPECT_EQ(c->recv(), (frames_t{C, "busy", "done"}));
}

TEST_P(BrokerTest, protocol_errors_from_unregistered_workers)
{
    struct Case {
        frames_t frames;
        bool disconnect_sent;
        bool record_stays;  // a later READY from the same peer counts as a second one
        // (none does: a record that nothing would remove is never made)
    };
    const std::vector<Case> cases = {
        {{W, REPLY, "someone", "", "x"}, true, false},
        {{W, HEARTBEAT}, true, false},
        {{W, DISCONNECT}, false, false},
        {{W, cmd(9)}, false, false},
        {{W, REQUEST, "someone", "", "x"}, false, false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.frames));
        auto w = peer();
        w->send(k.frames);
        pump();
        if (k.disconnect_sent) {
            EXPECT_EQ(w->recv(), (frames_t{W, DISCONNECT}));
        }
        else {
            EXPECT_FALSE(w->recv(50).has_value());
        }
        const std::string service = "p" + std::to_string(n++);
        ready(*w, service);
        if (k.record_stays) {
            EXPECT_EQ(w->recv(), (frames_t{W, DISCONNECT}));
            EXPECT_EQ(mmi(service), "404");
        }
        else {
            EXPECT_FALSE(w->recv(50).has_value());
            EXPECT_EQ(mmi(service), "200");
        }
    }
    EXPECT_TRUE(log.contains("qel::domo::Broker invalid input message 09"));
}

TEST_P(BrokerTest, short_and_malformed_messages_are_dropped_and_the_broker_serves_on)
{
    struct Case {
        const char* name;
        frames_t frames;
        bool raw;         // parts as given, without the envelope the family needs
        int only_type;    // 0: both families
        const char* log;  // the warning expected
    };
    const std::vector<Case> cases = {
        {"no frames", {}, false, 0, "qel::domo::Broker invalid message from "},
        {"unknown header", {"MDPX01", "echo", "x"}, false, 0, "qel::domo::Broker invalid message from "},
        {"header only, client", {C}, false, 0, "client request without service"},
        {"mmi.service without name", {C, "mmi.service"}, false, 0,
         "mmi.service without the name asked about"},
        {"client request without body", {C, "svc"}, false, 0, "client request without body"},
        {"header only, worker", {W}, false, 0, "worker message without command"},
        {"READY without service", {W, READY}, false, 0, "READY without service"},
        {"REPLY without address", {W, REPLY}, false, 0, "REPLY without client address"},
        {"REPLY without delimiter", {W, REPLY, "addr"}, false, 0, "REPLY without delimiter"},
        {"REPLY with a filled delimiter", {W, REPLY, "addr", "x", "b"}, false, 0,
         "REPLY delimiter not empty"},
        {"DEALER without delimiter", {C, "svc", "x"}, true, ZMQ_DEALER,
         "qel::domo::Broker invalid message from "},
        {"DEALER, one bare frame", {W}, true, ZMQ_DEALER, "qel::domo::Broker invalid message from "},
        {"CLIENT frame length past end", {std::string("\x05" "ab")}, true, ZMQ_CLIENT,
         "qel::domo::Broker dropping undecodable message from "},
        {"CLIENT long length past end", {std::string("\xff\x00\x00\x01\x00" "x", 6)}, true,
         ZMQ_CLIENT, "qel::domo::Broker dropping undecodable message from "},
    };
    int n = 0;
    for (const auto& k : cases) {
        if (k.only_type != 0 && k.only_type != GetParam().client_type) continue;
        SCOPED_TRACE(k.name);
        log.clear();
        auto p = peer();
        if (k.raw) {
            p->send_raw(k.frames);
        }
        else {
            p->send(k.frames);
        }
        pump();
        EXPECT_TRUE(log.contains(k.log)) << log.text();
        EXPECT_FALSE(p->recv(50).has_value());
        // Nothing half-made: the same peer registers as a fresh worker.
        const std::string service = "after" + std::to_string(n++);
        ready(*p, service);
        EXPECT_FALSE(p->recv(50).has_value()) << "READY taken as a second one";
        EXPECT_EQ(mmi(service), "200");
    }
    EXPECT_EQ(mmi("svc"), "404");

    auto w = peer(), c = peer();
    ready(*w, "echo");
    const std::string addr = request(*c, *w, "echo", {"still"});
    w->send({W, REPLY, addr, "", "serving"});
    pump();
    EXPECT_EQ(c->recv(), (frames_t{C, "echo", "serving"}));
}

TEST_P(BrokerTest, replies_to_vanished_or_bogus_clients_are_dropped)
{
    auto w = peer();
    ready(*w, "v");
    auto c = peer();
    const std::string addr = request(*c, *w, "v", {"q"});
    c.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the broker see it go
    w->send({W, REPLY, addr, "", "late"});
    pump();
    // Idle again: an unsolicited REPLY to an address that cannot be a client.
    w->send({W, REPLY, "bogus", "", "x"});
    pump();
    if (GetParam().server_type == ZMQ_SERVER) {
        EXPECT_TRUE(log.contains("qel::domo::Broker cannot send to ")) << log.text();
    }

    // Still serving, and the unsolicited REPLY left the worker idle once, not twice.
    auto c2 = peer();
    const std::string addr2 = request(*c2, *w, "v", {"one"});
    c2->send({C, "v", "two"});
    pump();
    EXPECT_FALSE(w->recv(100).has_value()) << "a worker got two requests at once";
    w->send({W, REPLY, addr2, "", "r1"});
    pump();
    EXPECT_EQ(c2->recv(), (frames_t{C, "v", "r1"}));
    EXPECT_TRUE(w->recv().has_value()) << "the second request follows the reply";
}

TEST_P(BrokerTest, floods_of_requests_and_service_names_are_bounded)
{
    auto c = peer();
    // Send in batches below the socket's high-water mark, handling each batch.
    auto flood = [&](int count, const std::function<std::string(int)>& service) {
        for (int i = 0; i < count;) {
            const int batch = std::min(500, count - i);
            for (int k = 0; k < batch; ++k) c->send({C, service(i + k), "x"});
            for (int k = 0; k < batch; ++k) pump();
            i += batch;
        }
    };
    flood(10000, [](int i) { return "s" + std::to_string(i); });
    EXPECT_FALSE(log.contains("too many services"));
    flood(1, [](int) { return std::string("one-too-many"); });
    EXPECT_TRUE(log.contains("qel::domo::Broker too many services, not registering: one-too-many"));
    auto w = peer();
    w->send({W, READY, "another-new-one"});
    pump();
    EXPECT_FALSE(w->recv(50).has_value()) << "refused READY left a record behind";

    flood(65536 - 10000, [](int) { return std::string("s0"); });
    EXPECT_FALSE(log.contains("queue full"));
    flood(1, [](int) { return std::string("s1"); });
    EXPECT_TRUE(log.contains("qel::domo::Broker queue full, request for s1 dropped"));

    // Serving a queue frees room again.
    auto w0 = peer();
    ready(*w0, "s1");
    const auto req = w0->recv();
    ASSERT_TRUE(req.has_value());
    log.clear();
    flood(1, [](int) { return std::string("s1"); });
    EXPECT_FALSE(log.contains("queue full"));
}

INSTANTIATE_TEST_SUITE_P(Families, BrokerTest, ::testing::Values(router_family, server_family),
                         family_name);

TEST(Broker, refuses_client_like_and_other_sockets)
{
    zmq::context_t ctx;
    for (const auto type : {zmq::socket_type::dealer, zmq::socket_type::client,
                            zmq::socket_type::pub, zmq::socket_type::rep}) {
        zmq::socket_t sock(ctx, type);
        try {
            Broker broker(sock);
            ADD_FAILURE() << "accepted socket type " << static_cast<int>(type);
        }
        catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "qel::domo::Broker requires SERVER or ROUTER socket");
        }
    }
}

// A SERVER waits in send for a client whose queue is full; the broker must not, or one
// client that stops reading stalls every other client and worker.
TEST(Broker, server_broker_is_not_stalled_by_a_client_that_stops_reading)
{
    LogCapture log;
    zmq::context_t ctx;
    zmq::socket_t bsock(ctx, ZMQ_SERVER);
    bsock.set(zmq::sockopt::linger, 0);
    bsock.set(zmq::sockopt::sndhwm, 1);
    bsock.bind("inproc://broker-stalled");
    Broker broker(bsock);
    zmq::socket_t idle(ctx, ZMQ_CLIENT);  // asks, never reads the answers
    idle.set(zmq::sockopt::linger, 0);
    idle.set(zmq::sockopt::rcvhwm, 1);
    idle.connect("inproc://broker-stalled");
    constexpr int requests = 20;
    for (int i = 0; i < requests; ++i) {
        zmq::message_t frame = to_multipart({C, "mmi.nothing"}).encode();
        ASSERT_TRUE(idle.send(frame, zmq::send_flags::none));
    }

    // On a thread, so that a stalled broker fails the test instead of hanging it.
    auto served = std::async(std::launch::async, [&] {
        for (int i = 0; i < requests; ++i) {
            if (!wait_readable(bsock, 3000)) return false;
            broker.proc_one();
        }
        return true;
    });
    const bool in_time = served.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    while (served.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        zmq::message_t frame;  // reading releases a stalled broker
        (void)idle.recv(frame, zmq::recv_flags::dontwait);
    }
    EXPECT_TRUE(in_time) << "the broker waited for a client that does not read";
    EXPECT_TRUE(served.get()) << "requests did not reach the broker";
    EXPECT_TRUE(log.contains("qel::domo::Broker cannot send to ")) << log.text();

    RawPeer other(ctx, ZMQ_CLIENT, "inproc://broker-stalled");
    other.send({C, "mmi.service", "echo"});
    ASSERT_TRUE(wait_readable(bsock, 3000));
    broker.proc_one();
    EXPECT_EQ(other.recv(), (frames_t{C, "mmi.service", "404"}));
}

// ---- the broker actor ----

namespace {

class BrokerActorTest : public ::testing::TestWithParam<Family> {
protected:
    void start(int socktype)
    {
        static std::atomic<int> serial{0};
        const std::string pipe = "inproc://broker-actor-" + std::to_string(serial++);
        owner.bind(pipe);
        link.connect(pipe);
        endpoint = free_tcp_endpoint();
        thread = std::thread([this, socktype] {
            try {
                qel::domo::broker_actor(link, endpoint, socktype);
            }
            catch (...) {
                error = std::current_exception();
            }
        });
    }

    void TearDown() override
    {
        if (thread.joinable()) {
            owner.send(zmq::str_buffer("end"));
            thread.join();
        }
    }

    zmq::context_t ctx;
    zmq::socket_t owner{ctx, zmq::socket_type::pair};
    zmq::socket_t link{ctx, zmq::socket_type::pair};
    std::string endpoint;
    std::thread thread;
    std::exception_ptr error;
};

}  // namespace

TEST_P(BrokerActorTest, signals_ready_serves_heartbeats_and_ends_on_the_pipe)
{
    start(GetParam().server_type);
    ASSERT_TRUE(wait_readable(owner, 5000)) << "no ready signal";
    zmq::message_t ready_signal;
    ASSERT_TRUE(owner.recv(ready_signal));
    EXPECT_EQ(ready_signal.size(), 0u);
    EXPECT_FALSE(ready_signal.more());

    zmq::context_t peers;  // the actor's socket lives in its own context: tcp only
    RawPeer w(peers, GetParam().client_type, endpoint);
    w.send({W, READY, "echo"});
    RawPeer c(peers, GetParam().client_type, endpoint);
    // The READY travels on another connection and may come second: ask until it is in.
    std::optional<frames_t> answer;
    for (int i = 0; i < 100; ++i) {
        c.send({C, "mmi.service", "echo"});
        answer = c.recv();
        if (answer != frames_t{C, "mmi.service", "404"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(answer, (frames_t{C, "mmi.service", "200"}));
    // Idle, the actor sends heartbeats every 2500 ms.
    EXPECT_EQ(w.recv(qel::HEARTBEAT_INTERVAL.count() * 2), (frames_t{W, HEARTBEAT}));

    owner.send(zmq::str_buffer("end"));
    thread.join();
    EXPECT_FALSE(error);
}

TEST_P(BrokerActorTest, wrong_kind_throws_before_the_ready_signal)
{
    start(GetParam().client_type);
    thread.join();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    }
    catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "qel::domo::Broker requires SERVER or ROUTER socket");
    }
    EXPECT_FALSE(wait_readable(owner, 0)) << "a ready signal was sent";
}

INSTANTIATE_TEST_SUITE_P(Families, BrokerActorTest,
                         ::testing::Values(router_family, server_family), family_name);

TEST_P(BrokerActorTest, heartbeats_go_out_while_clients_keep_it_busy)
{
    start(GetParam().server_type);
    ASSERT_TRUE(wait_readable(owner, 5000));
    zmq::message_t ready_signal;
    ASSERT_TRUE(owner.recv(ready_signal));

    zmq::context_t peers;
    RawPeer w(peers, GetParam().client_type, endpoint);
    w.send({W, READY, "idle"});
    RawPeer c(peers, GetParam().client_type, endpoint);
    const auto start = std::chrono::steady_clock::now();
    bool heartbeat = false;
    while (!heartbeat && std::chrono::steady_clock::now() - start < qel::HEARTBEAT_INTERVAL * 3) {
        c.send({C, "mmi.service", "idle"});
        ASSERT_TRUE(c.recv().has_value());
        if (auto m = w.recv(0)) heartbeat = (*m == frames_t{W, HEARTBEAT});
    }
    EXPECT_TRUE(heartbeat) << "a steady stream of requests starved the heartbeat pass";
}

TEST(BrokerDeathTest, start_serves_until_interrupted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qel::catch_signals();
            // The signal must land on the helper thread, so the broker sees the flag at
            // the top of a pass instead of an EINTR from its wait.
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGINT);
            pthread_sigmask(SIG_BLOCK, &block, nullptr);
            zmq::context_t ctx;
            zmq::socket_t sock(ctx, zmq::socket_type::router);
            sock.set(zmq::sockopt::linger, 0);
            sock.bind("tcp://127.0.0.1:*");
            const std::string endpoint = sock.get(zmq::sockopt::last_endpoint);
            std::atomic<bool> served{false};
            std::thread helper([&] {
                pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
                zmq::context_t pctx;
                RawPeer c(pctx, ZMQ_DEALER, endpoint);
                c.send({C, "mmi.service", "x"});
                served = c.recv() == frames_t{C, "mmi.service", "404"};
                kill(getpid(), SIGINT);
            });
            Broker broker(sock);
            broker.start();
            helper.join();
            std::exit(served ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
