// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A loopback endpoint free at the time of asking, for programs and actors that bind it
// themselves (the port is released again before it is returned, so it may be taken by the
// time it is bound; loopback ephemeral ports are rarely reused that quickly).
#include <zmq.hpp>

#include <string>

namespace qel_test {

inline std::string free_tcp_endpoint()
{
    zmq::context_t ctx;
    zmq::socket_t probe(ctx, zmq::socket_type::router);
    probe.set(zmq::sockopt::linger, 0);
    probe.bind("tcp://127.0.0.1:*");
    return probe.get(zmq::sockopt::last_endpoint);
}

}  // namespace qel_test
