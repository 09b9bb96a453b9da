// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/util.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

using namespace qel;

namespace {

zmq::multipart_t frames(std::initializer_list<std::string> parts)
{
    zmq::multipart_t m;
    for (const auto& p : parts) m.addstr(p);
    return m;
}

std::vector<std::string> strings(const zmq::multipart_t& m)
{
    std::vector<std::string> out;
    for (const auto& f : m) out.push_back(f.to_string());
    return out;
}

// A bound server-like socket and a connected client-like socket on tcp loopback.
struct SocketPair {
    // Declared first, so it is built before the sockets that need it and destroyed after them; a
    // context waits for its open sockets when it closes, so the other order would hang.
    zmq::context_t ctx;
    zmq::socket_t server;
    zmq::socket_t client;
    SocketPair(zmq::socket_type stype, zmq::socket_type ctype) : server(ctx, stype), client(ctx, ctype)
    {
        // Without linger 0, messages still unsent at the end could hold up the context's shutdown.
        server.set(zmq::sockopt::linger, 0);
        client.set(zmq::sockopt::linger, 0);
        // A lost message ends the receive after 5 s instead of hanging the test run; a test that
        // expects no message lowers this.
        server.set(zmq::sockopt::rcvtimeo, 5000);
        client.set(zmq::sockopt::rcvtimeo, 5000);
        // The system picks a free port, so the client can learn the address only after the bind,
        // from last_endpoint.
        server.bind("tcp://127.0.0.1:*");
        client.connect(server.get(zmq::sockopt::last_endpoint));
    }
};

}  // namespace

TEST(SocketNames, table)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "PAIR"},    {5, "DEALER"}, {6, "ROUTER"}, {11, "STREAM"}, {12, "SERVER"},
        {13, "CLIENT"}, {17, "SCATTER"}, {18, "DGRAM"}, {19, ""}, {-1, ""}};
    for (const auto& [num, name] : cases) EXPECT_EQ(sock_type_name(num), name) << num;
}

TEST(SocketNames, serverish_and_clientish)
{
    zmq::context_t ctx;
    const std::vector<std::tuple<zmq::socket_type, bool, bool>> cases = {
        {zmq::socket_type::server, true, false}, {zmq::socket_type::router, true, false},
        {zmq::socket_type::client, false, true}, {zmq::socket_type::dealer, false, true},
        {zmq::socket_type::pub, false, false},   {zmq::socket_type::sub, false, false},
        {zmq::socket_type::push, false, false},  {zmq::socket_type::pull, false, false},
        {zmq::socket_type::pair, false, false},  {zmq::socket_type::req, false, false},
        {zmq::socket_type::rep, false, false}};
    for (const auto& [type, server, client] : cases) {
        zmq::socket_t s(ctx, type);
        EXPECT_EQ(sock_type(s), static_cast<int>(type));
        EXPECT_EQ(is_serverish(s), server) << sock_type_name(sock_type(s));
        EXPECT_EQ(is_clientish(s), client) << sock_type_name(sock_type(s));
    }
}

TEST(RemoteIdentity, conversions)
{
    // The number is stored low byte first, and the explicit length 4 keeps the zero bytes that
    // would otherwise end the literal.
    EXPECT_EQ(to_remid(1), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(to_rid(std::string("\x01\x00\x00\x00", 4)), 1u);
    EXPECT_EQ(to_rid(to_remid(0xdeadbeef)), 0xdeadbeefu);
    // Identities of five and of zero bytes both give 0, so the result alone does not tell a bad
    // length from an id of 0.
    EXPECT_EQ(to_rid(std::string("\x00\x01\x02\x03\x04", 5)), 0u);
    EXPECT_EQ(to_rid(""), 0u);
}

TEST(Binstr, unsigned_decimal_bytes)
{
    EXPECT_EQ(binstr("AB"), "65 66 ");
    // Bytes print as unsigned, so 0xff is 255 and not -1 where char is signed; each byte, the last
    // included, is followed by a space.
    EXPECT_EQ(binstr(std::string("\xff\x00", 2)), "255 0 ");
    EXPECT_EQ(binstr(""), "");
}

TEST(Library, loads_exactly_one_libzmq_with_drafts)
{
    EXPECT_EQ(zmq_has("draft"), 1);
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> libs;
    std::string line;
    // A library is mapped in several segments, one line each; the set folds lines with the same
    // path into one, so a size of 2 would mean two different libzmq files.
    while (std::getline(maps, line)) {
        const auto pos = line.find('/');
        if (pos != std::string::npos && line.find("libzmq.so") != std::string::npos)
            libs.insert(line.substr(pos));
    }
    ASSERT_EQ(libs.size(), 1u);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&zmq_has), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("/usr/lib"), std::string::npos) << info.dli_fname;
}

