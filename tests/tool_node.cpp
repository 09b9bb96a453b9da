// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// A node in a process of its own, for tests that put nodes in separate network namespaces.
//   tool_node server NICK COUNT        SERVER port "out", default bind; echoes COUNT messages
//   tool_node client NICK SERVER COUNT CLIENT port "in" connected by name to SERVER:out
// Prints "ready" at start and waits for one line on stdin (the network is set up in
// between), then "bound ENDPOINT" (server) or "connected" (client), and "ok COUNT" at the end.
#include "qel/node.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

using namespace qel;

namespace {

int server(const std::string& nick, int count)
{
    Node node(nick, 1, "");
    auto port = node.port("out", ZMQ_SERVER);
    port->bind();
    node.online();
    std::printf("bound %s\n", port->socket().get(zmq::sockopt::last_endpoint).c_str());
    std::fflush(stdout);
    for (int done = 0; done < count;) {
        Message msg;
        if (!port->recv(msg, time_unit_t{20000})) {
            std::fprintf(stderr, "server: no message after %d\n", done);
            return 1;
        }
        msg.set_label("echo:" + msg.label());
        port->send(msg);
        ++done;
    }
    // Let the last reply leave before the socket goes.
    sleep_ms(std::chrono::milliseconds(500));
    std::printf("ok %d\n", count);
    return 0;
}

int client(const std::string& nick, const std::string& server_nick, int count)
{
    Node node(nick, 2, "");
    auto port = node.port("in", ZMQ_CLIENT);
    port->connect(server_nick, "out");
    node.online();
    std::printf("connected\n");
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        Message msg("PING");
        msg.set_label(std::to_string(i));
        port->send(msg);
        Message reply;
        if (!port->recv(reply, time_unit_t{20000})) {
            std::fprintf(stderr, "client: no reply to %d\n", i);
            return 1;
        }
        if (reply.label() != "echo:" + std::to_string(i) || reply.origin() != 1) {
            std::fprintf(stderr, "client: bad reply %s origin %llu\n", reply.label().c_str(),
                         static_cast<unsigned long long>(reply.origin()));
            return 1;
        }
    }
    std::printf("ok %d\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    alarm(60);  // never outlive a broken test
    // stdout carries the protocol with the test; log lines go to stderr.
    spdlog::set_default_logger(spdlog::stderr_color_mt("stderr"));
    spdlog::cfg::load_env_levels();
    const std::string role = argc > 1 ? argv[1] : "";
    if (!((role == "server" && argc == 4) || (role == "client" && argc == 5))) {
        std::fprintf(stderr, "usage: tool_node server NICK COUNT | client NICK SERVER COUNT\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    try {
        if (role == "server") {
            return server(argv[2], std::stoi(argv[3]));
        }
        return client(argv[2], argv[3], std::stoi(argv[4]));
    }
    catch (const std::exception& err) {
        std::fprintf(stderr, "%s: %s\n", role.c_str(), err.what());
        return 1;
    }
}
