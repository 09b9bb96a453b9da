// qel send / recv: a node that gives or takes a flow of counted messages.
#include "cli.hpp"
#include "progress.hpp"

#include "qel/flow.hpp"
#include "qel/node.hpp"
#include "qel/tens.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace qel::cli {

namespace {

struct FlowOptions {
    std::string target;  // send: the node to give to
    std::string port = "flow";
    size_t count = 1000;
    size_t size = 1024;
    int credit = 10;
    int pay_batch = 1;  // recv: credit returned before it is paid back
    std::string name;
};

int run_send(const FlowOptions& o)
{
    Node node(o.name, 1);
    auto port = node.port(o.port, ZMQ_CLIENT);
    port->connect(o.target, o.port);
    node.online();
    Flow flow(port, flow::direction_e::extract, o.credit, timeout_t{});
    flow.bot();
    std::printf("sending %zu x %zu B to %s/%s, credit %d\n", o.count, o.size, o.target.c_str(),
                o.port.c_str(), flow.total_credit());
    Progress progress("sent", o.count);
    for (size_t i = 0; i < o.count && !interrupted(); ++i) {
        Message dat(tens::form, level::MessageLevel::info);
        tens::append(dat, zmq::message_t(o.size), {o.size}, 1, tens::type_name(typeid(std::uint8_t)));
        if (!flow.put(dat)) break;
        progress.step(o.size);
    }
    flow.eot();
    progress.finish();
    node.offline();
    return 0;
}

int run_recv(const FlowOptions& o)
{
    Node node(o.name, 2);
    auto port = node.port(o.port, ZMQ_SERVER);
    port->bind();
    node.online();
    std::printf("node %s waiting on port %s\n", node.nick().c_str(), o.port.c_str());
    std::fflush(stdout);
    Flow flow(port, flow::direction_e::inject, o.credit, timeout_t{});
    flow.set_pay_batch(o.pay_batch);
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

// The options both ends have.
void common_options(CLI::App* sub, FlowOptions& o)
{
    sub->add_option("--port", o.port, "the port's name")->capture_default_str();
    sub->add_option("--credit", o.credit, "the credit this end asks for (give) or offers (take)")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    sub->add_option("--name", o.name, "the name this node announces")->capture_default_str();
}

}  // namespace

std::vector<Command> add_flow_commands(CLI::App& qel)
{
    std::vector<Command> commands;
    {
        auto o = std::make_shared<FlowOptions>();
        o->name = "qel-send";
        CLI::App* sub = add_command(qel, "send", "give a flow of messages to a node found by name",
            "Starts a node whose CLIENT port connects by discovery to the port of the node\n"
            "NODE, gives it a flow of COUNT tensor messages of SIZE bytes each, then ends the\n"
            "flow. Shows progress and the rate.");
        sub->add_option("NODE", o->target, "the name of the node to give to")->required();
        common_options(sub, *o);
        sub->add_option("--count", o->count, "how many messages")
            ->capture_default_str()
            ->check(CLI::Range(size_t{0}, size_t{1000000000}));
        sub->add_option("--size", o->size, "the bytes of each message")
            ->capture_default_str()
            ->check(CLI::Range(size_t{0}, size_t{1} << 30));
        commands.push_back({sub, [o] { return run_send(*o); }});
    }
    {
        auto o = std::make_shared<FlowOptions>();
        o->name = "qel-recv";
        CLI::App* sub = add_command(qel, "recv", "take a flow of messages on a named node",
            "Starts a node with a SERVER port and takes one flow from whoever connects, until\n"
            "the giver ends it. Shows progress and the rate.");
        common_options(sub, *o);
        // Only the taking end pays credit back, so only recv has the option.
        sub->add_option("--pay-batch", o->pay_batch,
                        "pay credit back once this much has been returned (above the credit: the "
                        "whole credit); fewer PAY messages, the giver waits longer for credit")
            ->capture_default_str()
            ->check(CLI::Range(1, 100000));
        commands.push_back({sub, [o] { return run_recv(*o); }});
    }
    return commands;
}

}  // namespace qel::cli
