// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The least a ZRE mesh of N hosts costs the kernel, for bench_peer to read qel's mesh time
// against: host INDEX of a qel_test::Bridge makes the links a ZRE peer makes, with every
// address known beforehand and no discovery. A ROUTER with a backlog of 1024 on PORT, one
// DEALER per other host connected to that host's ROUTER, all connects at once (on a line
// from stdin, once it printed "BOUND"), one 200-byte greeting on each link (about a
// HELLO). It prints "PEERS k" each time a further
// host's greeting arrives, as tool_zre_peer -c prints its table, and ends when its stdin
// closes. With "curve" after PORT every link is CURVE (host i's key pair made from a seed
// of i, so each host knows every other's public key beforehand; no ZAP handler, so every
// client is admitted): the same handshakes a secure mesh makes, with no discovery.
// usage: tool_mesh_reference INDEX N PORT [curve]
#include "qel_test/netns.hpp"

#include <sodium.h>
#include <zmq.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

struct KeyPair {
    std::string pub;  // 32 bytes
    std::string sec;
};

// Host i's key pair, the same in every process.
KeyPair host_keys(int i)
{
    unsigned char seed[crypto_box_SEEDBYTES] = {};
    const std::string tag = "qel mesh reference host " + std::to_string(i);
    std::memcpy(seed, tag.data(), std::min(tag.size(), sizeof seed));
    unsigned char pub[crypto_box_PUBLICKEYBYTES];
    unsigned char sec[crypto_box_SECRETKEYBYTES];
    crypto_box_seed_keypair(pub, sec, seed);
    return {std::string(reinterpret_cast<char*>(pub), sizeof pub), std::string(reinterpret_cast<char*>(sec), sizeof sec)};
}

}  // namespace

int main(int argc, char** argv)
{
    const bool curve = argc == 5 && std::string(argv[4]) == "curve";
    if (argc != 4 && !curve) {
        std::fprintf(stderr, "usage: %s INDEX N PORT [curve]\n", argv[0]);
        return 2;
    }
    if (curve && sodium_init() < 0) {
        std::fprintf(stderr, "tool_mesh_reference: libsodium does not start\n");
        return 1;
    }
    const int self = std::atoi(argv[1]);
    const int n = std::atoi(argv[2]);
    const std::string port = argv[3];
    if (self < 1 || self > n || port.empty()) {
        std::fprintf(stderr, "tool_mesh_reference: INDEX must be 1..N\n");
        return 2;
    }
    try {
        zmq::context_t ctx;
        zmq::socket_t router(ctx, zmq::socket_type::router);
        router.set(zmq::sockopt::backlog, 1024);
        router.set(zmq::sockopt::linger, 0);
        const KeyPair mine = curve ? host_keys(self) : KeyPair{};
        if (curve) {
            router.set(zmq::sockopt::curve_server, 1);
            router.set(zmq::sockopt::curve_secretkey, mine.sec);
        }
        router.bind("tcp://" + qel_test::Bridge::address(self) + ":" + port);
        // Every host binds before any connects (bench_peer waits for all "BOUND" lines,
        // then says "connect" to all), so no connect meets a port not yet bound and
        // waits out libzmq's reconnect interval: the reference is the links alone.
        std::printf("BOUND\n");
        std::fflush(stdout);
        for (char c = 0; c != '\n';) {
            if (::read(STDIN_FILENO, &c, 1) != 1) {
                return 0;
            }
        }
        const std::string id = "h" + std::to_string(self);
        const std::string greeting(200, 'g');
        std::vector<zmq::socket_t> links;
        links.reserve(static_cast<std::size_t>(n));
        for (int peer = 1; peer <= n; ++peer) {
            if (peer == self) {
                continue;
            }
            links.emplace_back(ctx, zmq::socket_type::dealer);
            zmq::socket_t& link = links.back();
            link.set(zmq::sockopt::routing_id, id);
            link.set(zmq::sockopt::linger, 0);
            if (curve) {
                link.set(zmq::sockopt::curve_serverkey, host_keys(peer).pub);
                link.set(zmq::sockopt::curve_publickey, mine.pub);
                link.set(zmq::sockopt::curve_secretkey, mine.sec);
            }
            link.connect("tcp://" + qel_test::Bridge::address(peer) + ":" + port);
            // Queued until the connection is made, as a HELLO is.
            link.send(zmq::buffer(greeting), zmq::send_flags::dontwait);
        }
        std::printf("PEERS 0\n");
        std::fflush(stdout);
        std::set<std::string> heard;
        while (true) {
            zmq::pollitem_t items[2] = {{router.handle(), 0, ZMQ_POLLIN, 0},
                                        {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, std::chrono::milliseconds(-1));
            // A closed stdin shows as POLLHUP, which zmq_poll reports as an error.
            if (items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) {
                char c = 0;
                if (::read(STDIN_FILENO, &c, 1) <= 0) {
                    return 0;
                }
            }
            const std::size_t before = heard.size();
            while (true) {
                zmq::message_t from;
                if (!router.recv(from, zmq::recv_flags::dontwait)) {
                    break;
                }
                for (bool more = from.more(); more;) {
                    zmq::message_t rest;
                    if (!router.recv(rest, zmq::recv_flags::dontwait)) {
                        break;
                    }
                    more = rest.more();
                }
                heard.insert(from.to_string());
            }
            if (heard.size() != before) {
                std::printf("PEERS %zu\n", heard.size());
                std::fflush(stdout);
            }
        }
    } catch (const zmq::error_t& e) {
        std::fprintf(stderr, "tool_mesh_reference: %s\n", e.what());
        return 1;
    }
}