struct Family {
    const char* name;
    zmq::socket_type server;
    zmq::socket_type client;
};

// Google Test finds this by argument-dependent lookup, so it has to stay in Family's namespace;
// without it a failure prints the parameter as raw bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class Routed : public ::testing::TestWithParam<Family> {};

TEST_P(Routed, round_trip_keeps_identity_and_reply_reaches_sender)
{
    SocketPair p(GetParam().server, GetParam().client);
    // SERVER and CLIENT sockets cannot carry multipart messages, so all frames travel packed in
    // one; this decides whether the sent message is kept or emptied.
    const bool single = GetParam().server == zmq::socket_type::server;

    // An empty frame and one of 300 bytes, whose length does not fit in a single byte, try the
    // edges of packing frames together.
    auto out = frames({"one", "", std::string(300, 'x')});
    send_clientish(p.client, out, zmq::send_flags::none);
    EXPECT_EQ(out.size(), single ? 3u : 0u) << "single-frame sends copy, multipart sends consume";

    zmq::multipart_t in;
    remote_identity_t remid;
    ASSERT_TRUE(recv_serverish(p.server, in, remid, zmq::recv_flags::none));
    EXPECT_EQ(strings(in), (std::vector<std::string>{"one", "", std::string(300, 'x')}));
    if (single) {
        EXPECT_EQ(remid.size(), 4u);
    }
    EXPECT_FALSE(remid.empty());

    auto reply = frames({"back", "again"});
    send_serverish(p.server, reply, remid, zmq::send_flags::none);
    EXPECT_EQ(reply.size(), single ? 2u : 0u);

    zmq::multipart_t got;
    ASSERT_TRUE(recv_clientish(p.client, got, zmq::recv_flags::none));
    EXPECT_EQ(strings(got), (std::vector<std::string>{"back", "again"}));
}

