// A discovery peer for multi-process tests: tool_zre_peer [-c] NICK [KEY=VALUE ...]
// Announces NICK with the headers and prints its table after each change, one line:
//   PEERS <count> <nick>{<key>=<value>,...} ...   (entries in identifier order)
// With -c only "PEERS <count>", for runs with hundreds of peers.
// Ends on SIGTERM/SIGINT or when stdin closes: prints "STOPPING" just before the peer
// stops, and "BYE" after a clean end.
#include "qel/main.hpp"
#include "qel/peer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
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
    const bool count_only = argc > 1 && std::string(argv[1]) == "-c";
    const int first = count_only ? 2 : 1;
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [-c] NICK [KEY=VALUE ...]\n", argv[0]);
        return 2;
    }
    qel::init_all();
    qel::headerset_t headers;
    for (int i = first + 1; i < argc; ++i) {
        const std::string kv = argv[i];
        const auto eq = kv.find('=');
        headers[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    try {
        qel::Peer peer(argv[first], headers);
        std::printf("STARTED\n");
        std::fflush(stdout);
        while (!qel::interrupted() && !stdin_closed()) {
            if (peer.poll(50)) {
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
    std::printf("BYE\n");
    std::fflush(stdout);
    return 0;
}
