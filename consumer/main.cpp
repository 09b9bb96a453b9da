// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Sends one message from CLIENT to SERVER through the installed library and checks that
// the draft libzmq it needs is the one loaded, and the only one; runs one actor through the
// installed actor runner.
#include "qel/actor.hpp"
#include "qel/message.hpp"
#include "qel/util.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

// The distinct libzmq files this process maps.
std::set<std::string> mapped_libzmq()
{
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.find("/libzmq.so", slash) != std::string::npos)
            files.insert(line.substr(slash));
    }
    return files;
}

}  // namespace

int main()
{
    const auto libzmq = mapped_libzmq();
    if (libzmq.size() != 1) {
        std::fprintf(stderr, "consumer: %zu libzmq files mapped, not one:\n", libzmq.size());
        for (const auto& f : libzmq) std::fprintf(stderr, "  %s\n", f.c_str());
        return 1;
    }
    if (zmq_has("draft") != 1) {
        std::fprintf(stderr, "consumer: the loaded libzmq lacks the draft API\n");
        return 1;
    }
    zmq::context_t ctx;
    zmq::socket_t server(ctx, zmq::socket_type::server);
    zmq::socket_t client(ctx, zmq::socket_type::client);
    server.bind("inproc://consumer");
    client.connect("inproc://consumer");

    qel::Message out("CONS", qel::level::MessageLevel::info);
    out.set_label_object({{"from", "consumer"}});
    out.add(zmq::message_t(std::string("payload")));
    auto parts = out.toparts();
    qel::send_clientish(client, parts);

    zmq::multipart_t in;
    qel::remote_identity_t remid;
    qel::recv_serverish(server, in, remid);
    qel::Message got;
    got.fromparts(in);
    const bool ok = got.form() == "CONS" && got.payload().size() == 1 && remid.size() == 4;
    std::printf("consumer: %s label=%s\n", ok ? "ok" : "MISMATCH", got.label().c_str());

    // An actor that signals ready, then ends on the owner's end message.
    auto waiter = [](zmq::socket_t& pipe, std::string, int) {
        pipe.send(zmq::message_t{}, zmq::send_flags::none);
        zmq::message_t end;
        (void)pipe.recv(end);
    };
    qel::Actor actor(ctx, waiter, "", 0);
    const bool ready = actor.wait_ready();
    actor.stop();
    const bool actor_ok = ready && !actor.error();
    std::printf("consumer: actor %s\n", actor_ok ? "ok" : "did not start");
    return ok && actor_ok ? 0 : 1;
}
