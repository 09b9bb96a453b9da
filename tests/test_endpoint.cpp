// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel/endpoint.hpp, the one endpoint parser and list splitter: one table of texts and what
// each part of the library reads from it.
#include "qel/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Endpoint, tcp_endpoints_in_parts)
{
    struct Case {
        const char* in;
        bool tcp;          // starts with tcp://
        const char* host;  // as written
        const char* port;  // nullptr: no colon
        int value;         // port_value, -1 for none
        bool connect;      // is_tcp_connect_endpoint
        bool wildcard;
        const char* bare;
    };
    const std::vector<Case> cases{
        {"tcp://127.0.0.1:5670", true, "127.0.0.1", "5670", 5670, true, false, "127.0.0.1"},
        {"tcp://host.example:1", true, "host.example", "1", 1, true, false, "host.example"},
        {"tcp://h:65535", true, "h", "65535", 65535, true, false, "h"},
        {"tcp://h:00080", true, "h", "00080", 80, true, false, "h"},
        {"tcp://[2001:db8::1]:5670", true, "[2001:db8::1]", "5670", 5670, true, false, "2001:db8::1"},
        // A colon inside brackets is the address's, not a port.
        {"tcp://[2001:db8::1]", true, "[2001:db8::1]", nullptr, -1, false, false, "2001:db8::1"},
        {"tcp://node7", true, "node7", nullptr, -1, false, false, "node7"},
        {"tcp://*:*", true, "*", "*", -1, false, true, "*"},
        {"tcp://eth0:0", true, "eth0", "0", 0, false, true, "eth0"},
        {"tcp://h:65536", true, "h", "65536", -1, false, false, "h"},
        {"tcp://h:123456", true, "h", "123456", -1, false, false, "h"},
        {"tcp://h:", true, "h", "", -1, false, false, "h"},
        {"tcp://h:x1", true, "h", "x1", -1, false, false, "h"},
        {"tcp://h:-1", true, "h", "-1", -1, false, false, "h"},
        {"tcp://:5670", true, "", "5670", 5670, false, false, ""},
        {"tcp://", true, "", nullptr, -1, false, false, ""},
        {"udp://h:1", false, "", nullptr, -1, false, false, ""},
        {"ipc:///tmp/x", false, "", nullptr, -1, false, false, ""},
        {"TCP://h:1", false, "", nullptr, -1, false, false, ""},
        {"", false, "", nullptr, -1, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto a = qel::parse_tcp(c.in);
        ASSERT_EQ(a.has_value(), c.tcp);
        EXPECT_EQ(qel::is_tcp_connect_endpoint(c.in), c.connect);
        if (!a) continue;
        EXPECT_EQ(a->host, c.host);
        ASSERT_EQ(a->port.has_value(), c.port != nullptr);
        if (c.port) EXPECT_EQ(*a->port, c.port);
        EXPECT_EQ(a->port_value() ? int{*a->port_value()} : -1, c.value);
        EXPECT_EQ(a->connect_port().has_value(), c.value > 0);
        EXPECT_EQ(a->wildcard_port(), c.wildcard);
        EXPECT_EQ(a->bare_host(), c.bare);
    }
}

TEST(Endpoint, host_port_without_scheme)
{
    const auto a = qel::parse_host_port("127.0.0.1:9100");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port.value_or("?"), "9100");
    const auto b = qel::parse_host_port("localhost");
    EXPECT_EQ(b.host, "localhost");
    EXPECT_FALSE(b.port.has_value());
    const auto c = qel::parse_host_port(":9100");
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.port_value().value_or(0), 9100);
}

TEST(Endpoint, lists_split_at_commas_trimmed_without_empty_items)
{
    using list = std::vector<std::string>;
    EXPECT_EQ(qel::split_list("tcp://a:1, tcp://b:2,,"), (list{"tcp://a:1", "tcp://b:2"}));
    EXPECT_EQ(qel::split_list(" \ttcp://a:1\t ,\t tcp://b:2"), (list{"tcp://a:1", "tcp://b:2"}));
    EXPECT_EQ(qel::split_list("tcp://a:1"), list{"tcp://a:1"});
    EXPECT_EQ(qel::split_list("a b"), list{"a b"});
    EXPECT_TRUE(qel::split_list("").empty());
    EXPECT_TRUE(qel::split_list(" , \t,").empty());
}
