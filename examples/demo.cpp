// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The qel demo: a source node streams tensor messages through a credit flow to a sink node
// that it finds by name over discovery, then a Majordomo echo service answers requests.
// Prints what happened and the rates.
// usage: demo [MESSAGES [FLOATS [CREDIT [REQUESTS]]]]   (logs errors only unless SPDLOG_LEVEL is set)
#include "qel/actor.hpp"
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/flow.hpp"
#include "qel/main.hpp"
#include "qel/node.hpp"
#include "qel/stopwatch.hpp"
#include "qel/tens.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>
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

struct Settings {
    long messages = 20000;
    long floats = 256;
    int credit = 50;
    long requests = 5000;  // finishes inside one heartbeat interval on most machines
};

double seconds(const qel::Stopwatch& sw) { return std::chrono::duration<double>(sw.accum()).count(); }

// The sink: a SERVER port taking one flow until the source ends it.
void run_sink(const Settings& s, long& received, double& checksum)
{
    qel::Node node("demo-sink", 2, "127.0.0.1");
    auto port = node.port("input", ZMQ_SERVER);
    port->bind();
    node.online();
    qel::Flow flow(port, qel::flow::direction_e::inject, s.credit, qel::timeout_t{});
    flow.bot();
    while (true) {
        qel::Message dat;
        try {
            if (!flow.get(dat)) break;
        } catch (const qel::flow::end_of_transmission&) {
            flow.eotack();
            break;
        }
        const zmq::message_t& t = qel::tens::at(dat, 0);
        const auto* v = t.data<float>();
        checksum += v[t.size() / sizeof(float) - 1];
        ++received;
    }
    node.offline();
}

bool run_pipeline(const Settings& s)
{
    std::printf("pipeline: demo-source -> demo-sink, %ld tensor messages of %ld floats, credit %d\n",
                s.messages, s.floats, s.credit);
    long received = 0;
    double checksum = 0;
    std::thread sink([&] {
        try {
            run_sink(s, received, checksum);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sink: %s\n", e.what());
        }
    });

    qel::Node node("demo-source", 1, "127.0.0.1");
    auto port = node.port("output", ZMQ_CLIENT);
    port->connect("demo-sink", "input");
    node.online();  // waits until discovery shows demo-sink, then connects to its port
    std::printf("  source found demo-sink by name and connected\n");
    qel::Flow flow(port, qel::flow::direction_e::extract, s.credit, qel::timeout_t{});
    flow.bot();
    std::printf("  flow open: settled credit %d\n", flow.total_credit());

    std::vector<float> data(static_cast<size_t>(s.floats));
    double expected = 0;
    qel::Stopwatch sw;
    sw.start();
    for (long i = 0; i < s.messages; ++i) {
        std::iota(data.begin(), data.end(), static_cast<float>(i % 1000));
        expected += data.back();
        qel::Message dat(qel::tens::form, qel::level::MessageLevel::info);
        qel::tens::append(dat, data.data(), {data.size()});
        flow.put(dat);
    }
    flow.eot();
    sw.stop();
    sink.join();
    node.offline();

    const double mb = static_cast<double>(s.messages) * s.floats * sizeof(float) / 1e6;
    std::printf("  sink received %ld of %ld messages (%s), end of transmission acknowledged\n", received,
                s.messages, checksum == expected ? "contents verified" : "CONTENTS DIFFER");
    std::printf("  %.3f s: %.0f messages/s, %.1f MB/s\n", seconds(sw), sw.hz(static_cast<size_t>(s.messages)),
                mb / seconds(sw));
    return received == s.messages && checksum == expected;
}

bool run_echo(const Settings& s)
{
    const std::string endpoint = free_loopback_endpoint();
    std::printf("majordomo: broker on %s, two echo workers, one client, %ld requests\n", endpoint.c_str(),
                s.requests);
    zmq::context_t ctx;
    qel::Actor broker(ctx, qel::domo::broker_actor, endpoint, ZMQ_ROUTER);
    broker.require_ready("the broker");
    qel::Actor worker1(ctx, qel::domo::echo_worker, endpoint, ZMQ_DEALER);
    worker1.require_ready("an echo worker");
    qel::Actor worker2(ctx, qel::domo::echo_worker, endpoint, ZMQ_DEALER);
    worker2.require_ready("an echo worker");
    zmq::socket_t sock(ctx, zmq::socket_type::dealer);
    qel::domo::Client client(sock, endpoint);
    qel::Stopwatch sw;
    sw.start();
    long good = 0;
    for (long i = 0; i < s.requests; ++i) {
        zmq::multipart_t request;
        request.addstr("hello");
        request.addstr(std::to_string(i));
        client.send("echo", request);
        zmq::multipart_t reply;
        client.recv(reply);
        const bool same = reply.size() == 2 && reply[1].to_string() == std::to_string(i);
        good += same ? 1 : 0;
        if (i == 0) std::printf("  first reply: [\"%s\", \"%s\"]\n", reply[0].to_string().c_str(),
                                reply.size() > 1 ? reply[1].to_string().c_str() : "");
    }
    sw.stop();
    std::printf("  %ld of %ld replies matched; %.3f s: %.0f round trips/s\n", good, s.requests, seconds(sw),
                sw.hz(static_cast<size_t>(s.requests)));
    return good == s.requests;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result as it comes, on a pipe too
    qel::init_all();
    // The demo prints results only: the library's warnings (a heartbeat reaching an echo
    // worker between requests, for one) would land among them. SPDLOG_LEVEL still rules.
    if (std::getenv("SPDLOG_LEVEL") == nullptr) spdlog::set_level(spdlog::level::err);
    Settings s;
    if (argc > 1) s.messages = std::strtol(argv[1], nullptr, 10);
    if (argc > 2) s.floats = std::strtol(argv[2], nullptr, 10);
    if (argc > 3) s.credit = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    if (argc > 4) s.requests = std::strtol(argv[4], nullptr, 10);
    if (s.messages <= 0 || s.floats <= 0 || s.credit <= 0 || s.requests <= 0) {
        std::fprintf(stderr, "usage: %s [MESSAGES [FLOATS [CREDIT [REQUESTS]]]] (all > 0)\n", argv[0]);
        return 2;
    }
    try {
        const bool ok = run_pipeline(s) && run_echo(s);
        std::printf("%s\n", ok ? "demo: all good" : "demo: FAILED");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo: %s\n", e.what());
        return 1;
    }
}
