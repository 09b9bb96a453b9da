// qel broker / echo / request / mmi: the Majordomo service from a shell.
#include "cli.hpp"

#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/util.hpp"

#include <cstdio>

namespace qel::cli {

namespace {

const char* const broker_help =
    "usage: qel broker ENDPOINT [--socket router|server]\n\n"
    "Runs a Majordomo (MDP/0.1) broker bound to ENDPOINT (for example tcp://127.0.0.1:5555)\n"
    "until Ctrl-C. ROUTER (the default) serves DEALER clients and workers, SERVER serves\n"
    "CLIENT ones.\n";
const char* const echo_help =
    "usage: qel echo ENDPOINT [--socket dealer|client] [--service NAME]\n\n"
    "Runs a Majordomo worker that answers every request of the service (default \"echo\")\n"
    "with its own frames, connected to the broker at ENDPOINT, until Ctrl-C.\n";
const char* const request_help =
    "usage: qel request ENDPOINT SERVICE [FRAME...] [--socket dealer|client]\n\n"
    "Sends one request of the given frames to SERVICE through the broker at ENDPOINT and\n"
    "prints the reply frames, one per line. Exits 1 when no reply comes in time.\n";
const char* const mmi_help =
    "usage: qel mmi ENDPOINT SERVICE [--socket dealer|client]\n\n"
    "Asks the broker at ENDPOINT whether SERVICE has workers (\"mmi.service\") and prints\n"
    "its answer: 200 (yes), 404 (no) or 501 (unknown request).\n";

zmq::socket_type socket_kind(const Args& args, bool serving)
{
    const std::string kind = args.option("--socket", serving ? "router" : "dealer");
    if (serving && kind == "router") return zmq::socket_type::router;
    if (serving && kind == "server") return zmq::socket_type::server;
    if (!serving && kind == "dealer") return zmq::socket_type::dealer;
    if (!serving && kind == "client") return zmq::socket_type::client;
    throw usage_error("--socket must be " + std::string(serving ? "router or server" : "dealer or client"));
}

int run_broker(const Args& args)
{
    const std::string endpoint = args.need(0, "ENDPOINT");
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socket_kind(args, true));
    sock.set(zmq::sockopt::linger, 0);
    sock.bind(endpoint);
    std::printf("broker on %s (%s), Ctrl-C to stop\n", endpoint.c_str(),
                sock_type_name(sock_type(sock)).c_str());
    std::fflush(stdout);
    domo::Broker broker(sock);
    broker.start();
    return 0;
}

int run_echo(const Args& args)
{
    const std::string endpoint = args.need(0, "ENDPOINT");
    const std::string service = args.option("--service", "echo");
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socket_kind(args, false));
    domo::Worker worker(sock, endpoint, service);
    std::printf("worker for \"%s\" at %s, Ctrl-C to stop\n", service.c_str(), endpoint.c_str());
    std::fflush(stdout);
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
bool ask(const Args& args, const std::string& service, zmq::multipart_t& body)
{
    const std::string endpoint = args.need(0, "ENDPOINT");
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socket_kind(args, false));
    domo::Client client(sock, endpoint);
    client.send(service, body);
    zmq::multipart_t reply;
    try {
        client.recv(reply);
    } catch (const std::runtime_error& e) {
        if (interrupted()) return false;
        std::fprintf(stderr, "qel: %s\n", e.what());
        return false;
    }
    body = std::move(reply);
    return true;
}

int run_request(const Args& args)
{
    const std::string service = args.need(1, "SERVICE");
    zmq::multipart_t body;
    for (size_t i = 2; i < args.positional().size(); ++i) body.addstr(args.positional()[i]);
    if (!ask(args, service, body)) return 1;
    for (const auto& frame : body) std::printf("%s\n", frame.to_string().c_str());
    return 0;
}

int run_mmi(const Args& args)
{
    zmq::multipart_t body;
    body.addstr(args.need(1, "SERVICE"));
    if (!ask(args, "mmi.service", body)) return 1;
    std::printf("%s\n", body.empty() ? "" : body.back().to_string().c_str());
    return 0;
}

}  // namespace

std::vector<Command> domo_commands()
{
    return {
        {"broker", "run a Majordomo broker", broker_help, {"--socket"}, {}, run_broker},
        {"echo", "run an echo worker", echo_help, {"--socket", "--service"}, {}, run_echo},
        {"request", "send one request, print the reply", request_help, {"--socket"}, {}, run_request},
        {"mmi", "ask the broker whether a service has workers", mmi_help, {"--socket"}, {}, run_mmi},
    };
}

}  // namespace qel::cli
