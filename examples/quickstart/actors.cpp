// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Quick start 5: a Majordomo broker and an echo worker on threads of this process, run by
// qel::Actor, and a client asking them.
#include "qel/actor.hpp"
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/main.hpp"
#include "qel/util.hpp"

#include <cstdio>

int main()
{
    qel::init_all();
    const char* endpoint = "tcp://127.0.0.1:5556";
    zmq::context_t ctx;  // outlives the actors, which are destroyed first
    try {
        qel::Actor broker(ctx, qel::domo::broker_actor, endpoint, ZMQ_ROUTER);
        broker.require_ready("the broker");  // throws on time-out (5 s) or if it failed
        qel::Actor worker(ctx, qel::domo::echo_worker, endpoint, ZMQ_DEALER);
        worker.require_ready("the echo worker");

        zmq::socket_t sock(ctx, zmq::socket_type::dealer);
        qel::domo::Client client(sock, endpoint);
        zmq::multipart_t request;
        request.addstr("hello");
        client.send("echo", request);
        zmq::multipart_t reply;
        client.recv(reply);                  // throws on time-out (2.5 s)
        std::printf("echo: %s\n", reply[0].to_string().c_str());
    } catch (const std::exception& e) {      // destroying an Actor ends it: workers first
        std::fprintf(stderr, "actors: %s\n", e.what());
        return qel::interrupted() ? 130 : 1;  // 130: Ctrl-C ended a wait, as a shell reports it
    }
}
