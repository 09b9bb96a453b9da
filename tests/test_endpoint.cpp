// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel/endpoint.hpp, the one endpoint parser and list splitter: tables of texts, what each
// part of the library reads from them and what a bind and a connect take.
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
        // True for "*" and for 0, the two ways to let the system choose the port of a bind.
        bool wildcard;
        const char* bare;
    };
    // The port rows sit at the edges: 65535 is the last value taken and 65536 gives none. "00080"
    // reads as 80, while port keeps the text as written.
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
        // -1 lies outside the port range, so it keeps "no number" apart from port 0, which is a
        // value of its own.
        EXPECT_EQ(a->port_value() ? int{*a->port_value()} : -1, c.value);
        EXPECT_EQ(a->connect_port().has_value(), c.value > 0);
        EXPECT_EQ(a->wildcard_port(), c.wildcard);
        EXPECT_EQ(a->bare_host(), c.bare);
    }
}

TEST(Endpoint, host_port_without_scheme)
{
    // The result is no optional: text without a colon is all host, and a leading colon leaves the
    // host empty with the port still read.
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
    // The two commas at the end make two empty items, and both are dropped.
    EXPECT_EQ(qel::split_list("tcp://a:1, tcp://b:2,,"), (list{"tcp://a:1", "tcp://b:2"}));
    EXPECT_EQ(qel::split_list(" \ttcp://a:1\t ,\t tcp://b:2"), (list{"tcp://a:1", "tcp://b:2"}));
    EXPECT_EQ(qel::split_list("tcp://a:1"), list{"tcp://a:1"});
    // Only the ends of an item are trimmed; a space inside stays and does not split.
    EXPECT_EQ(qel::split_list("a b"), list{"a b"});
    EXPECT_TRUE(qel::split_list("").empty());
    // Whether an item is empty is decided after trimming, so blanks between commas count as
    // nothing.
    EXPECT_TRUE(qel::split_list(" , \t,").empty());
}

// The checked form, as the qel program validates what a user typed.
using qel::endpoint_use_e;

TEST(Endpoint, table_of_binds_and_connects)
{
    struct Case {
        const char* text;
        bool bind;     // taken for a bind
        bool connect;  // taken for a connect
    };
    // No row is taken for a connect but not for a bind; the two differ only where the host or the
    // port is "*". A port of 0 is refused even for a bind, unlike in wildcard_port(), so here a
    // free port has to be asked for with "*".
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
        // endpoint_problem() and parse_endpoint() must agree: the problem text is empty exactly
        // when the same text and use would parse.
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
    // Here host comes without its brackets, where parse_tcp() keeps them and leaves that to
    // bare_host(). The port is a text, as it can be "*".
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
    // This text is good for a bind, so the message is about the use and asks for a named host and
    // port, rather than calling it no endpoint at all.
    EXPECT_EQ(qel::endpoint_problem("tcp://*:5555", endpoint_use_e::connect),
              "tcp://*:5555 is not an endpoint to connect to: name the host and the port, tcp://HOST:PORT");
    // Empty input is shown as a pair of quotes, or the sentence would begin with nothing.
    EXPECT_EQ(qel::endpoint_problem("", endpoint_use_e::bind), "\"\" is not an endpoint: use tcp://HOST:PORT");
}
