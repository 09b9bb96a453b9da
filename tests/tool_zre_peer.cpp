// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// A discovery peer for multi-process tests: tool_zre_peer [-c] [-v] NICK [KEY=VALUE ...]
// Announces NICK with the headers and prints its table after each change, one line:
//   PEERS <count> <nick>{<key>=<value>,...} ...   (entries in identifier order)
// With -c only "PEERS <count>", for runs with hundreds of peers. With -v the discovery
// agent traces what it does (beacons heard, links made, messages, ENTER), written to
// stderr when it ends.
// Ends on SIGTERM/SIGINT or when stdin closes: prints "STOPPING" just before the peer
// stops, and "BYE" after a clean end.
#include "qel/main.hpp"
#include "qel/peer.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

bool stdin_closed()
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char buf[256];
    return ::read(STDIN_FILENO, buf, sizeof buf) <= 0;
}

void print_table(const qel::peerset_t& peers, bool count_only)
{
    std::string line = "PEERS " + std::to_string(peers.size());
    for (const auto& [uuid, info] : peers) {
        if (count_only) {
            break;
        }
        line += " " + info.nick + "{";
        bool first = true;
        for (const auto& [key, value] : info.headers) {
            line += (first ? "" : ",") + key + "=" + value;
            first = false;
        }
        line += "}";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    bool count_only = false;
    bool verbose = false;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string flag = argv[first];
        if (flag == "-c") {
            count_only = true;
        } else if (flag == "-v") {
            verbose = true;
        } else {
            break;
        }
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [-c] [-v] NICK [KEY=VALUE ...]\n", argv[0]);
        return 2;
    }
    qel::init_all();
    // Traces are kept in memory and go to stderr at the end, in one write: stdout is for
    // the table, which the caller reads, and hundreds of peers writing each line as it
    // comes would wait on each other and so change what they trace.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> kept;
    if (verbose) {
        kept = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000);
        auto logger = std::make_shared<spdlog::logger>("trace", kept);
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%f] [%l] %v");
        logger->set_level(spdlog::default_logger()->level());
        spdlog::set_default_logger(logger);
    }
    qel::headerset_t headers;
    for (int i = first + 1; i < argc; ++i) {
        const std::string kv = argv[i];
        const auto eq = kv.find('=');
        headers[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    try {
        qel::Peer peer(argv[first], headers, verbose);
        std::printf("STARTED\n");
        std::fflush(stdout);
        while (!qel::interrupted() && !stdin_closed()) {
            if (peer.poll(std::chrono::milliseconds(50))) {
                peer.drain();
                print_table(peer.peers(), count_only);
            }
        }
        std::printf("STOPPING\n");
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tool_zre_peer: %s\n", e.what());
        return 1;
    }
    if (kept) {
        std::string all;
        for (const auto& line : kept->last_formatted()) {
            all += line;
        }
        std::fwrite(all.data(), 1, all.size(), stderr);
        std::fflush(stderr);
    }
    std::printf("BYE\n");
    std::fflush(stdout);
    return 0;
}
