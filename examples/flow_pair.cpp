// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// A giver and a taker in two processes, found by node and port name: the taker's node
// "taker" binds port "in" (SERVER), the giver's node "giver" connects its port "out"
// (CLIENT) to taker:in. Tensor messages (form "TENS") move through a flow with credit; the
// giver closes with EOT and both print the rate.
//
//   flow_pair [COUNT [ELEMENTS [CREDIT [HOST]]]]        both ends, the giver forked off
//   flow_pair giver|taker [COUNT [ELEMENTS [CREDIT [HOST]]]]   one end, e.g. on two hosts
//
// Discovery broadcasts on the local network: run it where that is allowed, for example
// inside a private network namespace (unshare -n sh -c 'ip link set lo up && flow_pair').
// HOST empty (the default) looks the host address up with a UDP beacon.
#include "qel/flow.hpp"
#include "qel/main.hpp"
#include "qel/node.hpp"
#include "qel/tens.hpp"

#include <spdlog/spdlog.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Options {
    long count = 10000;
    std::size_t elements = 1024;  // floats per tensor
    int credit = 50;
    std::string host;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void print_rate(const char* who, long n, std::size_t bytes, double secs)
{
    std::printf("%s: %ld messages, %.1f MB in %.3f s: %.0f msg/s, %.1f MB/s\n", who, n,
                static_cast<double>(bytes) / 1e6, secs, static_cast<double>(n) / secs,
                static_cast<double>(bytes) / 1e6 / secs);
}

int run_taker(const Options& opt)
{
    qel::Node node("taker", 2, opt.host);
    auto port = node.port("in", ZMQ_SERVER);
    port->bind();
    node.online();
    qel::Flow flow(port, qel::flow::direction_e::inject, opt.credit, 60000ms);
    if (!flow.bot()) {
        std::fprintf(stderr, "taker: no giver came\n");
        return 1;
    }
    std::printf("taker: flow open, credit %d\n", flow.total_credit());
    long n = 0;
    std::size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    try {
        qel::Message msg;
        while (!qel::interrupted()) {
            if (!flow.get(msg)) {
                std::fprintf(stderr, "taker: giver went quiet\n");
                return 1;
            }
            if (n == 0) t0 = std::chrono::steady_clock::now();
            const auto& frame = qel::tens::at(msg, 0);
            bytes += frame.size();
            ++n;
        }
    }
    catch (const qel::flow::end_of_transmission&) {
        flow.eotack();
    }
    print_rate("taker", n, bytes, seconds_since(t0));
    return 0;
}

int run_giver(const Options& opt)
{
    qel::Node node("giver", 1, opt.host);
    auto port = node.port("out", ZMQ_CLIENT);
    port->connect("taker", "in");
    node.online();  // waits until the taker is discovered
    qel::Flow flow(port, qel::flow::direction_e::extract, opt.credit, 60000ms);
    if (!flow.bot()) {
        std::fprintf(stderr, "giver: the taker did not answer\n");
        return 1;
    }
    std::vector<float> data(opt.elements);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
    const auto t0 = std::chrono::steady_clock::now();
    long n = 0;
    try {
        for (; n < opt.count && !qel::interrupted(); ++n) {
            qel::Message msg(qel::tens::form);
            qel::tens::append(msg, data.data(), {data.size()}, {{"step", n}});
            if (!flow.put(msg)) {
                std::fprintf(stderr, "giver: no credit came\n");
                return 1;
            }
        }
        flow.eot();
    }
    catch (const qel::flow::end_of_transmission&) {
        flow.eotack();  // the taker closed first
    }
    print_rate("giver", n, static_cast<std::size_t>(n) * data.size() * sizeof(float), seconds_since(t0));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    qel::init_all();
    // Results only: the library's warnings (an echo worker's "got null request" on each
    // heartbeat, for one) would land among them. SPDLOG_LEVEL still rules.
    if (std::getenv("SPDLOG_LEVEL") == nullptr) spdlog::set_level(spdlog::level::err);
    int arg = 1;
    std::string role;
    if (argc > 1 && (std::string(argv[1]) == "giver" || std::string(argv[1]) == "taker")) role = argv[arg++];
    if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::printf("usage: %s [giver|taker] [COUNT [ELEMENTS [CREDIT [HOST]]]]\n", argv[0]);
        return 0;
    }
    Options opt;
    if (arg < argc) opt.count = std::atol(argv[arg++]);
    if (arg < argc) opt.elements = static_cast<std::size_t>(std::atol(argv[arg++]));
    if (arg < argc) opt.credit = std::atoi(argv[arg++]);
    if (arg < argc) opt.host = argv[arg++];

    try {
        if (role == "giver") return run_giver(opt);
        if (role == "taker") return run_taker(opt);
        // Both ends: fork before any ZeroMQ context exists.
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            const int grc = run_giver(opt);
            std::fflush(stdout);
            std::_Exit(grc);
        }
        const int rc = run_taker(opt);
        int status = 0;
        waitpid(child, &status, 0);
        return rc != 0 ? rc : (WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
