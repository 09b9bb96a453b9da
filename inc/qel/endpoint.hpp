// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The one parser of endpoint texts and the one splitter of endpoint lists, for the library
// and for programs built on it (the qel program checks QEL_GOSSIP_CONNECT with these, as
// discovery reads it). Pure functions over text: nothing is resolved or connected. Like
// qel/types.hpp this needs nothing else of the library.
#include "qel/export.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The parts of "tcp://HOST:PORT" (or of "HOST:PORT" without the scheme). The port follows
// the last colon that is not inside an IPv6 address in brackets ("[::1]:5670").
struct TcpAddress {
    std::string host;  // as written, brackets included; may be empty ("tcp://:5670")
    // As written after the colon: digits, "*" or anything else; none without a colon.
    std::optional<std::string> port;

    // The host without the brackets of an IPv6 address, for a name or address lookup.
    QEL_API std::string bare_host() const;
    // The port when it is 1 to 5 digits naming 0 to 65535 (0: choose one, at a bind).
    QEL_API std::optional<std::uint16_t> port_value() const;
    // The port a connection can go to: 1 to 65535.
    QEL_API std::optional<std::uint16_t> connect_port() const;
    // "*" or "0": the bind chooses the port.
    QEL_API bool wildcard_port() const;
};

// "tcp://HOST[:PORT]" in parts; none unless the text starts with "tcp://".
QEL_API std::optional<TcpAddress> parse_tcp(std::string_view endpoint);

// "HOST[:PORT]" in parts, as parse_tcp reads what follows "tcp://".
QEL_API TcpAddress parse_host_port(std::string_view text);

// Whether a connection can go to the endpoint: "tcp://HOST:PORT" with a host and a port
// from 1 to 65535.
QEL_API bool is_tcp_connect_endpoint(std::string_view endpoint);

// The items of a comma-separated list, blanks and tabs around each cut off, empty items
// left out: "tcp://a:1, tcp://b:2,," gives {"tcp://a:1", "tcp://b:2"}.
QEL_API std::vector<std::string> split_list(std::string_view list);

// Endpoints as ZeroMQ takes them, checked before a socket sees them: libzmq's own answer to
// a malformed one ("Invalid argument") names neither the text nor the form it wants.
//   tcp://HOST:PORT   HOST a name, an IPv4 address or an IPv6 one in brackets (with an
//                     optional %ZONE); for a bind also an interface name or *; PORT 1 to
//                     65535, or * for a bind
//   ipc://PATH, inproc://NAME

// What the endpoint is for: a bind may leave the host or the port to the system (*).
enum class endpoint_use_e { bind, connect };

struct endpoint_t {
    std::string transport;  // "tcp", "ipc" or "inproc"
    std::string host;       // tcp: as written, brackets of an IPv6 address taken off; else empty
    std::string port;       // tcp: digits or "*"; else empty
    std::string path;       // ipc and inproc: what follows "://"; else empty
};

// The endpoint's parts, or nothing when text is not an endpoint for that use.
QEL_API std::optional<endpoint_t> parse_endpoint(std::string_view text, endpoint_use_e use);

// Empty when text is an endpoint for that use; else what is wrong with it and what to
// write instead, for example "6200 is not an endpoint: use tcp://HOST:PORT".
QEL_API std::string endpoint_problem(std::string_view text, endpoint_use_e use);

}  // namespace qel
