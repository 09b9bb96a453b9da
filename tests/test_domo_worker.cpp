// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The worker against a plain-socket broker: registration, requests and replies,
// heartbeats, liveness and reconnection, and what it drops.
#include "qel/domo/worker.hpp"

#include "domo_test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace domotest;
using qel::domo::Worker;

namespace {

const std::string C = "MDPC01";
const std::string W = "MDPW01";
const std::string READY = cmd(1), REQUEST = cmd(2), REPLY = cmd(3), HEARTBEAT = cmd(4),
                  DISCONNECT = cmd(5);

// Each test gets a fresh fixture, run once per socket family: GetParam() picks both ends, so
// broker and worker socket match. A test builds its own Worker over sock as a local, so the Worker
// goes before the sockets it refers to.
class WorkerTest : public ::testing::TestWithParam<Family> {
protected:
    // The READY of a (re)registration; heartbeats on the way are skipped.
    std::optional<RawServer::Msg> next_non_heartbeat(int timeout_ms = 3000)
    {
        // The time-out is per receive, not for the whole call: a heartbeat that is skipped starts
        // it again. When it runs out the result is empty, so callers that go straight to ->frames
        // rely on a message having come.
        for (;;) {
            auto m = broker.recv(timeout_ms);
            if (!m || m->frames != frames_t{W, HEARTBEAT}) return m;
        }
    }

    // What reached the broker so far, without waiting.
    std::vector<frames_t> drain()
    {
        // Stops at the first receive that finds nothing, so a message still on its way is missed
        // and turns up in a later receive or drain.
        std::vector<frames_t> out;
        while (auto m = broker.recv(0)) out.push_back(m->frames);
        return out;
    }

    // Members are destroyed in reverse order, so the order here matters: the sockets close before
    // ctx ends, which would otherwise wait for them, and log outlives all three.
    LogCapture log;
    zmq::context_t ctx;
    RawServer broker{ctx, GetParam().server_type};
    zmq::socket_t sock{ctx, GetParam().client_type};
};

bool has_ready(const std::vector<frames_t>& msgs)
{
    // The command is the second frame, after the header; the size test keeps m[1] in range for
    // shorter messages.
    for (const auto& m : msgs) {
        if (m.size() >= 2 && m[1] == READY) return true;
    }
    return false;
}

}  // namespace

TEST_P(WorkerTest, registers_takes_requests_and_replies_to_their_client)
{
    Worker worker(sock, broker.endpoint, "svc");
    // No call on the worker comes before this receive, so constructing it is what registers the
    // service. The id that came with READY is the one to send to from here on.
    const auto ready = broker.recv();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->frames, (frames_t{W, READY, "svc"}));

    // Four frames are taken off before the caller sees the request: header, command, client
    // address and delimiter. Of these seven frames three remain, and the empty one among them
    // stays, since only the first empty frame after the address is the delimiter.
    broker.send(ready->id, {W, REQUEST, "client-7", "", "a", "", "c"});
    zmq::multipart_t request;
    worker.recv(request);
    EXPECT_EQ(to_frames(request), (frames_t{"a", "", "c"}));

    zmq::multipart_t reply = to_multipart({"x", "y"});
    // The caller gives the body only; header, REPLY, the address of the last request and the
    // delimiter go in front, so two frames become six.
    worker.send(reply);
    EXPECT_EQ(next_non_heartbeat()->frames, (frames_t{W, REPLY, "client-7", "", "x", "y"}));
    // One empty frame is still a reply, unlike the multipart without frames sent further down,
    // which puts nothing on the wire.
    zmq::multipart_t again = to_multipart({""});
    worker.send(again);
    EXPECT_EQ(next_non_heartbeat()->frames, (frames_t{W, REPLY, "client-7", "", ""}))
        << "the address is kept for a second send";

    zmq::multipart_t nothing;
    worker.send(nothing);
    EXPECT_FALSE(broker.recv(100).has_value()) << "an empty reply sends nothing";
}

TEST_P(WorkerTest, work_loop_sends_the_previous_reply_then_returns_the_next_request)
{
    Worker worker(sock, broker.endpoint, "svc");
    const auto ready = broker.recv();
    ASSERT_TRUE(ready.has_value());
    // Both requests are sent ahead, so the second is already on its way when work() is called
    // again. Each call hands out one request.
    broker.send(ready->id, {W, REQUEST, "c1", "", "first"});
    broker.send(ready->id, {W, REQUEST, "c2", "", "second"});

    zmq::multipart_t none;
    zmq::multipart_t req = worker.work(none);
    EXPECT_EQ(to_frames(req), frames_t{"first"});
    EXPECT_FALSE(broker.recv(100).has_value()) << "the first call only waits";

    // The reply has to leave before the next request is read: reading "second" first would replace
    // the kept address c1 with c2, and r1 would go to the wrong client.
    zmq::multipart_t rep = to_multipart({"r1"});
    req = worker.work(rep);
    EXPECT_EQ(to_frames(req), frames_t{"second"});
    EXPECT_EQ(next_non_heartbeat()->frames, (frames_t{W, REPLY, "c1", "", "r1"}));
}

