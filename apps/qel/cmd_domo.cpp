// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel broker / echo / request / mmi: the Majordomo service from a shell.
#include "cli.hpp"
#include "connect_watch.hpp"

#include "qel/error.hpp"
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace qel::cli {

namespace {

// The four commands share this type, each with its own instance and reading just the fields it has
// options for. CLI11 writes into the fields while parsing, so an instance must stay in place until
// its command has run.
struct DomoOptions {
    std::string endpoint;
    std::string socket;  // empty: the command's default kind
    std::string service;
    std::vector<std::string> frames;
    std::string query = "mmi.service";
    std::string server_key;  // the broker's, Z85 or a certificate file; empty: plain or none
    domo::BrokerOptions broker;
    int pipe_messages = 0;  // 0: the broker's own mark
};

// qel mmi's status when the broker answered, but not 200.
constexpr int mmi_no_status = 3;

// A count that must be 1 or more; CLI::PositiveNumber's message quotes the range of a double.
const CLI::Validator at_least_one(
    [](std::string& text) {
        // A validator returns an empty string to accept. Here npos means that no character other
        // than a digit was found; text such as "abc" is let through and left to CLI11's conversion
        // to the number type.
        const auto digits = text.find_first_not_of("0123456789");
        // Digits only and none of them above zero: "0", "000" and the empty text are refused, "10"
        // passes because of its 1.
        return digits == std::string::npos && text.find_first_not_of('0') == std::string::npos
                   ? std::string("must be 1 or more")
                   : std::string();
    },
    "1 or more");

// serving only picks the default: with no --socket the broker gets ROUTER and the other commands
// DEALER, while a given --socket wins in either case.
zmq::socket_type socket_kind(const DomoOptions& o, bool serving)
{
    // The two arms differ in type, so the result is a temporary string, a copy even of o.socket;
    // binding it to a const reference keeps it alive until the function returns.
    const std::string& kind = o.socket.empty() ? (serving ? "router" : "dealer") : o.socket;
    if (kind == "router") return zmq::socket_type::router;
    if (kind == "server") return zmq::socket_type::server;
    if (kind == "client") return zmq::socket_type::client;
    return zmq::socket_type::dealer;  // the parser admits nothing else
}

// The broker's key, checked before a socket exists: in secure mode one is needed, and the
// library's own text does not name the option that gives it.
std::string server_key_of(const DomoOptions& o)
{
    if (o.server_key.empty()) {
        if (Security::standard().secure())
            throw std::runtime_error(
                "secure mode (QEL_CURVE_CERT is set): give the broker's public key with --server-key FILE|Z85 "
                "(qel broker prints it at start), or unset QEL_CURVE_CERT and QEL_CURVE_ALLOW for a plain broker");
        return {};
    }
    try {
        return read_server_key(o.server_key);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("--server-key: ") + e.what());
    }
}

// Whether this end speaks CURVE to the broker.
bool secure_end(const DomoOptions& o)
{
    return !o.server_key.empty() || Security::standard().secure();
}

// ZeroMQ's own texts ("Invalid argument", "No such device") do not say which endpoint.
[[noreturn]] void endpoint_failed(const char* what, const std::string& endpoint, const zmq::error_t& e)
{
    // what is the verb that follows "cannot", so "bind" gives "cannot bind ENDPOINT: " and then
    // ZeroMQ's text. The type changes to std::runtime_error as well.
    throw std::runtime_error(std::string("cannot ") + what + " " + endpoint + ": " + e.what());
}

int run_broker(const DomoOptions& o)
{
    zmq::context_t ctx(o.broker.context_io_threads());
    zmq::socket_t sock(ctx, socket_kind(o, true));
    sock.set(zmq::sockopt::linger, 0);
    if (o.pipe_messages > 0) sock.set(zmq::sockopt::sndhwm, o.pipe_messages);
    domo::Broker::prepare_socket(sock);  // before the bind, whose connections it must reach
    // Secure mode (QEL_CURVE_CERT, QEL_CURVE_ALLOW): a CURVE server admitting by key.
    const Security::Guard admission = Security::standard().serve(ctx, sock);
    // After sock, so it ends before sock closes: plain peers refused are logged.
    const Security::RefusalLog refusals = Security::standard().log_refusals(ctx, sock, "broker");
    try {
        sock.bind(o.endpoint);
    } catch (const zmq::error_t& e) {
        endpoint_failed("bind", o.endpoint, e);
    }
    // Not a result: stdout stays for results.
    const Security& security = Security::standard();
    if (security.secure())
        std::fprintf(stderr,
                     "secure mode (CURVE): the broker's public key is %s (clients and workers give it with "
                     "--server-key), admitting the keys in %s\n",
                     security.public_key().c_str(), security.allow().c_str());
    std::fprintf(stderr, "broker on %s (%s), Ctrl-C to stop\n", o.endpoint.c_str(),
                 sock_type_name(sock_type(sock)).c_str());
    domo::Broker broker(sock, o.broker);
    broker.start();
    // What it could not deliver, so that nothing is lost without a word. A diagnostic,
    // not a result: stdout stays empty.
    const domo::BrokerStats& st = broker.stats();
    std::fprintf(stderr, "dropped %llu request(s) (queue full), %llu expired, %llu lost with their "
                 "worker; dropped %llu reply(ies) (client not reading), %llu undeliverable\n",
                 static_cast<unsigned long long>(st.dropped_requests),
                 static_cast<unsigned long long>(st.expired_requests),
                 static_cast<unsigned long long>(st.lost_requests),
                 static_cast<unsigned long long>(st.dropped_replies),
                 static_cast<unsigned long long>(st.undeliverable_replies));
    return 0;
}

int run_echo(const DomoOptions& o)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socket_kind(o, false));
    const std::string kind = sock_type_name(sock_type(sock));
    // A worker waits for a broker without limit; once a heartbeat period has passed without
    // one, it says so (once), and why as far as the connection tells.
    ConnectWatch watch(ctx, sock, std::chrono::milliseconds(HEARTBEAT_INTERVAL),
                       [&o, kind](ConnectWatch::state_e state) {
                           std::fprintf(stderr, "qel echo: no broker at %s has answered yet, still trying: %s\n",
                                        o.endpoint.c_str(),
                                        ConnectWatch::why_silent(state, o.endpoint, "", kind, secure_end(o)).c_str());
                       });
    const std::string server_key = server_key_of(o);
    if (!server_key.empty())
        std::fprintf(stderr, "secure mode (CURVE): the broker's key %s\n", short_key(server_key).c_str());
    std::unique_ptr<domo::Worker> made;
    try {
        made = std::make_unique<domo::Worker>(sock, o.endpoint, o.service, server_key);
    } catch (const zmq::error_t& e) {
        endpoint_failed("connect to", o.endpoint, e);
    }
    domo::Worker& worker = *made;
    std::fprintf(stderr, "worker for \"%s\" at %s, Ctrl-C to stop\n", o.service.c_str(), o.endpoint.c_str());
    zmq::multipart_t reply;
    size_t served = 0;
    while (!interrupted()) {
        zmq::multipart_t request = worker.work(reply);
        if (request.empty()) continue;
        ++served;
        reply = std::move(request);
    }
    std::printf("served %zu request(s)\n", served);
    return 0;
}

