// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The endpoint parser: one table of texts, each with what a bind and a connect make of it.
#include "qel/endpoint.hpp"

#include <gtest/gtest.h>

using qel::endpoint_use_e;

TEST(Endpoint, table_of_binds_and_connects)
{
    struct Case {
        const char* text;
        bool bind;     // taken for a bind
        bool connect;  // taken for a connect
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:5555", true, true},
        {"tcp://localhost:1", true, true},
        {"tcp://host-a.example.org:65535", true, true},
        {"tcp://[::1]:5555", true, true},
        {"tcp://[fe80::1%eth0]:5555", true, true},
        {"tcp://*:5555", true, false},
        {"tcp://127.0.0.1:*", true, false},
        {"tcp://eth0:5555", true, true},
        {"ipc:///tmp/qel.sock", true, true},
        {"inproc://broker", true, true},
        // swapped or malformed, as typed by hand
        {"echo", false, false},
        {"6200", false, false},
        {"tcp//127.0.0.1:5555", false, false},
        {"tcp:/127.0.0.1:5555", false, false},
        {"tcp://127.0.0.1", false, false},
        {"tcp://127.0.0.1:", false, false},
        {"tcp://:5555", false, false},
        {"tcp://127.0.0.1:0", false, false},
        {"tcp://127.0.0.1:65536", false, false},
        {"tcp://127.0.0.1:55x", false, false},
        {"tcp://127.0.0.1:123456", false, false},
        {"tcp://bad host:5555", false, false},
        {"tcp://[::1:5555", false, false},
        {"udp://127.0.0.1:5555", false, false},
        {"ipc://", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qel::parse_endpoint(c.text, endpoint_use_e::bind).has_value(), c.bind) << c.text;
        EXPECT_EQ(qel::parse_endpoint(c.text, endpoint_use_e::connect).has_value(), c.connect) << c.text;
        EXPECT_EQ(qel::endpoint_problem(c.text, endpoint_use_e::bind).empty(), c.bind) << c.text;
    }
}

TEST(Endpoint, parts_of_a_tcp_endpoint)
{
    const auto v4 = qel::parse_endpoint("tcp://10.0.0.2:6200", endpoint_use_e::connect);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->transport, "tcp");
    EXPECT_EQ(v4->host, "10.0.0.2");
    EXPECT_EQ(v4->port, "6200");
    const auto v6 = qel::parse_endpoint("tcp://[::1]:*", endpoint_use_e::bind);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, "*");
    const auto ipc = qel::parse_endpoint("ipc:///run/qel", endpoint_use_e::bind);
    ASSERT_TRUE(ipc);
    EXPECT_EQ(ipc->path, "/run/qel");
}

TEST(Endpoint, problems_say_what_to_write)
{
    EXPECT_EQ(qel::endpoint_problem("6200", endpoint_use_e::bind), "6200 is not an endpoint: use tcp://HOST:PORT");
    EXPECT_EQ(qel::endpoint_problem("tcp//h:1", endpoint_use_e::connect),
              "tcp//h:1 is not an endpoint: use tcp://HOST:PORT");
    EXPECT_EQ(qel::endpoint_problem("tcp://*:5555", endpoint_use_e::connect),
              "tcp://*:5555 is not an endpoint to connect to: name the host and the port, tcp://HOST:PORT");
    EXPECT_EQ(qel::endpoint_problem("", endpoint_use_e::bind), "\"\" is not an endpoint: use tcp://HOST:PORT");
}
