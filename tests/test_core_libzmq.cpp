// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The machine's libzmq as qel needs it and as everyone else expects it: ZMQ_MAXMSGSIZE
// keeps libzmq's meaning (one part) on a socket that sets nothing of ours, the
// whole-message bound is ZMQ_MAXMSGTOTALSIZE, which our profiles set, and a process that
// loads qel and CZMQ maps one libzmq.
// Regression: our earlier patch made ZMQ_MAXMSGSIZE bound the whole message on every
// socket of the process, so a 3-part message of 60 bytes a part was refused at 100.
#include "core/sockopt.hpp"

#include <czmq.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

struct Case {
    const char* what;
    bool our_profile;       // the whole-message bound through qel's profile
    std::int64_t bound;     // ZMQ_MAXMSGSIZE alone, or the profile's maxmsgsize
    std::size_t parts;
    std::size_t bytes_each;
    bool passes;
};

// Sends the message from a new socket and says whether it was taken.
bool passes(const Case& c)
{
    zmq::context_t ctx;
    zmq::socket_t pull(ctx, zmq::socket_type::pull);
    if (c.our_profile) {
        qel::core::SocketProfile p;
        p.maxmsgsize = c.bound;
        qel::core::apply(pull, p);
    } else {
        pull.set(zmq::sockopt::maxmsgsize, c.bound);
    }
    pull.set(zmq::sockopt::rcvtimeo, 5000);
    pull.bind("tcp://127.0.0.1:*");
    zmq::socket_t push(ctx, zmq::socket_type::push);
    push.set(zmq::sockopt::linger, 0);
    push.connect(pull.get(zmq::sockopt::last_endpoint));
    const std::string part(c.bytes_each, 'x');
    for (std::size_t i = 0; i < c.parts; ++i)
        push.send(zmq::buffer(part), i + 1 < c.parts ? zmq::send_flags::sndmore : zmq::send_flags::none);
    // Taken (its parts arrive) or refused (counted, the connection dropped), whichever
    // comes first; 5 s without either is a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        zmq::message_t m;
        if (pull.recv(m, zmq::recv_flags::dontwait)) {
            std::size_t got = 1;
            while (m.more() && pull.recv(m)) ++got;
            EXPECT_EQ(got, c.parts) << c.what;
            return true;
        }
        if (qel::core::refused_messages(pull) > 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << c.what << ": neither taken nor refused within 5 s";
    return false;
}

TEST(CoreLibzmq, MaxMsgSizeBoundsEachPartAndOurOptionTheWholeMessage)
{
    const Case cases[] = {
        {"3 parts of 60 bytes, ZMQ_MAXMSGSIZE 100", false, 100, 3, 60, true},
        {"1 part of 101 bytes, ZMQ_MAXMSGSIZE 100", false, 100, 1, 101, false},
        {"3 parts of 60 bytes, whole-message bound 100", true, 100, 3, 60, false},
        {"2 parts of 50 bytes, whole-message bound 100", true, 100, 2, 50, true},
    };
    for (const Case& c : cases) EXPECT_EQ(passes(c), c.passes) << c.what;
}

TEST(CoreLibzmq, ASocketWithoutOurProfileHasNoWholeMessageBound)
{
    zmq::context_t ctx;
    zmq::socket_t s(ctx, zmq::socket_type::pull);
    EXPECT_EQ(qel::core::max_message_bytes(s), -1);
    EXPECT_EQ(s.get(zmq::sockopt::maxmsgsize), -1);
    qel::core::SocketProfile p;
    p.maxmsgsize = 4096;
    qel::core::apply(s, p);
    EXPECT_EQ(qel::core::max_message_bytes(s), 4096);
    // Our profiles leave libzmq's per-part bound alone.
    EXPECT_EQ(s.get(zmq::sockopt::maxmsgsize), -1);
}

// The paths of the mapped files whose name holds what.
std::set<std::string> mapped(const std::string& what)
{
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> paths;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(what) != std::string::npos) paths.insert(path);
    }
    return paths;
}

TEST(CoreLibzmq, QelAndCzmqShareOneLibzmqInAProcess)
{
    // Both in use: a qel socket profile on a cppzmq socket and a CZMQ socket.
    zmq::context_t ctx;
    zmq::socket_t s(ctx, zmq::socket_type::pull);
    qel::core::apply(s, qel::core::SocketProfile{});
    zsock_t* czmq = zsock_new(ZMQ_PULL);
    ASSERT_NE(czmq, nullptr);
    EXPECT_EQ(mapped("libczmq.so").size(), 1u);
    const auto zmq = mapped("libzmq.so");
    EXPECT_EQ(zmq.size(), 1u) << "libzmq mapped from " << zmq.size() << " files";
    zsock_destroy(&czmq);
}

}  // namespace
