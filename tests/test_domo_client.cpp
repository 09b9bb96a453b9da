// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The client against a plain-socket broker: its frames, its reply checks, its time-out.
#include "qel/domo/client.hpp"

#include "domo_test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace domotest;
using qel::domo::Client;

namespace {

// Header frames that open each message. The client checks take C as the only valid reply header; W
// appears here just once, in a reply the client must refuse.
const std::string C = "MDPC01";
const std::string W = "MDPW01";

// The test plays the broker by hand through a bare socket, so it picks exactly which frames the
// client sees. The parameter pairs a server socket type with the client type that talks to it. ctx
// must stay declared before both sockets: members are destroyed in reverse order, and ending a
// context waits until its sockets are closed.
class ClientTest : public ::testing::TestWithParam<Family> {
protected:
    LogCapture log;
    zmq::context_t ctx;
    RawServer broker{ctx, GetParam().server_type};
    zmq::socket_t sock{ctx, GetParam().client_type};
};

// Turns the outcome of one recv into text that can be compared: the exception's message, or "no
// error" when a reply was accepted, whose body is then dropped. An exception not derived from
// std::runtime_error passes through and fails the test.
std::string recv_error(Client& client)
{
    zmq::multipart_t reply;
    try {
        client.recv(reply);
    }
    catch (const std::runtime_error& err) {
        return err.what();
    }
    return "no error";
}

}  // namespace

TEST_P(ClientTest, sends_an_mdp_request_and_returns_the_reply_body)
{
    Client client(sock, broker.endpoint);
    zmq::multipart_t request = to_multipart({"a", "", "c"});
    client.send("echo", request);
    const auto got = broker.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->frames, (frames_t{C, "echo", "a", "", "c"}));

    // got->id names the connection the request came on, so replies can be addressed to it. The
    // trailing empty frame is part of the body and must survive.
    broker.send(got->id, {C, "echo", "x", ""});
    zmq::multipart_t reply = to_multipart({"old content"});
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), (frames_t{"x", ""})) << "the body replaces what reply held";

    // Header and service alone make a valid reply with an empty body. This is a second reply to
    // the one request, which the client accepts, and reply still holds two frames from before, so
    // empty() also shows they were cleared.
    broker.send(got->id, {C, "echo"});
    client.recv(reply);
    EXPECT_TRUE(reply.empty());
}

// All replies go to the id of a single request, so the good one at the end arrives only if no bad
// reply made the client drop its connection.
TEST_P(ClientTest, unreadable_replies_raise_and_the_client_stays_usable)
{
    Client client(sock, broker.endpoint);
    zmq::multipart_t request = to_multipart({"q"});
    client.send("echo", request);
    const auto got = broker.recv();
    ASSERT_TRUE(got.has_value());

    struct Case {
        const char* name;
        frames_t frames;
        // True sends the frames through send_raw exactly as listed, which is how the ROUTER row
        // comes to lack its empty delimiter.
        bool raw;
        // Server socket type the row is meant for, or 0 to run it with both families.
        int only_type;
        // Compared as a prefix, so a row may leave the end of the message open, as the SERVER row
        // does.
        std::string error;
    };
    // The worker row has frames enough, so only its header can get it refused. In the SERVER row
    // the first byte announces 9 bytes but only the 6 of "MDPC01" follow.
    const std::vector<Case> cases = {
        {"no frames", {}, false, 0, "qel::domo::Client reply too short"},
        {"header only", {C}, false, 0, "qel::domo::Client reply too short"},
        {"other header", {"MDPC02", "echo", "x"}, false, 0, "qel::domo::Client reply not MDPC01"},
        {"worker frames", {W, cmd(3), "a", "", "x"}, false, 0, "qel::domo::Client reply not MDPC01"},
        {"ROUTER without delimiter", {C, "echo", "x"}, true, ZMQ_ROUTER,
         "qel::domo::Client undecodable reply: no empty delimiter"},
        {"SERVER frame past its end", {std::string("\x09" "MDPC01")}, true, ZMQ_SERVER,
         "qel::domo::Client undecodable reply: "},
    };
    for (const auto& k : cases) {
        if (k.only_type != 0 && k.only_type != GetParam().server_type) continue;
        SCOPED_TRACE(k.name);
        if (k.raw) {
            broker.send_raw(got->id, k.frames);
        }
        else {
            broker.send(got->id, k.frames);
        }
        const std::string err = recv_error(client);
        EXPECT_EQ(err.substr(0, k.error.size()), k.error);
        EXPECT_TRUE(log.contains(k.error)) << "logged at error too";
    }
    broker.send(got->id, {C, "echo", "fine"});
    zmq::multipart_t reply;
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), frames_t{"fine"});
}

