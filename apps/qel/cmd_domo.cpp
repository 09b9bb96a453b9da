// qel broker / echo / request / mmi: the Majordomo service from a shell.
#include "cli.hpp"

#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/util.hpp"

#include <cstdio>
#include <memory>

namespace qel::cli {

namespace {

struct DomoOptions {
    std::string endpoint;
    std::string socket;  // empty: the command's default kind
    std::string service;
    std::vector<std::string> frames;
    std::string query = "mmi.service";
    domo::BrokerOptions broker;
    int pipe_messages = 0;  // 0: the broker's own mark
};

zmq::socket_type socket_kind(const DomoOptions& o, bool serving)
{
    const std::string& kind = o.socket.empty() ? (serving ? "router" : "dealer") : o.socket;
    if (kind == "router") return zmq::socket_type::router;
    if (kind == "server") return zmq::socket_type::server;
    if (kind == "client") return zmq::socket_type::client;
    return zmq::socket_type::dealer;  // the parser admits nothing else
}

int run_broker(const DomoOptions& o)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socket_kind(o, true));
    sock.set(zmq::sockopt::linger, 0);
    if (o.pipe_messages > 0) sock.set(zmq::sockopt::sndhwm, o.pipe_messages);
    domo::Broker::prepare_socket(sock);  // before the bind, whose connections it must reach
    sock.bind(o.endpoint);
    std::printf("broker on %s (%s), Ctrl-C to stop\n", o.endpoint.c_str(),
                sock_type_name(sock_type(sock)).c_str());
    std::fflush(stdout);
    domo::Broker broker(sock, o.broker);
    broker.start();
    // What it could not deliver, so that nothing is lost without a word.
    const domo::BrokerStats& st = broker.stats();
    std::printf("dropped %llu request(s) (queue full), %llu expired, %llu lost with their "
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
    domo::Worker worker(sock, o.endpoint, o.service);
    std::printf("worker for \"%s\" at %s, Ctrl-C to stop\n", o.service.c_str(), o.endpoint.c_str());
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
bool ask(const DomoOptions& o, const std::string& service, zmq::multipart_t& body)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socket_kind(o, false));
    // A request no broker took must not keep the program from ending.
    sock.set(zmq::sockopt::linger, 0);
    domo::Client client(sock, o.endpoint);
    client.send(service, body);
    zmq::multipart_t reply;
    try {
        client.recv(reply);
    } catch (const std::runtime_error& e) {
        if (interrupted()) throw;
        throw std::runtime_error("no reply from service " + service + " at " + o.endpoint + " (" +
                                 e.what() + "; is a broker running there?)");
    }
    body = std::move(reply);
    return true;
}

int run_request(const DomoOptions& o)
{
    zmq::multipart_t body;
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
    std::printf("%s\n", body.empty() ? "" : body.back().to_string().c_str());
    return 0;
}

// Adds the subcommand with the options every Majordomo command has.
CLI::App* domo_command(CLI::App& qel, const char* name, const char* summary, const char* help,
                       DomoOptions& o, bool serving)
{
    CLI::App* sub = add_command(qel, name, summary, help);
    sub->add_option("ENDPOINT", o.endpoint, "the broker's endpoint, for example tcp://127.0.0.1:5555")
        ->required();
    if (serving)
        sub->add_option("--socket", o.socket, "the broker's socket type (default router)")
            ->check(CLI::IsMember({"router", "server"}));
    else
        sub->add_option("--socket", o.socket, "this end's socket type (default dealer)")
            ->check(CLI::IsMember({"dealer", "client"}));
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
            ->check(CLI::PositiveNumber);
        sub->add_option("--max-held-reply-bytes", o->broker.max_held_reply_bytes,
                        "bytes of replies held for one client whose pipe is full; a reply "
                        "beyond them is dropped")
            ->capture_default_str()
            ->check(CLI::PositiveNumber);
        sub->add_option("--pipe-messages", o->pipe_messages,
                        "messages one peer's pipe holds before the broker holds its replies "
                        "itself (default 256)")
            ->check(CLI::PositiveNumber);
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
            "Sends one request of the given frames to SERVICE through the broker at ENDPOINT\n"
            "and prints the reply frames, one per line. Exits 1 when no reply comes in time.\n"
            "Put -- before the frames when one begins with a dash.",
            *o, false);
        sub->add_option("SERVICE", o->service, "the service to ask")->required();
        sub->add_option("FRAME", o->frames, "the request's frames");
        commands.push_back({sub, [o] { return run_request(*o); }});
    }
    {
        auto o = std::make_shared<DomoOptions>();
        CLI::App* sub = domo_command(
            qel, "mmi", "ask the broker whether a service has workers",
            "Asks the broker at ENDPOINT one of its own \"mmi.\" services about SERVICE and\n"
            "prints the answer. The default, \"mmi.service\", answers 200 when SERVICE has a\n"
            "worker and 404 when not; any other \"mmi.\" name answers 501 (not implemented).",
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
