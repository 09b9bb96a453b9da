// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel send / recv: a node that gives or takes a flow of counted messages.
#include "cli.hpp"
#include "gossip_env.hpp"
#include "progress.hpp"
#include "stats.hpp"

#include "qel/flow.hpp"
#include "qel/node.hpp"
#include "qel/security.hpp"
#include "qel/tens.hpp"

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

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
    std::string bind;  // recv: the endpoint to bind; empty: the first free port from 49152
    // How long a peer may stay silent (no credit, no DAT, no answer) before the
    // transfer counts as failed; also the limit on finding the node and opening the flow.
    int timeout_ms = 5000;
    // Seconds between rate lines on stderr; 0: none.
    double stats_s = 0;
};

// The label key of an EOT that ends a flow cut short by SIGINT or SIGTERM.
const char* const interrupted_key = "interrupted";

// A failure of the job, with the one line that says what failed.
struct job_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what) { throw job_failure(what); }

// How long an interrupted end waits for the answer to its EOT.
constexpr int interrupted_linger_ms = 1000;

// Who cut a flow short.
enum class cut_e {
    // This end was asked to stop: it says so in an EOT and looks for the answer.
    here,
    // The peer ended the flow early (its EOT has been taken in): it is answered.
    by_peer,
};

// Ends a flow that did not run to its end, politely and without waiting long: nothing here
// is the job's result, so a failure is only logged.
//
// here: an EOT whose label says "interrupted", then a short look for the peer's answering
// EOT, taking in what the peer still had in flight. Closing a connection with unread input
// makes TCP reset it, which can cost the peer our EOT; reading until the answer (or for at
// most a second) avoids that. The waits do not sleep on the socket: the process is asked to
// stop, so every wait would end at once.
// by_peer: the answer to the peer's EOT is a courtesy, the peer may already be gone.
void end_interrupted(Flow& flow, cut_e who)
{
    if (who == cut_e::by_peer) {
        try {
            flow.eotack();
        } catch (const std::exception& e) {
            spdlog::debug("[qel] no answer to the peer's early EOT: {}", e.what());
        }
        return;
    }
    Message eot("FLOW", level::MessageLevel::undefined);
    eot.set_label_object(json{{interrupted_key, true}});
    try {
        flow.eotack(eot);
    } catch (const std::exception& e) {
        spdlog::warn("[qel] the EOT saying the flow was interrupted was not sent: {}", e.what());
        return;
    }
    try {
        flow.set_timeout(time_unit_t{0});
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(interrupted_linger_ms);
        while (std::chrono::steady_clock::now() < until) {
            Message m;
            if (!flow.recv(m)) {
                sleep_ms(std::chrono::milliseconds(2));
                continue;
            }
            const auto label = m.label_object();
            if (label.is_object() && label.value("flow", "") == "EOT") return;
        }
    } catch (const std::exception& e) {
        spdlog::debug("[qel] no answer to the interrupted EOT: {}", e.what());
    }
}

// What may explain a node that was not found, each piece after "; ": the hubs that did
// not answer, handshakes this process refused (secure mode), the nodes it did see.
std::string why_not_found(const Node& node)
{
    std::string why;
    const std::string hubs = unanswered_gossip_hubs();
    if (!hubs.empty()) why += ": " + hubs;
    const refusals_t refused = refused_handshakes();
    if (refused.keys > 0)
        why += "; this process refused " + std::to_string(refused.keys) +
               " handshake(s) of keys not in its allow list " + node.security().allow() +
               " (QEL_CURVE_ALLOW): put the peer's public file there, and this host's in the peer's";
    if (refused.no_curve > 0)
        why += "; this process refused " + std::to_string(refused.no_curve) +
               " connection(s) without CURVE: the peer runs in plain mode (no QEL_CURVE_CERT)";
    std::string seen;
    for (const auto& name : node.peer_names()) seen += (seen.empty() ? "" : ", ") + name;
    if (!seen.empty()) why += "; the nodes seen: " + seen;
    return why;
}

