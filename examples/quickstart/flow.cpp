// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Quick start 3: a flow with credit between the two nodes of quick start 2.
// usage: flow take & flow give
#include "qel/flow.hpp"
#include "qel/main.hpp"
#include "qel/node.hpp"
#include "qel/port.hpp"
#include "qel/util.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    qel::init_all();
    const std::string role = argc > 1 ? argv[1] : "";
    try {
        if (role == "give") {  // on a CLIENT port, opening the handshake
            qel::Node source("source", 1);
            auto out = source.port("output", ZMQ_CLIENT);
            out->connect("sink", "input");
            source.online();
            qel::Flow give(out, qel::flow::direction_e::extract, /*credit=*/10, qel::timeout_t{});
            give.bot();                             // handshake: direction and credit settled
            for (int i = 0; i < 100; ++i) {
                qel::Message dat("DATA", qel::level::MessageLevel::info);
                give.put(dat);                      // waits for credit when it runs out
            }
            give.eot();                             // end of transmission, acknowledged by the taker
        } else if (role == "take") {  // on a SERVER port, answering it
            qel::Node sink("sink", 2);
            auto in = sink.port("input", ZMQ_SERVER);
            in->bind();
            sink.online();
            qel::Flow take(in, qel::flow::direction_e::inject, 10, qel::timeout_t{});
            take.bot();
            int count = 0;
            try {
                qel::Message dat;
                while (take.get(dat)) ++count;      // false only on a time-out
            } catch (const qel::flow::end_of_transmission&) {
                take.eotack();
            }
            std::printf("take: %d messages\n", count);
        } else {
            std::fprintf(stderr, "usage: flow give|take\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flow %s: %s\n", role.c_str(), e.what());
        return qel::interrupted() ? 130 : 1;  // 130: Ctrl-C ended a wait, as a shell reports it
    }
}
