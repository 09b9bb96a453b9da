// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// A Majordomo echo service in one process: a broker actor, two echo worker actors and a
// client, over tcp loopback. Sends requests of several frames, prints the first replies
// and the round-trip rate, for ROUTER/DEALER and then SERVER/CLIENT.
// usage: domo_echo [requests per family, default 20000]
#include "qel/actor.hpp"
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/main.hpp"
#include "qel/stopwatch.hpp"
#include "qel/util.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A loopback endpoint free at the time of asking, for the broker actor to bind (the probe
// releases the port again; loopback ephemeral ports are rarely reused that quickly).
std::string free_loopback_endpoint()
{
    zmq::context_t ctx;
    zmq::socket_t probe(ctx, zmq::socket_type::router);
    probe.set(zmq::sockopt::linger, 0);
    probe.bind("tcp://127.0.0.1:*");
    return probe.get(zmq::sockopt::last_endpoint);
}

std::string show(const zmq::multipart_t& mmsg)
{
    std::string out = "[";
    for (std::size_t i = 0; i < mmsg.size(); ++i) {
        out += (i ? ", \"" : "\"") + mmsg[i].to_string() + "\"";
    }
    return out + "]";
}

bool run(int broker_type, int peer_type, long requests)
{
    const std::string endpoint = free_loopback_endpoint();
    std::printf("%s broker, %s peers, on %s\n", qel::sock_type_name(broker_type).c_str(),
                qel::sock_type_name(peer_type).c_str(), endpoint.c_str());

    zmq::context_t ctx;
    qel::Actor broker(ctx, qel::domo::broker_actor, endpoint, broker_type);
    broker.require_ready("the broker");
    qel::Actor worker1(ctx, qel::domo::echo_worker, endpoint, peer_type);
    worker1.require_ready("an echo worker");
    qel::Actor worker2(ctx, qel::domo::echo_worker, endpoint, peer_type);
    worker2.require_ready("an echo worker");

    zmq::socket_t sock(ctx, peer_type);
    qel::domo::Client client(sock, endpoint);
    qel::Stopwatch watch;
    watch.start();
    for (long i = 0; i < requests && !qel::interrupted(); ++i) {
        zmq::multipart_t request;
        request.addstr("request");
        request.addstr(std::to_string(i));
        request.addstr("");
        request.addstr("three frames and an empty one");
        const std::string sent = show(request);
        client.send("echo", request);
        zmq::multipart_t reply;
        client.recv(reply);
        if (show(reply) != sent) {
            std::printf("  reply %ld differs: %s\n", i, show(reply).c_str());
            return false;
        }
        if (i < 3) {
            std::printf("  reply %ld: %s\n", i, show(reply).c_str());
        }
    }
    watch.stop();
    std::printf("  %ld round trips in %.3f s: %.0f per second\n", requests,
                std::chrono::duration<double>(watch.accum()).count(), watch.hz(requests));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    qel::init_all();
    // Results only: the library's warnings (an echo worker's "got null request" on each
    // heartbeat, for one) would land among them. SPDLOG_LEVEL still rules.
    if (std::getenv("SPDLOG_LEVEL") == nullptr) spdlog::set_level(spdlog::level::err);
    const long requests = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    if (requests <= 0) {
        std::fprintf(stderr, "usage: %s [requests per family, > 0]\n", argv[0]);
        return 2;
    }
    try {
        const bool ok = run(ZMQ_ROUTER, ZMQ_DEALER, requests) && run(ZMQ_SERVER, ZMQ_CLIENT, requests);
        return ok ? 0 : 1;
    }
    catch (const std::exception& err) {
        std::fprintf(stderr, "domo_echo: %s\n", err.what());
        return 1;
    }
}