// Secure mode said once at start, on stderr: which key this node shows, whom it admits.
void say_security(const Node& node)
{
    const Security& security = node.security();
    if (!security.secure()) return;
    std::fprintf(stderr, "secure mode (CURVE): node %s with key %s, admitting the keys in %s\n", node.nick().c_str(),
                 short_key(security.public_key()).c_str(), security.allow().c_str());
}

int run_send(const FlowOptions& o)
{
    const timeout_t timeout{time_unit_t{o.timeout_ms}};
    const std::string where = "node " + o.target + " port " + o.port;
    gossip_hubs();  // a malformed QEL_GOSSIP_CONNECT fails here, named
    Node node(o.name, 1);
    say_security(node);
    auto port = node.port(o.port, ZMQ_CLIENT);
    port->connect(o.target, o.port);
    try {
        node.online({}, timeout);
    } catch (const std::runtime_error& e) {
        if (interrupted()) throw;
        fail(std::string(e.what()) + why_not_found(node));
    }
    Flow flow(port, flow::direction_e::extract, o.credit, timeout);
    if (!flow.bot()) fail(where + " did not answer the BOT within " + std::to_string(o.timeout_ms) + " ms");
    std::fprintf(stderr, "sending %zu x %zu B to %s/%s, credit %d\n", o.count, o.size, o.target.c_str(),
                 o.port.c_str(), flow.total_credit());
    const StatsLine stats(o.stats_s, node.nick(), o.port, true);
    Progress progress("sent", o.count);
    const auto sent_text = [&] {
        return std::to_string(progress.count()) + " of " + std::to_string(o.count) + " messages";
    };
    try {
        while (progress.count() < o.count && !interrupted()) {
            Message dat(tens::form, level::MessageLevel::info);
            tens::append(dat, zmq::message_t(o.size), {o.size}, 1, tens::type_name(typeid(std::uint8_t)));
            if (!flow.put(dat)) {
                progress.abandon();
                fail(where + " paid no credit for " + std::to_string(o.timeout_ms) + " ms after " +
                     sent_text());
            }
            progress.step(o.size);
        }
        if (!interrupted()) {
            if (!flow.eot()) {
                progress.abandon();
                fail(where + " did not answer the EOT within " + std::to_string(o.timeout_ms) + " ms");
            }
            progress.finish();
            node.offline();
            return 0;
        }
    } catch (const flow::end_of_transmission&) {
        end_interrupted(flow, cut_e::by_peer);
        progress.abandon();
        fail(where + " ended the flow after " + sent_text());
    } catch (const job_failure&) {
        throw;
    } catch (const std::exception& e) {
        // A wait (or a socket call) that saw the interruption; anything else is the job's
        // failure, said with how far it got.
        if (!interrupted()) {
            progress.abandon();
            fail("the flow to " + where + " failed after " + sent_text() + ": " + e.what());
        }
    }
    end_interrupted(flow, cut_e::here);
    progress.abandon();
    std::fprintf(stderr, "qel send: interrupted after %s\n", sent_text().c_str());
    return 130;
}