// One request, one reply; false when none came.
bool ask(const DomoOptions& o, const std::string& service, zmq::multipart_t& body)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socket_kind(o, false));
    // A request no broker took must not keep the program from ending.
    sock.set(zmq::sockopt::linger, 0);
    ConnectWatch watch(ctx, sock);
    std::unique_ptr<domo::Client> made;
    try {
        made = std::make_unique<domo::Client>(sock, o.endpoint, server_key_of(o));
    } catch (const zmq::error_t& e) {
        endpoint_failed("connect to", o.endpoint, e);
    }
    domo::Client& client = *made;
    zmq::multipart_t reply;
    try {
        client.send(service, body);
        client.recv(reply);
    } catch (const std::runtime_error& e) {
        if (interrupted())
            throw qel::interrupted_error("interrupted while waiting for a reply of service " + service + " from " +
                                     o.endpoint);
        throw std::runtime_error("no reply from service " + service + " at " + o.endpoint + " (" + e.what() +
                                 "): " + watch.why_silent(o.endpoint, service, sock_type_name(sock_type(sock)),
                                                          secure_end(o)));
    }
    body = std::move(reply);
    return true;
}

int run_request(const DomoOptions& o)
{
    zmq::multipart_t body;
    // Each FRAME argument becomes one message part, in the order typed: "a b" makes two parts, a
    // quoted "a b" one.
    for (const auto& frame : o.frames) body.addstr(frame);
    if (!ask(o, o.service, body)) return 1;
    for (const auto& frame : body) std::printf("%s\n", frame.to_string().c_str());
    return 0;
}

int run_mmi(const DomoOptions& o)
{
    zmq::multipart_t body;
    body.addstr(o.service);
    if (!ask(o, o.query, body)) return 1;
    const std::string code = body.empty() ? "" : body.back().to_string();
    std::printf("%s\n", code.c_str());
    // As grep does: 0 yes (200), another status for an answer that is no (404, 501), so
    // a script tells "no worker" from "no broker" (1).
    return code == "200" ? 0 : mmi_no_status;
}

