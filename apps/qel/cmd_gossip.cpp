// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel gossip: a stand-alone gossip hub for ZRE nodes that broadcasts cannot join.
#include "cli.hpp"

#include "qel/gossip.hpp"
#include "qel/util.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace qel::cli {

namespace {

// Binds a hub, prints the endpoint it got, then serves in short slices and prints one line per
// change of membership until a signal sets the interrupted flag. add_gossip_commands registers the
// command and returns a closure that calls run_gossip with the endpoint the parser stored.
int run_gossip(const std::string& endpoint)
{
    zre::GossipHub hub(endpoint);
    // The hub's own endpoint, not the argument: a port given as * is known only once bound.
    std::printf("hub %s\n", hub.endpoint().c_str());
    // Into a pipe stdout is block-buffered, so without the flush a reader would wait long for this
    // line.
    std::fflush(stdout);
    while (!interrupted()) {
        // The 100 ms slice returns control to the interrupted() test even when no node comes or
        // goes.
        for (const auto& c : hub.serve(std::chrono::milliseconds(100))) {
            if (c.join) {
                std::printf("join %s %s\n", c.key.c_str(), c.value.c_str());
            } else {
                std::printf("leave %s %s\n", c.key.c_str(), c.why.c_str());
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

std::vector<Command> add_gossip_commands(CLI::App& qel)
{
    // Shared, since the parser writes the string after this function has returned and the closure
    // reads it later still.
    auto endpoint = std::make_shared<std::string>();
    CLI::App* sub = add_command(qel, "gossip", "run a gossip hub for nodes that broadcasts cannot reach",
        "Serves as a ZGOSSIP hub on ENDPOINT (e.g. tcp://10.0.0.5:5670; a port of * takes a\n"
        "free one). Nodes started with QEL_GOSSIP_CONNECT naming this hub publish themselves\n"
        "to it instead of beaconing and learn of each other from it. Prints the bound\n"
        "endpoint, then one line per node that joins (join UUID ENDPOINT) or leaves (leave\n"
        "UUID withdrawn|gone|evicted), until Ctrl-C.");
    sub->add_option("ENDPOINT", *endpoint, "where to listen, tcp://HOST:PORT")
        ->required()
        ->check(endpoint_check(endpoint_use_e::bind));
    return {{sub, [endpoint] { return run_gossip(*endpoint); }}};
}

}  // namespace qel::cli