TEST_P(Routed, eagain_gives_the_documented_results)
{
    SocketPair p(GetParam().server, GetParam().client);
    const bool single = GetParam().server == zmq::socket_type::server;
    p.server.set(zmq::sockopt::rcvtimeo, 10);
    p.client.set(zmq::sockopt::rcvtimeo, 10);

    zmq::multipart_t m = frames({"kept"});
    remote_identity_t remid = "unchanged";
    auto rs = recv_serverish(p.server, m, remid, zmq::recv_flags::none);
    auto rc = recv_clientish(p.client, m, zmq::recv_flags::none);
    EXPECT_EQ(remid, "unchanged");
    // On a timeout the SERVER and CLIENT pair returns no value and leaves m alone, while ROUTER
    // and DEALER return a value of 0 and empty m, so a caller that serves both kinds has to check
    // the optional and its count.
    if (single) {
        EXPECT_FALSE(rs.has_value());
        EXPECT_FALSE(rc.has_value());
        EXPECT_EQ(strings(m), std::vector<std::string>{"kept"});
    } else {
        ASSERT_TRUE(rs.has_value());
        EXPECT_EQ(*rs, 0u);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0u);
        EXPECT_TRUE(m.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Routed,
                         ::testing::Values(Family{"server_client", zmq::socket_type::server,
                                                  zmq::socket_type::client},
                                           Family{"router_dealer", zmq::socket_type::router,
                                                  zmq::socket_type::dealer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RoutedServer, recv_server_appends_recv_router_replaces)
{
    SocketPair sc(zmq::socket_type::server, zmq::socket_type::client);
    auto out = frames({"new"});
    send_client(sc.client, out);
    // recv_server keeps what the multipart held, so a caller that reuses one must clear it first;
    // recv_router starts it afresh.
    auto in = frames({"old"});
    remote_identity_t remid;
    ASSERT_TRUE(recv_server(sc.server, in, remid));
    EXPECT_EQ(strings(in), (std::vector<std::string>{"old", "new"}));

    SocketPair rd(zmq::socket_type::router, zmq::socket_type::dealer);
    auto out2 = frames({"new"});
    send_dealer(rd.client, out2);
    auto in2 = frames({"old"});
    ASSERT_TRUE(recv_router(rd.server, in2, remid));
    EXPECT_EQ(strings(in2), std::vector<std::string>{"new"});
}

TEST(RoutedServer, misuse_is_reported)
{
    zmq::context_t ctx;
    zmq::socket_t pub(ctx, zmq::socket_type::pub);
    zmq::socket_t server(ctx, zmq::socket_type::server);
    zmq::multipart_t m = frames({"x"});
    remote_identity_t remid;
    // zmq::error_t derives from std::exception and not from std::runtime_error, so a socket error
    // would pass through here and fail the test.
    const auto text = [](auto&& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(text([&] { recv_serverish(pub, m, remid); }), "recv requires SERVER or ROUTER socket");
    EXPECT_EQ(text([&] { send_serverish(pub, m, remid); }), "send requires SERVER or ROUTER socket");
    EXPECT_EQ(text([&] { recv_clientish(pub, m); }), "recv requires CLIENT or DEALER socket");
    EXPECT_EQ(text([&] { send_clientish(pub, m); }), "send requires CLIENT or DEALER socket");
    EXPECT_EQ(text([&] { send_server(server, m, ""); }), "send server requires a remote identity");
    // A non-empty identity of the wrong length gets past the check for an empty one and ends in a
    // ZeroMQ error instead.
    EXPECT_THROW(send_server(server, m, "five!"), zmq::error_t);
    EXPECT_EQ(strings(m), std::vector<std::string>{"x"});
}

TEST(RoutedServer, peers_that_leave_out_the_delimiter_do_not_break_receives)
{
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    router.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.set(zmq::sockopt::routing_id, "D");
    router.bind("inproc://nodelim");
    dealer.connect("inproc://nodelim");

    dealer.send(zmq::str_buffer("only"));  // no delimiter
    zmq::multipart_t m;
    remote_identity_t remid;
    // The lone frame sits where the empty delimiter is expected and is dropped: the receive
    // succeeds with the identity set and no content.
    ASSERT_TRUE(recv_router(router, m, remid));
    EXPECT_EQ(remid, "D");
    EXPECT_TRUE(m.empty());

    router.send(zmq::str_buffer("D"), zmq::send_flags::sndmore);
    router.send(zmq::str_buffer("only"));
    ASSERT_TRUE(recv_dealer(dealer, m));
    EXPECT_TRUE(m.empty());
}

TEST(RoutedRouter, message_past_the_part_bound_throws_and_the_next_one_arrives)
{
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    router.set(zmq::sockopt::rcvtimeo, 5000);
    router.bind("inproc://manyparts");
    dealer.connect("inproc://manyparts");
    zmq::multipart_t flood;
    flood.add(zmq::message_t{});
    for (int i = 0; i < 10000; ++i) flood.add(zmq::message_t{});
    flood.send(dealer);
    zmq::multipart_t fine;
    fine.add(zmq::message_t{});
    fine.addstr("fine");
    fine.send(dealer);

    zmq::multipart_t m;
    remote_identity_t remid;
    EXPECT_THROW(recv_router(router, m, remid), std::out_of_range);
    EXPECT_TRUE(m.empty());
    // The throwing receive has to take the whole flood off the socket; frames left behind would be
    // read here as the start of the next message.
    ASSERT_TRUE(recv_router(router, m, remid));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].to_string(), "fine");
}

TEST(RoutedServer, garbage_single_frame_sets_remid_then_throws)
{
    SocketPair p(zmq::socket_type::server, zmq::socket_type::client);
    // The first byte announces a frame of 9 bytes but only 5 follow, so unpacking fails; remid is
    // already set by then and still names the sender.
    p.client.send(zmq::buffer(std::string("\x09short", 6)));
    zmq::multipart_t m;
    remote_identity_t remid;
    EXPECT_THROW(recv_server(p.server, m, remid), std::out_of_range);
    EXPECT_EQ(remid.size(), 4u);
}

TEST(Signals, blocking_receive_fails_with_eintr_after_catch_signals)
{
    catch_signals();
    EXPECT_FALSE(interrupted());
    zmq::context_t ctx;
    zmq::socket_t pull(ctx, zmq::socket_type::pull);
    pull.bind("inproc://eintr");
    // The signal goes to this very thread, since one sent to the process could land on another and
    // leave recv blocked; the 100 ms let recv start waiting first.
    const pthread_t self = pthread_self();
    std::thread killer([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(self, SIGINT);
    });
    zmq::message_t msg;
    int err = 0;
    try {
        (void)pull.recv(msg);
    } catch (const zmq::error_t& e) {
        err = e.num();
    }
    killer.join();
    EXPECT_EQ(err, EINTR);
    EXPECT_TRUE(interrupted());
}

TEST(Clocks, wall_clock_readings_agree_and_sleep_waits)
{
    const auto ms = now_ms();
    const auto us = now_us();
    // ms is read first, so unless the clock is set back it cannot exceed the later us reading cut
    // to milliseconds, as 1234567 us gives 1234.
    EXPECT_LE(ms.count(), us.count() / 1000);
    EXPECT_LT(us.count() / 1000 - ms.count(), 1000);
    const auto t0 = std::chrono::steady_clock::now();
    sleep_ms(std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
    sleep_ms(std::chrono::milliseconds(0));
}
