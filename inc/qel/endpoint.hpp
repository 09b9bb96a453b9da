// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Endpoints as ZeroMQ takes them, checked before a socket sees them: libzmq's own answer to
// a malformed one ("Invalid argument") names neither the text nor the form it wants.
//   tcp://HOST:PORT   HOST a name, an IPv4 address or an IPv6 one in brackets; for a bind
//                     also an interface name or *; PORT 1 to 65535, or * for a bind
//   ipc://PATH, inproc://NAME
// Pure functions of the text: no name is resolved, no socket touched.
#include "qel/export.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qel {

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