// Adds the subcommand with the options every Majordomo command has.
CLI::App* domo_command(CLI::App& qel, const char* name, const char* summary, const char* help,
                       DomoOptions& o, bool serving)
{
    CLI::App* sub = add_command(qel, name, summary, help);
    sub->add_option("ENDPOINT", o.endpoint, "the broker's endpoint, for example tcp://127.0.0.1:5555")
        ->required()
        ->check(endpoint_check(serving ? endpoint_use_e::bind : endpoint_use_e::connect));
    if (serving)
        sub->add_option("--socket", o.socket, "the broker's socket type (default router)")
            ->check(CLI::IsMember({"router", "server"}));
    else {
        sub->add_option("--socket", o.socket, "this end's socket type (default dealer)")
            ->check(CLI::IsMember({"dealer", "client"}));
        sub->add_option("--server-key", o.server_key,
                        "the broker's CURVE public key: 40 Z85 characters or a certificate file");
    }
    return sub;
}

}  // namespace

std::vector<Command> add_domo_commands(CLI::App& qel)
{
    std::vector<Command> commands;
    {
        auto o = std::make_shared<DomoOptions>();
        CLI::App* sub = domo_command(
            qel, "broker", "run a Majordomo broker",
            "Runs a Majordomo (MDP/0.1) broker bound to ENDPOINT until Ctrl-C. ROUTER (the\n"
            "default) serves DEALER clients and workers, SERVER serves CLIENT ones.",
            *o, true);
        sub->add_option("--max-queued-bytes", o->broker.max_queued_bytes,
                        "bytes all queued requests may hold; a request beyond them is dropped")
            ->capture_default_str()
            ->check(at_least_one);
        sub->add_option("--max-held-reply-bytes", o->broker.max_held_reply_bytes,
                        "bytes of replies held for one client whose pipe is full; a reply "
                        "beyond them is dropped")
            ->capture_default_str()
            ->check(at_least_one);
        sub->add_option("--io-threads", o->broker.io_threads,
                        "ZeroMQ I/O threads: 2 carry large bodies to several workers at once, 1 "
                        "spends less CPU per small request")
            ->capture_default_str()
            ->check(CLI::Range(1, 64));
        sub->add_option("--pipe-messages", o->pipe_messages,
                        "messages one peer's pipe holds before the broker holds its replies "
                        "itself (default 256)")
            ->check(at_least_one);
        commands.push_back({sub, [o] { return run_broker(*o); }});
    }
    {
        auto o = std::make_shared<DomoOptions>();
        o->service = "echo";
        CLI::App* sub = domo_command(
            qel, "echo", "run an echo worker",
            "Runs a Majordomo worker that answers every request of its service with the\n"
            "request's own frames, connected to the broker at ENDPOINT, until Ctrl-C.",
            *o, false);
        sub->add_option("--service", o->service, "the service it serves")->capture_default_str();
        commands.push_back({sub, [o] { return run_echo(*o); }});
    }
    {
        auto o = std::make_shared<DomoOptions>();
        CLI::App* sub = domo_command(
            qel, "request", "send one request, print the reply",
            "Sends one request of the given frames (one at least: a broker drops an empty\n"
            "request) to SERVICE through the broker at ENDPOINT and prints the reply frames,\n"
            "one per line. Exits 1 when no reply comes in time, saying what the connection\n"
            "tells: no broker there, one that refused this end's socket type, or a broker\n"
            "whose service did not answer. Put -- before the frames when one begins with a dash.",
            *o, false);
        sub->add_option("SERVICE", o->service, "the service to ask")->required();
        sub->add_option("FRAME", o->frames, "the request's frames, one or more")->required();
        commands.push_back({sub, [o] { return run_request(*o); }});
    }
    {
        auto o = std::make_shared<DomoOptions>();
        CLI::App* sub = domo_command(
            qel, "mmi", "ask the broker whether a service has workers",
            "Asks the broker at ENDPOINT one of its own \"mmi.\" services about SERVICE and\n"
            "prints the answer. The default, \"mmi.service\", answers 200 when SERVICE has a\n"
            "worker and 404 when not; any other \"mmi.\" name answers 501 (not implemented).\n"
            "Exits 0 on 200, 3 on any other answer (404, 501), 1 when no answer came.",
            *o, false);
        sub->add_option("SERVICE", o->service, "the service asked about")->required();
        sub->add_option("--query", o->query, "the \"mmi.\" service to ask")
            ->capture_default_str()
            ->check([](const std::string& v) {
                return v.compare(0, 4, "mmi.") == 0 ? std::string() : "must begin with \"mmi.\"";
            });
        commands.push_back({sub, [o] { return run_mmi(*o); }});
    }
    return commands;
}

}  // namespace qel::cli
