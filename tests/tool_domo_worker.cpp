// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// A Majordomo worker that takes one request and then holds it, for tests that kill a busy
// worker: tool_domo_worker ENDPOINT SERVICE dealer|client
// Speaks MDP/0.1 on a plain socket, as a worker of another implementation would: READY,
// then it waits for a REQUEST, prints "BUSY" and sleeps until it is killed. Nothing of
// qel's Majordomo code runs here.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: tool_domo_worker ENDPOINT SERVICE dealer|client\n");
        return 2;
    }
    const bool dealer = std::string(argv[3]) == "dealer";
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, dealer ? zmq::socket_type::dealer : zmq::socket_type::client);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(argv[1]);
    zmq::multipart_t ready;
    ready.addstr("MDPW01");
    ready.addstr("\001");
    ready.addstr(argv[2]);
    if (dealer) {
        ready.pushmem(nullptr, 0);
        ready.send(sock);
    } else {
        zmq::message_t frame = ready.encode();
        sock.send(frame, zmq::send_flags::none);
    }
    std::printf("READY\n");
    std::fflush(stdout);
    while (true) {
        zmq::multipart_t msg;
        if (dealer) {
            msg.recv(sock);
            if (!msg.empty()) msg.pop();  // the delimiter
        } else {
            zmq::message_t frame;
            if (!sock.recv(frame)) continue;
            msg = zmq::multipart_t::decode(frame);
        }
        if (msg.size() >= 2 && msg[1].to_string() == "\002") break;
    }
    std::printf("BUSY\n");
    std::fflush(stdout);
    while (true) ::pause();
}
