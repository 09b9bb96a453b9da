// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Quick start 2: two processes, a node each; the source's port connects to the sink's port
// by node and port name.   usage: nodes sink & nodes source
#include "qel/main.hpp"
#include "qel/node.hpp"
#include "qel/port.hpp"
#include "qel/util.hpp"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    qel::init_all();
    const std::string role = argc > 1 ? argv[1] : "";
    try {
        if (role == "sink") {
            qel::Node sink("sink", /*origin=*/2);
            auto in = sink.port("input", ZMQ_SERVER);
            in->bind();                     // tcp://<host>:<first free port from 49152>
            sink.online();                  // binds, then announces "qel.port.input.address" etc.
            qel::Message m;
            if (!in->recv(m, std::chrono::milliseconds(10000))) {  // m.remote_id() names the sender
                if (qel::interrupted()) return 130;
                std::fprintf(stderr, "sink: no message within 10 s\n");
                return 1;
            }
            std::printf("sink: got a %s message\n", m.form().c_str());
        } else if (role == "source") {
            qel::Node source("source", /*origin=*/1);
            auto out = source.port("output", ZMQ_CLIENT);
            out->connect("sink", "input");  // by node nickname and port name
            source.online({}, qel::time_unit_t{10000});  // waits for "sink" (10 s at most), connects
            qel::Message hello("HELO", qel::level::MessageLevel::info);
            out->send(hello);
        } else {
            std::fprintf(stderr, "usage: nodes sink|source\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nodes %s: %s\n", role.c_str(), e.what());
        return qel::interrupted() ? 130 : 1;  // 130: Ctrl-C ended a wait, as a shell reports it
    }
}