TEST_P(WorkerTest, broker_messages_other_than_requests_leave_the_request_alone)
{
    Worker worker(sock, broker.endpoint, "svc");
    auto ready = broker.recv();
    ASSERT_TRUE(ready.has_value());

    struct Case {
        const char* name;
        frames_t frames;
        // Sends the frames by send_raw, as they stand, so that a row can break the socket family's
        // own framing below the protocol.
        bool raw;
        // The broker socket type the row is for, as framing differs by family; 0 runs it on both.
        int only_type;
        const char* log;
    };
    // The REQUEST rows follow the order of the checks, address, delimiter present, delimiter
    // empty, body, and each gets just past the one before. For example {W, REQUEST, "a", ""} has
    // an address and a good delimiter, and fails only for want of a body.
    const std::vector<Case> cases = {
        {"heartbeat", {W, HEARTBEAT}, false, 0, ""},
        {"client header", {C, "svc", "x"}, false, 0, "qel::domo::Worker dropping malformed message: not MDPW01"},
        {"no frames", {}, false, 0, "qel::domo::Worker dropping malformed message: not MDPW01"},
        {"no command", {W}, false, 0, "qel::domo::Worker dropping malformed message: no command"},
        {"REQUEST without address", {W, REQUEST}, false, 0, "REQUEST without client address"},
        {"REQUEST without delimiter", {W, REQUEST, "a"}, false, 0, "REQUEST without delimiter"},
        {"REQUEST with a filled delimiter", {W, REQUEST, "a", "x", "b"}, false, 0,
         "REQUEST delimiter not empty"},
        {"REQUEST without body", {W, REQUEST, "a", ""}, false, 0, "REQUEST without body"},
        {"unknown command", {W, cmd(9)}, false, 0, "qel::domo::Worker invalid command: 09"},
        {"READY to a worker", {W, READY, "x"}, false, 0, "qel::domo::Worker invalid command: 01"},
        {"ROUTER without delimiter", {W, REQUEST, "a", "", "b"}, true, ZMQ_ROUTER,
         "qel::domo::Worker dropping undecodable message: no empty delimiter"},
        {"SERVER frame past its end", {std::string("\x40" "MDPW01")}, true, ZMQ_SERVER,
         "qel::domo::Worker dropping undecodable message: "},
    };
    for (const auto& k : cases) {
        if (k.only_type != 0 && k.only_type != GetParam().server_type) continue;
        SCOPED_TRACE(k.name);
        // Send and receive both sit inside the callback, because the worker writes its log line
        // while it receives.
        const bool written = logged(log, k.log, [&] {
            if (k.raw) {
                broker.send_raw(ready->id, k.frames);
            }
            else {
                broker.send(ready->id, k.frames);
            }
            // Filled beforehand, so that a recv() that clears or overwrites the caller's message
            // without having a request shows up.
            zmq::multipart_t request = to_multipart({"untouched"});
            worker.recv(request);
            EXPECT_EQ(to_frames(request), frames_t{"untouched"});
        });
        EXPECT_TRUE(written) << log.text();
    }
    EXPECT_FALSE(has_ready(drain())) << "nothing above makes the worker register again";

    // A real request after all the drops shows that the worker still listens under its first
    // registration: the id is the one from the first READY.
    broker.send(ready->id, {W, REQUEST, "c", "", "still"});
    zmq::multipart_t request;
    worker.recv(request);
    EXPECT_EQ(to_frames(request), frames_t{"still"});
}

TEST_P(WorkerTest, disconnect_from_the_broker_registers_again_at_once)
{
    Worker worker(sock, broker.endpoint, "svc");
    const auto first = broker.recv();
    ASSERT_TRUE(first.has_value());
    broker.send(first->id, {W, DISCONNECT});
    zmq::multipart_t request;
    // The clock starts after the DISCONNECT is sent, so it times one recv(): the call that reads
    // the command also registers again before it returns.
    const auto start = std::chrono::steady_clock::now();
    worker.recv(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, qel::HEARTBEAT_INTERVAL) << "no pause";
    // Later sends use the id of this READY, not the first one, since a new connection can come
    // with a new routing id.
    const auto again = next_non_heartbeat();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->frames, (frames_t{W, READY, "svc"}));

    // The new registration works.
    broker.send(again->id, {W, REQUEST, "c", "", "b"});
    worker.recv(request);
    EXPECT_EQ(to_frames(request), frames_t{"b"});
}

