// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Quick start 4: a Majordomo broker, a worker serving "upper" and a client, one process each.
// usage: majordomo broker|worker|client [ENDPOINT]   (default tcp://127.0.0.1:5555)
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/main.hpp"
#include "qel/util.hpp"

#include <cctype>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    qel::init_all();
    const std::string role = argc > 1 ? argv[1] : "";
    const std::string endpoint = argc > 2 ? argv[2] : "tcp://127.0.0.1:5555";
    zmq::context_t ctx;
    try {
        if (role == "broker") {
            zmq::socket_t sock(ctx, zmq::socket_type::router);
            qel::domo::Broker::prepare_socket(sock);  // before the bind, for every client
            sock.bind(endpoint);
            qel::domo::Broker broker(sock);  // keeps the socket by reference
            broker.start();                  // serves until Ctrl-C
        } else if (role == "worker") {
            zmq::socket_t sock(ctx, zmq::socket_type::dealer);
            qel::domo::Worker worker(sock, endpoint, "upper");
            zmq::multipart_t reply;
            while (!qel::interrupted()) {
                zmq::multipart_t request = worker.work(reply);  // sends the reply, waits for a request
                reply.clear();
                for (const auto& frame : request) {
                    std::string text = frame.to_string();
                    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    reply.addstr(text);
                }
            }
        } else if (role == "client") {
            zmq::socket_t sock(ctx, zmq::socket_type::dealer);
            qel::domo::Client client(sock, endpoint);
            zmq::multipart_t request;
            request.addstr("hello");
            client.send("upper", request);
            zmq::multipart_t reply;
            client.recv(reply);              // throws on time-out (2.5 s)
            std::printf("client: %s\n", reply[0].to_string().c_str());
        } else {
            std::fprintf(stderr, "usage: majordomo broker|worker|client [ENDPOINT]\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "majordomo %s: %s\n", role.c_str(), e.what());
        return qel::interrupted() ? 130 : 1;  // 130: Ctrl-C ended a wait, as a shell reports it
    }
}