TEST_P(ClientTest, times_out_and_a_late_reply_is_never_taken_for_a_later_one)
{
    Client client(sock, broker.endpoint);
    client.set_timeout(std::chrono::milliseconds(300));
    zmq::multipart_t request = to_multipart({"q"});
    client.send("slow", request);
    const auto got = broker.recv();
    ASSERT_TRUE(got.has_value());

    // Taken after the broker has the request, so the measured time covers the wait in recv alone.
    // The check below allows 10 ms less than the 300 ms set.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_error(client), "qel::domo::Client timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_TRUE(log.contains("error qel::domo::Client timeout"));

    // The late reply, to the connection the request came on. That connection is closing,
    // and libzmq may already refuse to queue on it; either way the reply must never reach
    // the client.
    (void)broker.try_send(got->id, {C, "slow", "late"});
    client.set_timeout(std::chrono::milliseconds(2000));
    zmq::multipart_t second = to_multipart({"q2"});
    client.send("slow", second);
    const auto got2 = broker.recv();
    ASSERT_TRUE(got2.has_value());
    // A new id means a new connection, and that is what keeps the late reply apart: it was
    // addressed to the old one.
    EXPECT_NE(got2->id, got->id) << "the client did not reconnect after its time-out";
    broker.send(got2->id, {C, "slow", "fresh"});
    zmq::multipart_t reply;
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), frames_t{"fresh"});
    // Waits out the full 2000 ms now set. Had "late" been queued behind "fresh", recv would return
    // it and this would read "no error".
    EXPECT_EQ(recv_error(client), "qel::domo::Client timeout") << "the late reply came after all";
}

INSTANTIATE_TEST_SUITE_P(Families, ClientTest, ::testing::Values(router_family, server_family),
                         family_name);

// The type check must throw from the constructor, so nothing needs to listen on the endpoint.
// ADD_FAILURE does not end the test, so the remaining types are still tried.
TEST(Client, refuses_server_like_and_other_sockets)
{
    zmq::context_t ctx;
    for (const auto type : {zmq::socket_type::router, zmq::socket_type::server,
                            zmq::socket_type::req, zmq::socket_type::pair}) {
        zmq::socket_t sock(ctx, type);
        try {
            Client client(sock, "tcp://127.0.0.1:1");
            ADD_FAILURE() << "accepted socket type " << static_cast<int>(type);
        }
        catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "client must be given DEALER or CLIENT socket");
        }
    }
}

// In the child, catch_signals has to come before raise, or SIGINT would simply kill the process.
// The signal is thus already noted when recv starts, and the broker never answers, so any other
// outcome, a time-out included, gives exit code 1.
TEST(ClientDeathTest, interrupted_wait_reports_the_interruption)
{
    // This style runs the test binary afresh for the child instead of only forking, which matters
    // in a process that may already have libzmq threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The flag never resets, so the signal goes to a child process.
    EXPECT_EXIT(
        {
            bound_child_life();
            qel::catch_signals();
            std::raise(SIGINT);
            zmq::context_t ctx;
            RawServer broker(ctx, ZMQ_ROUTER);
            zmq::socket_t sock(ctx, zmq::socket_type::dealer);
            Client client(sock, broker.endpoint);
            zmq::multipart_t request = to_multipart({"q"});
            client.send("nobody", request);
            std::exit(recv_error(client) == "qel::domo::Client interupted on recv" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
