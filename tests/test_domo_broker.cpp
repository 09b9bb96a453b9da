// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The broker driven one message at a time from the test thread, with plain-socket MDP
// peers, over both socket families.
#include "qel/domo/broker.hpp"

#include "core/deadline.hpp"

#include "domo_test_util.hpp"
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <type_traits>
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
        Broker::prepare_socket(bsock);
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

    void flood(RawPeer& c, int count, const std::function<std::string(int)>& service,
               const std::string& body = "x");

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
        // The broker's expiries are whole milliseconds of its steady clock.
        const auto whole_ms = [] { return std::chrono::floor<std::chrono::milliseconds>(qel::domo::Broker::now()); };
        const auto before = whole_ms();
        broker->proc_one();
        w2->send({W, READY, service});
        ASSERT_TRUE(wait_readable(bsock, 3000));
        broker->proc_one();
        if (whole_ms() != before) {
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

// Regression: proc_heartbeat took a duration, so the Python broker handed it now_ms()'s wall
// clock and no pass ever ran. A point in time compiles; a span (now_ms() included) does not.
template <class T, class = void>
struct heartbeat_takes : std::false_type {};
template <class T>
struct heartbeat_takes<T, std::void_t<decltype(std::declval<Broker&>().proc_heartbeat(std::declval<T>()))>>
    : std::true_type {};
static_assert(heartbeat_takes<qel::time_point_t>::value);
static_assert(heartbeat_takes<decltype(Broker::now())>::value);
static_assert(!heartbeat_takes<qel::time_unit_t>::value, "a span is no point in time");
static_assert(!heartbeat_takes<decltype(qel::now_ms())>::value, "the wall clock is no broker time");

TEST_P(BrokerTest, heartbeat_pass_reaches_every_worker_and_only_when_due)
{
    auto idle = peer(), busy = peer();
    ready(*idle, "h1");
    ready(*busy, "h2");
    auto c = peer();
    request(*c, *busy, "h2", {"work"});

    broker->proc_heartbeat(Broker::now() + std::chrono::seconds(60));
    EXPECT_FALSE(idle->recv(100).has_value()) << "not due yet";

    broker->proc_heartbeat(Broker::now());
    EXPECT_EQ(idle->recv(), (frames_t{W, HEARTBEAT}));
    // Busy ones too: MDP/0.1 allows it after READY, and it is how a dead one is found.
    EXPECT_EQ(busy->recv(), (frames_t{W, HEARTBEAT}));
}

TEST_P(BrokerTest, idle_worker_expires_while_busy_one_stays)
{
    // Intervals of 100 ms: an idle worker expires after 300 ms of silence.
    qel::domo::BrokerOptions options;
    options.heartbeat_interval = std::chrono::milliseconds(100);
    broker = std::make_unique<Broker>(bsock, options);
    auto idle = peer(), busy = peer();
    ready(*idle, "idle");
    ready(*busy, "busy");
    auto c = peer();
    const std::string addr = request(*c, *busy, "busy", {"slow"});
    EXPECT_EQ(mmi("idle"), "200");

    // Both READYs were handled before this point; sleeping only ever overshoots.
    qel::sleep_ms(options.heartbeat_interval * qel::HEARTBEAT_LIVENESS + std::chrono::milliseconds(300));
    EXPECT_EQ(mmi("idle"), "200") << "only a heartbeat pass or a dispatch purges";
    broker->proc_heartbeat(Broker::now());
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
         "qel::domo::Broker invalid message from "},
        {"CLIENT long length past end", {std::string("\xff\x00\x00\x01\x00" "x", 6)}, true,
         ZMQ_CLIENT, "qel::domo::Broker invalid message from "},
    };
    int n = 0;
    for (const auto& k : cases) {
        if (k.only_type != 0 && k.only_type != GetParam().client_type) continue;
        SCOPED_TRACE(k.name);
        std::unique_ptr<RawPeer> p;
        const bool written = logged(log, k.log, [&] {
            p = peer();
            if (k.raw) {
                p->send_raw(k.frames);
            }
            else {
                p->send(k.frames);
            }
            pump();
        });
        EXPECT_TRUE(written) << log.text();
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

// Sends in batches below the socket's high-water mark, handling each batch.
void BrokerTest::flood(RawPeer& c, int count, const std::function<std::string(int)>& service,
                       const std::string& body)
{
    for (int i = 0; i < count;) {
        const int batch = std::min(500, count - i);
        for (int k = 0; k < batch; ++k) c.send({C, service(i + k), body});
        for (int k = 0; k < batch; ++k) pump();
        i += batch;
    }
}

TEST_P(BrokerTest, made_up_service_names_never_keep_a_real_service_out)
{
    auto c = peer();
    flood(*c, 10000, [](int i) { return "s" + std::to_string(i); });
    EXPECT_FALSE(log.contains("too many services"));
    // Queries look only: at the bound they evict nothing.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(mmi("asked" + std::to_string(i)), "404");
    c->send({C, "mmi.other", "x"});
    pump();
    EXPECT_TRUE(c->recv().has_value());
    EXPECT_FALSE(log.contains("too many services"));

    // A real worker evicts the made-up name that waited longest, and is served.
    auto w = peer();
    ready(*w, "real");
    EXPECT_EQ(broker->stats().dropped_requests, 1u) << "the evicted name's request";
    // (The warning is rate-limited per site, shared by every test of this program, so
    // its text is checked only when it cannot have been suppressed.)
    if (GetParam().server_type == ZMQ_ROUTER) {
        EXPECT_TRUE(log.contains("qel::domo::Broker too many services, evicting s0 without a "
                                 "worker (1 request(s) dropped)"))
            << log.text();
    }
    EXPECT_EQ(mmi("real"), "200");
    auto c2 = peer();
    const std::string addr = request(*c2, *w, "real", {"works"});
    w->send({W, REPLY, addr, "", "done"});
    pump();
    EXPECT_EQ(c2->recv(), (frames_t{C, "real", "done"}));
    // So does a new client's name; the evicted request was counted.
    flood(*c, 1, [](int) { return std::string("newer"); });
    EXPECT_EQ(broker->stats().dropped_requests, 2u);

    // Names hold no record once nothing waits on them: a worker that comes and goes
    // leaves none behind, so 10,000 of them in turn never reach the bound.
    for (int i = 0; i < 3; ++i) {
        auto t = peer();
        ready(*t, "transient");
        t->send({W, DISCONNECT});
        pump();
    }
    EXPECT_EQ(mmi("transient"), "404");
}

TEST_P(BrokerTest, requests_beyond_the_byte_bound_are_dropped_counted_and_room_returns)
{
    qel::domo::BrokerOptions options;
    options.max_queued_bytes = 64 * 1024;
    broker = std::make_unique<Broker>(bsock, options);
    auto c = peer();
    const std::string body(1000, 'b');
    flood(*c, 100, [](int) { return std::string("q"); }, body);
    const auto dropped = broker->stats().dropped_requests;
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, 100u);
    EXPECT_LE(broker->queued_bytes(), options.max_queued_bytes);
    EXPECT_GT(broker->queued_bytes(), options.max_queued_bytes - 2000);
    // Rate-limited: one line a second, each with the running count.
    const std::string text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("queue full"); at != std::string::npos; at = text.find("queue full", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << "one warning per dropped request";
    EXPECT_TRUE(log.contains("dropped so far")) << text;

    // A worker drains the queue, oldest first; then requests are taken again.
    auto w = peer();
    ready(*w, "q");
    const int queued = 100 - static_cast<int>(dropped);
    for (int i = 0; i < queued; ++i) {
        const auto req = w->recv();
        ASSERT_TRUE(req.has_value()) << i;
        w->send({W, REPLY, (*req)[2], "", "r"});
        pump();
        ASSERT_TRUE(c->recv().has_value());
    }
    EXPECT_EQ(broker->queued_bytes(), 0u);
    const std::string addr = request(*c, *w, "q", {body});
    EXPECT_FALSE(addr.empty());
    EXPECT_EQ(broker->stats().dropped_requests, dropped);
}

namespace {

// Runs broker->start() on a thread of its own; ends it with stop() and joins.
class Serving {
public:
    explicit Serving(Broker& broker) : m_broker(broker), m_thread([this] { m_broker.start(); }) {}
    ~Serving() { end(); }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    // How long start() took to return after stop().
    std::chrono::steady_clock::duration end()
    {
        if (!m_thread.joinable()) return {};
        const auto t0 = std::chrono::steady_clock::now();
        m_broker.stop();
        m_thread.join();
        return std::chrono::steady_clock::now() - t0;
    }

private:
    Broker& m_broker;
    std::thread m_thread;
};

}  // namespace

// mmi.service asked over its own connection, until it answers want or the time is up.
static bool mmi_until(zmq::context_t& ctx, const Family& f, const std::string& endpoint,
                      const std::string& service, const std::string& want,
                      std::chrono::milliseconds within)
{
    RawPeer c(ctx, f.client_type, endpoint);
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        c.send({C, "mmi.service", service});
        const auto rep = c.recv(1000);
        if (rep && rep->size() == 3 && (*rep)[2] == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_P(BrokerTest, start_ends_on_stop_from_another_thread)
{
    Serving serving(*broker);
    auto c = peer();
    c->send({C, "mmi.service", "x"});
    EXPECT_EQ(c->recv(), (frames_t{C, "mmi.service", "404"})) << "not serving";
    EXPECT_LT(serving.end(), std::chrono::milliseconds(1000));
    // A stop() before start() makes it return at once.
    broker->stop();
    const auto t0 = std::chrono::steady_clock::now();
    broker->start();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST_P(BrokerTest, busy_worker_killed_is_deleted_within_two_heartbeat_intervals)
{
    Serving serving(*broker);
    const char* kind = GetParam().client_type == ZMQ_DEALER ? "dealer" : "client";
    qel_test::Child worker({QEL_TOOL_DIR "/tool_domo_worker", endpoint, "held", kind});
    ASSERT_TRUE(worker.wait_line("READY", std::chrono::seconds(5)));
    ASSERT_TRUE(mmi_until(ctx, GetParam(), endpoint, "held", "200", std::chrono::seconds(5)));
    auto c = peer();
    c->send({C, "held", "job"});
    ASSERT_TRUE(worker.wait_line("BUSY", std::chrono::seconds(5)));

    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait_exit(std::chrono::seconds(5)).has_value());
    const auto died = std::chrono::steady_clock::now();
    EXPECT_TRUE(mmi_until(ctx, GetParam(), endpoint, "held", "404", std::chrono::seconds(6)));
    EXPECT_LT(std::chrono::steady_clock::now() - died, qel::HEARTBEAT_INTERVAL * 2);
    serving.end();
    EXPECT_EQ(broker->stats().lost_requests, 1u);
    EXPECT_TRUE(log.contains("is gone: the request of client ")) << log.text();
}

TEST_P(BrokerTest, slow_worker_speaking_only_rfc7_keeps_its_request_within_the_busy_time_out)
{
    // Heartbeats every 50 ms: the worker, which sends nothing while busy (as the RFC's
    // own worker does), stays silent for twenty intervals.
    qel::domo::BrokerOptions options;
    options.heartbeat_interval = std::chrono::milliseconds(50);
    broker = std::make_unique<Broker>(bsock, options);
    Serving serving(*broker);
    auto w = peer();
    w->send({W, READY, "slow"});
    ASSERT_TRUE(mmi_until(ctx, GetParam(), endpoint, "slow", "200", std::chrono::seconds(5)));
    auto c = peer();
    c->send({C, "slow", "job"});
    std::optional<frames_t> req;
    while ((req = w->recv()) && (*req)[1] == HEARTBEAT) {
    }
    ASSERT_TRUE(req.has_value());
    ASSERT_EQ((*req)[1], REQUEST);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    w->send({W, REPLY, (*req)[2], "", "done late"});
    EXPECT_EQ(c->recv(), (frames_t{C, "slow", "done late"}));
    EXPECT_TRUE(mmi_until(ctx, GetParam(), endpoint, "slow", "200", std::chrono::seconds(1)));
    serving.end();
    EXPECT_EQ(broker->stats().lost_requests, 0u);
}

TEST_P(BrokerTest, worker_holding_a_request_past_the_busy_time_out_is_dropped)
{
    qel::domo::BrokerOptions options;
    options.heartbeat_interval = std::chrono::milliseconds(50);
    options.busy_timeout = std::chrono::milliseconds(300);
    broker = std::make_unique<Broker>(bsock, options);
    Serving serving(*broker);
    auto w = peer();
    w->send({W, READY, "stuck"});
    ASSERT_TRUE(mmi_until(ctx, GetParam(), endpoint, "stuck", "200", std::chrono::seconds(5)));
    auto c = peer();
    c->send({C, "stuck", "job"});
    const auto t0 = std::chrono::steady_clock::now();
    bool told = false;
    while (auto m = w->recv(2000)) {
        if ((*m)[1] == DISCONNECT) {
            told = true;
            break;
        }
    }
    EXPECT_TRUE(told) << "no DISCONNECT to the worker";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    EXPECT_TRUE(mmi_until(ctx, GetParam(), endpoint, "stuck", "404", std::chrono::seconds(1)));
    serving.end();
    EXPECT_EQ(broker->stats().lost_requests, 1u);
    EXPECT_TRUE(log.contains("held it longer than the busy time-out: the request of client "));
}

TEST_P(BrokerTest, requests_nobody_serves_are_dropped_after_their_age_limit)
{
    qel::domo::BrokerOptions options;
    options.heartbeat_interval = std::chrono::milliseconds(50);
    options.request_max_age = std::chrono::milliseconds(200);
    broker = std::make_unique<Broker>(bsock, options);
    {
        Serving serving(*broker);
        auto c = peer();
        c->send({C, "nobody", "old"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(broker->stats().expired_requests, 1u);
    EXPECT_EQ(broker->queued_bytes(), 0u);
    EXPECT_TRUE(log.contains("waited longer than 200 ms for a worker and were dropped"));
    auto w = peer();
    ready(*w, "nobody");
    EXPECT_FALSE(w->recv(100).has_value()) << "an expired request went out";
}

INSTANTIATE_TEST_SUITE_P(Families, BrokerTest, ::testing::Values(router_family, server_family),
                         family_name);

// Replies that a client that does not read has coming wait in the broker's socket, well
// past libzmq's default high-water mark of 1000. libzmq gives each connection the options
// its listener copied at bind time, so the mark must be raised before the bind.
TEST_P(BrokerTest, replies_to_a_client_that_does_not_read_are_held_past_libzmqs_default_mark)
{
    enum class order_e { prepared_then_bound, made_then_bound, bound_then_made };
    const struct {
        const char* name;
        order_e order;
    } cases[] = {
        {"prepare_socket, bind, broker", order_e::prepared_then_bound},
        {"broker, bind", order_e::made_then_bound},
        {"bind, broker", order_e::bound_then_made},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        zmq::socket_t own(ctx, GetParam().server_type);
        own.set(zmq::sockopt::linger, 0);
        // Small kernel buffers at both ends, so that the replies wait in the broker's
        // socket: loopback buffers by default take tens of thousands of them.
        own.set(zmq::sockopt::sndbuf, 4096);
        std::unique_ptr<Broker> b;
        if (k.order == order_e::prepared_then_bound) Broker::prepare_socket(own);
        if (k.order == order_e::made_then_bound) b = std::make_unique<Broker>(own);
        own.bind("tcp://127.0.0.1:*");
        if (!b) b = std::make_unique<Broker>(own);
        const std::string warning = "qel::domo::Broker socket was bound before its send high-water mark was raised";
        if (k.order == order_e::bound_then_made) {
            // Its clients get libzmq's mark, which cannot be raised for them any more.
            EXPECT_TRUE(log.contains(warning)) << log.text();
            continue;
        }
        EXPECT_FALSE(log.contains(warning));
        RawPeer c(ctx, GetParam().client_type, own.get(zmq::sockopt::last_endpoint),
                  [](zmq::socket_t& s) {
                      s.set(zmq::sockopt::rcvbuf, 4096);
                      s.set(zmq::sockopt::rcvhwm, 100);
                  });
        constexpr int requests = 5000;  // five times libzmq's default mark
        constexpr int chunk = 250;      // within the client's own send queue
        for (int sent = 0; sent < requests; sent += chunk) {
            for (int i = 0; i < chunk; ++i) c.send({C, "mmi.service", "echo"});
            std::size_t handled = 0;
            while (handled < chunk) {
                ASSERT_TRUE(wait_readable(own, 3000)) << "requests did not reach the broker";
                handled += b->proc_ready(chunk - handled);
            }
        }
        for (int i = 0; i < requests; ++i) {
            // What the socket could not take the broker holds, and sends as the client's
            // pipe takes it.
            std::optional<frames_t> rep;
            for (int round = 0; !rep && round < 300; ++round) {
                rep = c.recv(10);
                if (!rep) b->proc_ready(0);
            }
            ASSERT_TRUE(rep.has_value()) << "reply " << i << " of " << requests << " was dropped";
            ASSERT_EQ(*rep, (frames_t{C, "mmi.service", "404"}));
        }
    }
}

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
    EXPECT_GT(broker.held_bytes(), 0u) << "the replies its pipe could not take are held";

    RawPeer other(ctx, ZMQ_CLIENT, "inproc://broker-stalled");
    other.send({C, "mmi.service", "echo"});
    ASSERT_TRUE(wait_readable(bsock, 3000));
    broker.proc_one();
    EXPECT_EQ(other.recv(), (frames_t{C, "mmi.service", "404"}));

    // Nothing was lost: what was held reaches the client once it reads.
    int got = 0;
    for (int round = 0; got < requests && round < 300; ++round) {
        zmq::message_t frame;
        while (idle.recv(frame, zmq::recv_flags::dontwait)) ++got;
        broker.proc_ready(0);  // sends what the client's pipe takes now
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, requests);
    EXPECT_EQ(broker.held_bytes(), 0u);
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
            bound_child_life();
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
