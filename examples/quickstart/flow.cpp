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
#include <stdexcept>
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
            source.online({}, qel::time_unit_t{10000});  // throws when no "sink" within 10 s
            // Every wait of the flow ends within 5 s: a dead taker fails the giver, never hangs it.
            qel::Flow give(out, qel::flow::direction_e::extract, /*credit=*/10, qel::time_unit_t{5000});
            if (!give.bot()) throw std::runtime_error("the taker did not answer the BOT");
            for (int i = 0; i < 100; ++i) {
                qel::Message dat("DATA", qel::level::MessageLevel::info);
                if (!give.put(dat))                 // waits for credit when it runs out
                    throw std::runtime_error("the taker paid no credit for 5 s");
            }
            if (!give.eot()) throw std::runtime_error("the taker did not answer the EOT");
        } else if (role == "take") {  // on a SERVER port, answering it
            qel::Node sink("sink", 2);
            auto in = sink.port("input", ZMQ_SERVER);
            in->bind();
            sink.online();
            qel::Flow take(in, qel::flow::direction_e::inject, 10, qel::time_unit_t{30000});
            if (!take.bot()) throw std::runtime_error("no giver within 30 s");
            int count = 0;
            try {
                qel::Message dat;
                while (take.get(dat)) ++count;      // false only on a time-out
                throw std::runtime_error("the giver fell silent for 30 s after " + std::to_string(count));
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