TEST_P(WorkerTest, three_silent_windows_make_it_register_again)
{
    Worker worker(sock, broker.endpoint, "svc");
    // Short windows and pause, so the test waits 1.4 s instead of 17.5 s.
    worker.set_heartbeat(std::chrono::milliseconds(200));
    // Both are set after construction, so they shape the waits below and not the first
    // registration.
    worker.set_reconnect(std::chrono::milliseconds(200));
    const auto first = broker.recv();
    ASSERT_TRUE(first.has_value());
    zmq::multipart_t request;

    worker.recv(request);
    worker.recv(request);
    // The first READY was taken off by the receive above; a READY found here could only be a
    // second registration.
    std::vector<frames_t> seen = drain();
    EXPECT_FALSE(has_ready(seen)) << "two silent windows only count down";
    EXPECT_FALSE(seen.empty()) << "heartbeats go out while waiting";

    // Any message from the broker restores the full count.
    broker.send(first->id, {W, HEARTBEAT});
    // The first of these calls reads the heartbeat and the next two are silent, so the count goes
    // back to 3 and then down to 1. Without the restore it would stand at 1 already, and the next
    // silent window would start a reconnect.
    worker.recv(request);
    worker.recv(request);
    worker.recv(request);
    EXPECT_FALSE(has_ready(drain())) << "the count was not restored";
    // Checked before the last window, so that the line looked for next can only come from that
    // window.
    EXPECT_FALSE(log.contains("retrying"));

    worker.recv(request);  // the third silent window since the heartbeat
    EXPECT_TRUE(log.contains("qel::domo::Worker disconnect from broker - retrying..."));
    const auto again = next_non_heartbeat();  // the new connection takes a moment
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->frames, (frames_t{W, READY, "svc"}));
    EXPECT_TRUE(request.empty());
}

INSTANTIATE_TEST_SUITE_P(Families, WorkerTest, ::testing::Values(router_family, server_family),
                         family_name);

TEST(Worker, refuses_server_like_and_other_sockets)
{
    zmq::context_t ctx;
    for (const auto type : {zmq::socket_type::router, zmq::socket_type::server,
                            zmq::socket_type::rep, zmq::socket_type::sub}) {
        zmq::socket_t sock(ctx, type);
        // The test expects the constructor itself to throw, with exactly this text. A libzmq error
        // is a zmq::error_t, which is no std::runtime_error, so it would escape this catch and
        // fail the test.
        try {
            Worker worker(sock, "tcp://127.0.0.1:1", "svc");
            ADD_FAILURE() << "accepted socket type " << static_cast<int>(type);
        }
        catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "worker must be given DEALER or CLIENT socket");
        }
    }
}

TEST(WorkerDeathTest, work_returns_empty_once_interrupted)
{
    // The threadsafe style runs the test program anew for the child instead of going on in a bare
    // fork, which would carry over none of the threads ZeroMQ had started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler must be in place before raise(), or SIGINT would end the child by default. The
    // signal is thus pending before the worker exists, and work() has to notice it without any
    // message coming. std::exit() skips the destructors of locals, so closing the context cannot
    // hang the child.
    EXPECT_EXIT(
        {
            bound_child_life();
            qel::catch_signals();
            std::raise(SIGINT);
            LogCapture log;
            zmq::context_t ctx;
            RawServer broker(ctx, ZMQ_ROUTER);
            zmq::socket_t sock(ctx, zmq::socket_type::dealer);
            Worker worker(sock, broker.endpoint, "svc");
            zmq::multipart_t none;
            const bool ok = worker.work(none).empty() &&
                            log.contains("qel::domo::Worker interupt received, killing worker");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Regression: work() looked at interrupted() only, so a check of the calling thread (a
// binding's Ctrl-C) ended each wait but never the loop, which spun on; a language binding
// had to write the loop again. The child gives up after many more checks than one work()
// needs.
TEST(WorkerDeathTest, work_returns_empty_once_the_threads_check_says_stop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No signal is raised here; the check alone says stop. It is installed after the worker is
    // built, so it bears on work() and not on registration.
    EXPECT_EXIT(
        {
            bound_child_life();
            LogCapture log;
            zmq::context_t ctx;
            RawServer broker(ctx, ZMQ_ROUTER);
            zmq::socket_t sock(ctx, zmq::socket_type::dealer);
            Worker worker(sock, broker.endpoint, "svc");
            int asked = 0;
            const qel::ScopedInterruptCheck stop([&asked] {
                // Exit code 2 on the 51st question tells a loop that never ends from a wrong
                // result, which exits with 1.
                if (++asked > 50) std::exit(2);
                return true;
            });
            zmq::multipart_t none;
            const bool ok = worker.work(none).empty() &&
                            log.contains("qel::domo::Worker interupt received, killing worker");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