int run_recv(const FlowOptions& o)
{
    gossip_hubs();  // a malformed QEL_GOSSIP_CONNECT fails here, named
    Node node(o.name, 2);
    say_security(node);
    auto port = node.port(o.port, ZMQ_SERVER);
    if (o.bind.empty())
        port->bind();
    else
        port->bind(o.bind);
    node.online();
    std::fprintf(stderr, "node %s waiting on port %s\n", node.nick().c_str(), o.port.c_str());
    // Waiting for a giver to show up has no limit (Ctrl-C ends it); once the flow is
    // open, a giver silent for longer than the time-out has failed.
    Flow flow(port, flow::direction_e::inject, o.credit, timeout_t{});
    flow.set_pay_batch(o.pay_batch);
    flow.bot();
    flow.set_timeout(time_unit_t{o.timeout_ms});
    const StatsLine stats(o.stats_s, node.nick(), o.port, false);
    Progress progress("received", 0);
    const auto got_text = [&] { return std::to_string(progress.count()) + " messages"; };
    try {
        while (!interrupted()) {
            Message dat;
            try {
                if (!flow.get(dat)) {
                    progress.abandon();
                    fail("the giver on port " + o.port + " fell silent for " +
                         std::to_string(o.timeout_ms) + " ms after " + got_text());
                }
            } catch (const flow::end_of_transmission&) {
                const auto label = dat.label_object();
                if (label.is_object() && label.value(interrupted_key, false)) {
                    progress.abandon();
                    end_interrupted(flow, cut_e::by_peer);
                    fail("the giver on port " + o.port + " was interrupted after " + got_text());
                }
                // The giver counts the transfer done only on this answer: one that could
                // not leave is a failure here too.
                if (!flow.eotack()) {
                    progress.abandon();
                    fail("could not answer the giver's EOT on port " + o.port + " within " +
                         std::to_string(o.timeout_ms) + " ms after " + got_text());
                }
                progress.finish();
                node.offline();
                return 0;
            }
            size_t bytes = 0;
            for (const auto& frame : dat.payload()) bytes += frame.size();
            progress.step(bytes);
        }
    } catch (const job_failure&) {
        throw;
    } catch (const std::exception& e) {
        // A peer that vanished is heard of at once on a SERVER port, as soon as what it
        // sent before has been taken.
        if (!interrupted()) {
            progress.abandon();
            fail("the flow on port " + o.port + " failed after " + got_text() + ": " + e.what());
        }
    }
    end_interrupted(flow, cut_e::here);
    progress.abandon();
    std::fprintf(stderr, "qel recv: interrupted after %s\n", got_text().c_str());
    return 130;
}

// The options both ends have.
void common_options(CLI::App* sub, FlowOptions& o)
{
    sub->add_option("--port", o.port, "the port's name")->capture_default_str();
    sub->add_option("--credit", o.credit, "the credit this end asks for (give) or offers (take)")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    sub->add_option("--name", o.name, "the name this node announces")->capture_default_str();
    sub->add_option("--timeout", o.timeout_ms,
                    "milliseconds the peer may stay silent before the transfer fails")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    sub->add_option("--stats", o.stats_s,
                    "print a rate line to stderr every SECONDS (messages/s, MB/s, credit stalls); "
                    "0: none")
        ->check(CLI::Range(0.0, 86400.0));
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
            "flow. Progress goes to stderr, the closing count and rate to stdout. Exits 0 once\n"
            "the taker answered the closing EOT; 1 when NODE or its port cannot be reached or\n"
            "the taker ends the flow early or pays no credit for TIMEOUT ms; 130 after Ctrl-C\n"
            "(SIGINT) or SIGTERM, having sent an EOT labelled {\"interrupted\":true}.");
        sub->add_option("NODE", o->target, "the name of the node to give to")->required();
        common_options(sub, *o);
        sub->add_option("--count", o->count, "how many messages (1k is 1000, 1M a million)")
            ->capture_default_str()
            ->transform(count_with_suffix())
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
            "the giver ends it. Progress goes to stderr, the closing count and rate to stdout.\n"
            "Waits for a giver without limit; exits 0 once the giver's closing EOT came, 1 when\n"
            "the giver was interrupted or fell silent for TIMEOUT ms, 130 after Ctrl-C (SIGINT)\n"
            "or SIGTERM, having sent an EOT labelled {\"interrupted\":true}.");
        common_options(sub, *o);
        // Only the taking end pays credit back, so only recv has the option.
        sub->add_option("--pay-batch", o->pay_batch,
                        "pay credit back once this much has been returned (above the credit: the "
                        "whole credit); fewer PAY messages, the giver waits longer for credit")
            ->capture_default_str()
            ->check(CLI::Range(1, 100000));
        sub->add_option("--bind", o->bind,
                        "bind this endpoint (a fixed port for a firewall, e.g. tcp://10.0.0.5:6200) instead "
                        "of the first free port from 49152")
            ->check(endpoint_check(endpoint_use_e::bind));
        commands.push_back({sub, [o] { return run_recv(*o); }});
    }
    return commands;
}

}  // namespace qel::cli
