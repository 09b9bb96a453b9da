// qel send / recv: a node that gives or takes a flow of counted messages.
#include "cli.hpp"
#include "progress.hpp"

#include "qel/flow.hpp"
#include "qel/node.hpp"
#include "qel/tens.hpp"

#include <unistd.h>

#include <cstdio>

namespace qel::cli {

namespace {

const char* const send_help =
    "usage: qel send NODE [--port NAME] [--count N] [--size BYTES] [--credit C] [--name NICK]\n\n"
    "Starts a node (default name qel-send) whose CLIENT port connects by discovery to the\n"
    "port NAME (default \"flow\") of the node NODE, and gives it a flow of N (default 1000)\n"
    "tensor messages of BYTES (default 1024) bytes each, asking for credit C (default 10),\n"
    "then ends the flow. Shows progress and the rate.\n";
const char* const recv_help =
    "usage: qel recv [--port NAME] [--credit C] [--name NICK]\n\n"
    "Starts a node (default name qel-recv) with a SERVER port NAME (default \"flow\") and\n"
    "takes one flow from whoever connects, offering credit C (default 10), until the giver\n"
    "ends it. Shows progress and the rate.\n";

int run_send(const Args& args)
{
    const std::string target = args.need(0, "NODE");
    const std::string portname = args.option("--port", "flow");
    const auto count = static_cast<size_t>(args.number("--count", 1000, 0, 1000000000));
    const auto size = static_cast<size_t>(args.number("--size", 1024, 0, 1 << 30));
    const int credit = static_cast<int>(args.number("--credit", 10, 1, 100000));

    Node node(args.option("--name", "qel-send"), 1);
    auto port = node.port(portname, ZMQ_CLIENT);
    port->connect(target, portname);
    node.online();
    Flow flow(port, flow::direction_e::extract, credit, timeout_t{});
    flow.bot();
    std::printf("sending %zu x %zu B to %s/%s, credit %d\n", count, size, target.c_str(),
                portname.c_str(), flow.total_credit());
    Progress progress("sent", count);
    for (size_t i = 0; i < count && !interrupted(); ++i) {
        Message dat(tens::form, level::MessageLevel::info);
        tens::append(dat, zmq::message_t(size), {size}, 1, tens::type_name(typeid(std::uint8_t)));
        if (!flow.put(dat)) break;
        progress.step(size);
    }
    flow.eot();
    progress.finish();
    node.offline();
    return 0;
}

int run_recv(const Args& args)
{
    const std::string portname = args.option("--port", "flow");
    const int credit = static_cast<int>(args.number("--credit", 10, 1, 100000));

    Node node(args.option("--name", "qel-recv"), 2);
    auto port = node.port(portname, ZMQ_SERVER);
    port->bind();
    node.online();
    std::printf("node %s waiting on port %s\n", node.nick().c_str(), portname.c_str());
    std::fflush(stdout);
    Flow flow(port, flow::direction_e::inject, credit, timeout_t{});
    flow.bot();
    Progress progress("received", 0);
    while (!interrupted()) {
        Message dat;
        try {
            if (!flow.get(dat)) break;
        } catch (const flow::end_of_transmission&) {
            flow.eotack();
            break;
        }
        size_t bytes = 0;
        for (const auto& frame : dat.payload()) bytes += frame.size();
        progress.step(bytes);
    }
    progress.finish();
    node.offline();
    return 0;
}

}  // namespace

std::vector<Command> flow_commands()
{
    return {
        {"send", "give a flow of messages to a node found by name", send_help,
         {"--port", "--count", "--size", "--credit", "--name"}, {}, run_send},
        {"recv", "take a flow of messages on a named node", recv_help, {"--port", "--credit", "--name"}, {},
         run_recv},
    };
}

}  // namespace qel::cli
