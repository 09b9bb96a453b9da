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

}  // namespace qel
