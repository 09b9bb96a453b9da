// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The failure paths of ports and flows, one table: each case builds the smallest fixture
// that shows one fault (a slow taker, a dead address, a peer that stops reading or dies,
// hostile input) and says what the library must do instead of losing, hanging or crashing.
// A case returns "" on success or what went wrong. Cases that need the process-wide
// interruption flag, or a peer to kill, run in a forked child.
#include "qel/flow.hpp"
#include "qel/node.hpp"
#include "qel/port.hpp"

#include "qel_test/free_endpoint.hpp"
#include "qel_test/log_capture.hpp"
#include "qel_test/memory.hpp"
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <csignal>
#include <future>
#include <thread>

// Discovery runs in one case: the program moves into a namespace of its own at start-up.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace qel;
using namespace std::chrono_literals;
using flow::direction_e;
using qel_test::in_private_netns;
using qel_test::LogCapture;

namespace {

using clock_type = std::chrono::steady_clock;

std::string bound(Port& port)
{
    port.bind("tcp://127.0.0.1:*");
    return port.do_binds().at("qel.port." + port.name() + ".address");
}

portptr_t server_port(const std::string& name, int stype, std::string& endpoint)
{
    auto p = std::make_shared<Port>(name, stype);
    endpoint = bound(*p);
    p->online();
    return p;
}

portptr_t client_port(const std::string& name, int stype, const std::vector<std::string>& endpoints)
{
    auto p = std::make_shared<Port>(name, stype);
    for (const auto& ep : endpoints) p->connect(ep);
    p->online();
    return p;
}

// A TCP endpoint on loopback where nothing listens.
std::string dead_endpoint()
{
    return qel_test::free_tcp_endpoint();
}

Message dat(std::size_t size)
{
    Message m("DATA", level::MessageLevel::info);
    m.add(zmq::message_t(size));
    return m;
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}


// Runs fn in a forked child (fresh interruption flag, fresh contexts).
std::string in_child(const std::function<std::string()>& fn)
{
    return in_private_netns(fn);
}

// ---- the cases ----

// A giver on ROUTER whose taker is slower: credit 5000 lets far more DAT be in flight
// than the queues hold, so without mandatory routing the ROUTER drops the overflow while
// put() reports success.
std::string slow_taker_on_router()
{
    constexpr int credit = 5000;
    constexpr int count = 20000;
    constexpr std::size_t size = 4096;  // enough to fill the TCP buffers too
    std::string ep;
    auto giver_port = server_port("give", ZMQ_ROUTER, ep);
    auto taker_port = client_port("take", ZMQ_DEALER, {ep});
    auto taker = std::async(std::launch::async, [&]() -> std::string {
        Flow flow(taker_port, direction_e::inject, credit, 10000ms);
        if (!flow.bot()) return "taker: no BOT answer";
        std::this_thread::sleep_for(300ms);  // let the giver fill every queue
        int got = 0;
        try {
            while (true) {
                Message m;
                if (!flow.get(m)) return "taker: time-out after " + std::to_string(got);
                if (m.seqno() != static_cast<seqno_t>(got + 1))
                    return "taker: DAT " + std::to_string(got) + " has seqno " + std::to_string(m.seqno());
                ++got;
                if (got % 1000 == 0) std::this_thread::sleep_for(5ms);
            }
        }
        catch (const flow::end_of_transmission&) {
            flow.eotack();
        }
        return got == count ? "" : "taker got " + std::to_string(got) + " of " + std::to_string(count);
    });
    Flow flow(giver_port, direction_e::extract, credit, 10000ms);
    if (!flow.bot()) return "giver: no BOT";
    std::string err;
    try {
        for (int i = 0; err.empty() && i < count; ++i) {
            auto m = dat(size);
            if (!flow.put(m)) err = "giver: put timed out at " + std::to_string(i);
        }
        if (err.empty() && !flow.eot()) err = "giver: no answering EOT";
    }
    catch (const std::exception& e) {
        err = std::string("giver: ") + e.what();
    }
    const auto taken = taker.get();
    return err.empty() ? taken : err + "; " + taken;
}

// Two addresses, one where nothing listens: a client-like port sends only over the
// completed connection, so nothing is stranded on the dead one.
std::string dead_address_among_several()
{
    std::string ep;
    auto server = server_port("srv", ZMQ_SERVER, ep);
    for (const int kind : {ZMQ_CLIENT, ZMQ_DEALER}) {
        auto client = client_port("cli", kind, {dead_endpoint(), ep});
        Port* srv = server.get();
        std::unique_ptr<Port> router_side;
        std::string rep;
        if (kind == ZMQ_DEALER) {
            router_side = std::make_unique<Port>("rtr", ZMQ_ROUTER);
            rep = bound(*router_side);
            router_side->online();
            client = client_port("cli", kind, {dead_endpoint(), rep});
            srv = router_side.get();
        }
        constexpr int count = 100;
        for (int i = 0; i < count; ++i) {
            Message m("SEND");
            if (!client->send(m, 5000ms)) return "send timed out";
        }
        for (int i = 0; i < count; ++i) {
            Message m;
            if (!srv->recv(m, 2000ms)) {
                return sock_type_name(kind) + ": only " + std::to_string(i) + " of " +
                       std::to_string(count) + " arrived";
            }
        }
    }
    return {};
}

// A node whose advertised address is dead: the BOT fails within the flow's time-out
// with an error naming the node and port.
std::string node_reachable_at_no_address()
{
    if (!qel_test::netns_ready()) return {};  // discovery must not reach a real network
    Node target("fault-target", 1, "127.0.0.1");
    target.port("flow", ZMQ_SERVER)->bind();
    // An extra header wins over the port's own: advertise an address where nothing listens.
    const auto dead = dead_endpoint();
    target.online({{"qel.port.flow.address", dead}});
    Node giver("fault-giver", 2, "127.0.0.1");
    auto port = giver.port("flow", ZMQ_CLIENT);
    port->connect("fault-target", "flow");
    giver.online({}, 10000ms);
    Flow flow(port, direction_e::extract, 10, 300ms);
    const auto start = clock_type::now();
    try {
        flow.bot();
        return "BOT to a dead address did not fail";
    }
    catch (const flow::timeout_error& e) {
        const std::string what = e.what();
        if (what.find("node fault-target port flow") == std::string::npos ||
            what.find(dead) == std::string::npos)
            return "error does not name node, port and address: " + what;
    }
    if (seconds_since(start) > 3) return "BOT took far longer than its time-out";
    return {};
}

// A client-like port with a message its peer never takes: the destructor ends within the
// port's linger.
std::string destructor_with_unsent_message()
{
    for (const int kind : {ZMQ_CLIENT, ZMQ_DEALER}) {
        zmq::context_t ctx;
        zmq::socket_t sink(ctx, kind == ZMQ_CLIENT ? ZMQ_SERVER : ZMQ_ROUTER);
        sink.set(zmq::sockopt::linger, 0);
        sink.set(zmq::sockopt::rcvhwm, 1);
        sink.bind("tcp://127.0.0.1:*");
        const auto ep = sink.get(zmq::sockopt::last_endpoint);
        auto port = std::make_unique<Port>("full", kind);
        port->connect(ep);
        port->online();
        // Fill every queue between us and the sink, which never reads.
        int sent = 0;
        while (true) {
            auto m = dat(65536);
            if (!port->send(m, sent == 0 ? timeout_t{5000ms} : timeout_t{200ms})) break;
            if (++sent > 100000) return "the queue never filled";
        }
        auto done = std::async(std::launch::async, [p = std::move(port)]() mutable { p.reset(); });
        if (done.wait_for(10s) != std::future_status::ready)
            return sock_type_name(kind) + " port hangs in its destructor";
    }
    return {};
}

// A blocking send with no peer, then SIGINT: the send ends promptly with an error naming
// the port and what it was sending to.
std::string send_with_no_peer_then_sigint()
{
    return in_child([]() -> std::string {
        catch_signals();
        const auto dead = dead_endpoint();
        auto port = client_port("lonely", ZMQ_CLIENT, {dead});
        std::thread killer([] {
            std::this_thread::sleep_for(300ms);
            kill(getpid(), SIGINT);
        });
        std::string what;
        const auto start = clock_type::now();
        try {
            Message m("WAIT");
            port->send(m);
            what = "<returned>";
        }
        catch (const std::runtime_error& e) {
            what = e.what();
        }
        killer.join();
        if (what.find("interrupted") == std::string::npos || what.find("lonely") == std::string::npos ||
            what.find(dead) == std::string::npos)
            return "send did not end with an interruption naming port and endpoint: " + what;
        if (seconds_since(start) > 3) return "send took too long to see the interruption";
        // A receive with no limit ends the same way.
        try {
            Message m;
            port->recv(m);
            return "recv returned after interruption";
        }
        catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("interrupted") == std::string::npos)
                return std::string("recv: ") + e.what();
        }
        return {};
    });
}

// A receive that waits (no limit, nothing arrives) ends on SIGINT within a slice or so, on
// every routed kind: the wait blocks on the socket in slices, it does not poll. A receive
// with a time-out returns false once the time-out has passed.
std::string recv_waiting_then_sigint()
{
    for (int kind : {ZMQ_SERVER, ZMQ_ROUTER, ZMQ_CLIENT, ZMQ_DEALER}) {
        const std::string err = in_child([kind]() -> std::string {
            catch_signals();
            auto port = std::make_shared<Port>("idle", kind);
            port->bind(Port::address_t("tcp://127.0.0.1:*"));
            port->do_binds();
            Message m;
            const auto start = clock_type::now();
            if (port->recv(m, 150ms)) return "a message out of nowhere";
            const double waited = seconds_since(start);
            if (waited < 0.14 || waited > 2) return "a 150 ms time-out took " + std::to_string(waited) + " s";
            std::thread killer([] {
                std::this_thread::sleep_for(200ms);
                kill(getpid(), SIGINT);
            });
            std::string what = "<returned>";
            const auto wait_start = clock_type::now();
            try {
                port->recv(m);
            }
            catch (const std::runtime_error& e) {
                what = e.what();
            }
            killer.join();
            if (what != "interrupted while waiting for a message on port idle") return "recv: " + what;
            if (seconds_since(wait_start) > 2) return "recv took too long to see the interruption";
            return {};
        });
        if (!err.empty()) return sock_type_name(kind) + ": " + err;
    }
    return {};
}

// One SERVER/CLIENT frame of 16 MiB zero bytes would decode into 16 Mi empty parts. It is
// dropped with a warning, memory stays near the frame's size, and the next message arrives.
std::string zero_frame_16mib()
{
    return in_child([]() -> std::string {
        // The child starts with its parent's peak; count from here.
        const long base = qel_test::reset_peak_rss_kb();
        LogCapture cap;
        std::string ep;
        auto server = server_port("srv", ZMQ_SERVER, ep);
        zmq::context_t ctx;
        zmq::socket_t raw(ctx, zmq::socket_type::client);
        raw.set(zmq::sockopt::linger, 0);
        raw.connect(ep);
        raw.send(zmq::message_t(std::size_t{16} << 20), zmq::send_flags::none);
        Message good("GOOD");
        good.set_coord(1, 1);
        auto parts = good.toparts();
        send_client(raw, parts);
        Message got;
        if (!server->recv(got, 10000ms)) return "the valid message did not arrive";
        if (got.form() != "GOOD") return "got " + got.form();
        if (!cap.contains("[port srv] dropped a message: too many parts in one frame"))
            return "no warning for the dropped frame";
        // Also Message::decode, the other single-frame decoder.
        try {
            Message m;
            m.decode(zmq::message_t(std::size_t{16} << 20));
            return "decode took 16 Mi parts";
        }
        catch (const std::out_of_range&) {
        }
        // The frame is 16 MiB; decoding it part by part cost over 1 GiB.
        const long grown = qel_test::peak_rss_kb() - base;
        if (grown > 300 * 1024) return "peak memory grew by " + std::to_string(grown) + " kB";
        return {};
    });
}

// Server and client flow ends, on either family.
struct FlowEnds {
    portptr_t server;
    portptr_t client;
    std::string endpoint;
};

FlowEnds flow_ends(int server_kind, int client_kind)
{
    FlowEnds e;
    e.server = server_port("srv", server_kind, e.endpoint);
    e.client = client_port("cli", client_kind, {e.endpoint});
    return e;
}

// After the BOT, another client's BOT on the same server port is refused and logged; the
// flow goes on undisturbed.
std::string strangers_bot()
{
    for (const auto& [skind, ckind] : {std::pair{ZMQ_SERVER, ZMQ_CLIENT}, std::pair{ZMQ_ROUTER, ZMQ_DEALER}}) {
        LogCapture cap;
        auto ends = flow_ends(skind, ckind);
        Flow taker(ends.server, direction_e::inject, 5, 3000ms);
        Flow giver(ends.client, direction_e::extract, 5, 3000ms);
        auto opened = std::async(std::launch::async, [&] { return giver.bot(); });
        if (!taker.bot() || !opened.get()) return "no BOT exchange";

        auto stranger = client_port("stranger", ckind, {ends.endpoint});
        Flow intruder(stranger, direction_e::extract, 5, 300ms);
        // Its BOT goes out; no answer comes.
        if (intruder.bot()) return "the stranger's BOT was answered";

        constexpr int count = 10;
        auto gave = std::async(std::launch::async, [&]() -> std::string {
            for (int i = 0; i < count; ++i) {
                auto m = dat(10);
                if (!giver.put(m)) return "put timed out";
            }
            return giver.eot() ? "" : "no answering EOT";
        });
        int got = 0;
        try {
            while (true) {
                Message m;
                if (!taker.get(m)) return "taker timed out after " + std::to_string(got);
                ++got;
            }
        }
        catch (const flow::end_of_transmission&) {
            taker.eotack();
        }
        if (const auto err = gave.get(); !err.empty()) return err;
        if (got != count) return "taker got " + std::to_string(got);
        if (!cap.contains("[flow srv] refused a message from")) return "the stranger was not logged";
    }
    return {};
}

// What libzmq's SERVER does when a peer's queue is full and when the routing id is
// unknown (found by this case: EAGAIN and EHOSTUNREACH, never a silent drop), and that a
// server-like Port gives the same guarantee on SERVER and on ROUTER: a full queue makes
// send wait (false at its time-out, the message kept for a retry), an unknown or vanished
// identity is an error naming the port.
std::string full_queue_and_unknown_peer()
{
    {
        zmq::context_t ctx;
        zmq::socket_t srv(ctx, zmq::socket_type::server);
        zmq::socket_t cli(ctx, zmq::socket_type::client);
        srv.set(zmq::sockopt::linger, 0);
        cli.set(zmq::sockopt::linger, 0);
        srv.set(zmq::sockopt::sndhwm, 4);
        cli.set(zmq::sockopt::rcvhwm, 4);
        srv.bind("inproc://full");
        cli.connect("inproc://full");
        cli.send(zmq::str_buffer("hi"), zmq::send_flags::none);
        zmq::message_t hello;
        (void)srv.recv(hello);
        const auto rid = hello.routing_id();
        int queued = 0;
        while (true) {
            zmq::message_t m(16);
            m.set_routing_id(rid);
            if (!srv.send(m, zmq::send_flags::dontwait)) break;  // EAGAIN
            if (++queued > 1000) return "raw SERVER never reported a full queue";
        }
        zmq::message_t m(16);
        m.set_routing_id(rid + 1000);
        try {
            (void)srv.send(m, zmq::send_flags::dontwait);
            return "raw SERVER took a message for an unknown routing id";
        }
        catch (const zmq::error_t& e) {
            if (e.num() != EHOSTUNREACH) return std::string("raw SERVER: ") + e.what();
        }
    }
    for (const auto& [skind, ckind] : {std::pair{ZMQ_SERVER, ZMQ_CLIENT}, std::pair{ZMQ_ROUTER, ZMQ_DEALER}}) {
        const std::string where = sock_type_name(skind);
        std::string ep;
        auto server = server_port("srv", skind, ep);
        auto client = client_port("cli", ckind, {ep});
        Message hello("HELO");
        if (!client->send(hello, 5000ms)) return where + ": hello not sent";
        Message req;
        if (!server->recv(req, 5000ms)) return where + ": hello lost";
        // The client stops reading: fill its queues until a send cannot go out.
        int sent = 0;
        while (true) {
            auto m = dat(65536);
            m.set_remote_id(req.remote_id());
            if (!server->send(m, 100ms)) break;
            if (++sent > 100000) return where + ": the queue never filled";
        }
        // Every message send() accepted arrives, in order.
        for (int i = 0; i < sent; ++i) {
            Message m;
            if (!client->recv(m, 5000ms)) return where + ": only " + std::to_string(i) + " of " +
                                                 std::to_string(sent) + " arrived";
        }
        Message stranger("NOBODY");
        stranger.set_remote_id(skind == ZMQ_SERVER ? to_remid(0x7fffffff) : "nobody-here");
        try {
            server->send(stranger);
            return where + ": a message for an unknown peer was taken";
        }
        catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("[port srv] cannot send to peer") == std::string::npos)
                return where + ": " + e.what();
        }
        // A peer that was there and left.
        client.reset();
        const auto until = clock_type::now() + 5s;
        bool refused = false;
        int late_taken = 0, late_blocked = 0;
        while (!refused && clock_type::now() < until) {
            Message late("LATE");
            late.set_remote_id(req.remote_id());
            try {
                if (server->send(late, 100ms)) ++late_taken;
                else ++late_blocked;
                std::this_thread::sleep_for(20ms);
            }
            catch (const std::runtime_error& e) {
                refused = std::string(e.what()).find("unknown or gone") != std::string::npos;
                if (!refused) return where + ": " + e.what();
            }
        }
        if (!refused)
            return where + ": sends to a vanished peer were taken (" + std::to_string(late_taken) +
                   " taken, " + std::to_string(late_blocked) + " timed out)";
    }
    return {};
}

// A flow end made of a plain SERVER socket, to say what a correct peer would not.
class RawTaker {
  public:
    RawTaker() : m_sock(m_ctx, zmq::socket_type::server)
    {
        m_sock.set(zmq::sockopt::linger, 0);
        m_sock.bind("tcp://127.0.0.1:*");
        endpoint = m_sock.get(zmq::sockopt::last_endpoint);
    }
    bool recv(Message& m)
    {
        m_sock.set(zmq::sockopt::rcvtimeo, 3000);
        zmq::message_t frame;
        if (!m_sock.recv(frame)) return false;
        m.decode(frame);
        m_rid = frame.routing_id();
        return true;
    }
    void send(const std::string& label, int seqno)
    {
        Message m("FLOW");
        m.set_label(label);
        m.set_seqno(seqno);
        m.set_remote_id(to_remid(m_rid));
        m_sock.send(m.encode(), zmq::send_flags::none);
    }
    std::string endpoint;

  private:
    zmq::context_t m_ctx;
    zmq::socket_t m_sock;
    std::uint32_t m_rid{0};
};

// A PAY above the total credit, or a second BOT, reaching a giver is a breach: it raises
// remote_error, whether the giver waits for credit or polls for it.
std::string breach_at_the_giver()
{
    struct Breach {
        const char* name;
        std::string while_waiting;  // the giver has no credit
        std::string while_polling;  // the giver holds 1 of 2
    };
    const std::vector<Breach> breaches{
        {"over-limit PAY", R"({"credit":3,"flow":"PAY"})", R"({"credit":2,"flow":"PAY"})"},
        {"second BOT", R"({"credit":2,"direction":"inject","flow":"BOT"})",
         R"({"credit":2,"direction":"inject","flow":"BOT"})"},
    };
    for (const auto& b : breaches) {
        for (const bool waiting : {true, false}) {
            const std::string where = std::string(b.name) + (waiting ? " while waiting" : " while polling");
            RawTaker raw;
            Flow giver(client_port("giver", ZMQ_CLIENT, {raw.endpoint}), direction_e::extract, 2, 2000ms);
            auto opened = std::async(std::launch::async, [&] { return giver.bot(); });
            Message bot;
            if (!raw.recv(bot)) return where + ": no BOT";
            raw.send(R"({"credit":2,"direction":"inject","flow":"BOT"})", 0);
            if (!opened.get()) return where + ": BOT not answered";
            int seqno = 1;
            if (!waiting) {
                raw.send(R"({"credit":2,"flow":"PAY"})", seqno++);
                auto m = dat(1);
                if (!giver.put(m)) return where + ": first put failed";
                Message got;
                if (!raw.recv(got)) return where + ": first DAT lost";
            }
            raw.send(waiting ? b.while_waiting : b.while_polling, seqno++);
            // Let it arrive, so a polling giver sees it.
            std::this_thread::sleep_for(100ms);
            try {
                auto m = dat(1);
                giver.put(m);
                return where + ": put went on";
            }
            catch (const flow::remote_error& e) {
                if (std::string(e.what()).find("recv flow bad message") == std::string::npos)
                    return where + ": " + e.what();
            }
        }
    }
    return {};
}

// A giver that leaves while DAT it sent are still unread at the taker. libzmq refuses
// writes to such a peer on SERVER (and ROUTER) until its messages have been read, so a PAY
// that waited for room would read nothing and end the flow with "timed out sending PAY".
// The taker must instead read what was accepted (every DAT arrives) and then hear that the
// peer is gone, or fall silent at its time-out.
std::string pay_to_a_giver_that_left_with_dat_unread()
{
    constexpr int credit = 10;
    for (const auto& [skind, ckind] : {std::pair{ZMQ_SERVER, ZMQ_CLIENT}, std::pair{ZMQ_ROUTER, ZMQ_DEALER}}) {
        const std::string where = sock_type_name(skind) + ": ";
        auto ends = flow_ends(skind, ckind);
        Flow taker(ends.server, direction_e::inject, credit, 500ms);
        auto giver = std::make_unique<Flow>(ends.client, direction_e::extract, credit, 2000ms);
        ends.client.reset();  // the flow holds the only reference now
        auto opened = std::async(std::launch::async, [&] { return giver->bot(); });
        if (!taker.bot() || !opened.get()) return where + "no BOT exchange";
        // The taker pays the whole credit and takes the first DAT; the giver spends it all.
        auto first = std::async(std::launch::async, [&] {
            Message m;
            return taker.get(m);
        });
        for (int i = 0; i < credit; ++i) {
            auto m = dat(100);
            if (!giver->put(m)) return where + "put " + std::to_string(i) + " timed out";
        }
        if (!first.get()) return where + "the first DAT did not arrive";
        std::this_thread::sleep_for(100ms);  // the rest reach the taker's queue
        giver.reset();                       // its port closes: the peer is gone
        std::this_thread::sleep_for(200ms);  // and the taker's side has seen it
        int got = 1;
        const auto start = clock_type::now();
        try {
            while (got <= credit) {
                Message m;
                if (!taker.get(m)) break;  // fell silent
                ++got;
            }
            if (got > credit) return where + "more DAT than were sent";
        }
        catch (const flow::timeout_error& e) {
            return where + "the PAY waited for room instead of reading: " + e.what();
        }
        catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("unknown or gone") == std::string::npos) return where + e.what();
        }
        if (got != credit) return where + "the taker got " + std::to_string(got) + " of " + std::to_string(credit);
        if (seconds_since(start) > 3) return where + "took far longer than the time-out";
    }
    return {};
}

// A taker whose PAY cannot leave for a whole time-out while the giver sends nothing: its
// SERVER pipe to the giver refuses writes (full here; a pipe closing after the giver left
// refuses them the same way, for as long as the I/O thread takes to end it). The giver
// is silent, so get says so (false), not "timed out sending PAY"; the PAY stays owed and
// leaves once there is room, so the giver can go on.
std::string pay_blocked_while_the_giver_is_silent()
{
    constexpr int credit = 2;
    // Queues of one message on the way to the giver, set before the connection is made.
    FlowEnds ends;
    ends.server = std::make_shared<Port>("srv", ZMQ_SERVER);
    ends.server->socket().set(zmq::sockopt::sndhwm, 1);
    ends.endpoint = bound(*ends.server);
    ends.server->online();
    ends.client = std::make_shared<Port>("cli", ZMQ_CLIENT);
    ends.client->socket().set(zmq::sockopt::rcvhwm, 1);
    ends.client->connect(ends.endpoint);
    ends.client->online();
    Message hello("HELO");
    if (!ends.client->send(hello, 5000ms)) return "the hello was not sent";
    Message greeted;
    if (!ends.server->recv(greeted, 5000ms)) return "the hello did not arrive";
    const auto giver_id = greeted.remote_id();
    Flow taker(ends.server, direction_e::inject, credit, 300ms);
    Flow giver(ends.client, direction_e::extract, credit, 2000ms);
    auto opened = std::async(std::launch::async, [&] { return giver.bot(); });
    if (!taker.bot() || !opened.get()) return "no BOT exchange";
    // Fill the way to the giver, which reads nothing meanwhile.
    int filler = 0;
    for (;; ++filler) {
        auto m = dat(1 << 20);
        m.set_remote_id(giver_id);
        if (!ends.server->send(m, 300ms)) break;
        if (filler > 1000) return "the way to the giver never filled";
    }
    Message m;
    try {
        if (taker.get(m)) return "a DAT from a giver that sent none";
    }
    catch (const std::exception& e) {
        return std::string("a silent giver was reported as: ") + e.what();
    }
    if (taker.pay() != credit) return "the owed PAY's credit is no longer counted";
    // The giver reads what filled its way; then the PAY leaves, and the flow goes on.
    for (int i = 0; i < filler; ++i) {
        Message junk;
        if (!ends.client->recv(junk, 5000ms)) return "filler " + std::to_string(i) + " lost";
    }
    auto sent = std::async(std::launch::async, [&] {
        auto d = dat(10);
        return giver.put(d);
    });
    bool got = false;
    for (int tries = 0; tries < 10 && !got; ++tries) got = taker.get(m);
    if (!sent.get()) return "the giver never got the owed PAY";
    if (!got) return "the DAT paid for did not arrive";
    return {};
}

// A bound port that answers and goes away at once (a taker answering the closing EOT,
// then leaving). libzmq's connecting peers that queue only on completed connections
// (CLIENT, DEALER here) dropped what they had not read yet when the connection ended, so
// a peer slow to read lost the answer while the answering end counted it sent. Nothing
// accepted may be lost: the asker reads either while the answering port's offline waits
// for it to leave first, or only after that wait, bounded by the linger, gave up and the
// port closed (a reader slower than the linger). Either way the answer arrives.
std::string answer_then_leave(bool read_after_the_close)
{
    for (const auto& [skind, ckind] : {std::pair{ZMQ_SERVER, ZMQ_CLIENT}, std::pair{ZMQ_ROUTER, ZMQ_DEALER}}) {
        const std::string where = sock_type_name(skind) + ": ";
        auto ends = flow_ends(skind, ckind);
        Message ask("ASK");
        if (!ends.client->send(ask, 5000ms)) return where + "the question was not sent";
        Message asked;
        if (!ends.server->recv(asked, 5000ms)) return where + "the question did not arrive";
        // The asker has looked for the answer once already, as a waiting receive does.
        Message early;
        if (ends.client->recv(early, 0ms)) return where + "an answer before the question was answered";
        auto answered = std::async(std::launch::async, [server = std::move(ends.server), id = asked.remote_id()]() mutable {
            Message answer("ANSR");
            answer.set_remote_id(id);
            if (!server->send(answer, 5000ms)) return std::string("the answer was not sent");
            server->offline();
            server.reset();  // closes the socket
            return std::string();
        });
        std::string err;
        if (read_after_the_close) {
            // The answering port waits its linger for a peer that does not leave, then
            // closes; the asker's side sees the connection end before it reads.
            err = answered.get();
            if (!err.empty()) return where + err;
            std::this_thread::sleep_for(300ms);
        }
        else {
            // The asker reads late, as on a loaded machine.
            std::this_thread::sleep_for(300ms);
        }
        Message answer;
        const bool got = ends.client->recv(answer, 2000ms);
        ends.client.reset();  // leaves, which lets the answering end close
        if (!read_after_the_close) err = answered.get();
        if (!err.empty()) return where + err;
        if (!got) return where + "the answer was lost when the answering port went away";
        if (answer.form() != "ANSR") return where + "got " + answer.form();
    }
    return {};
}

std::string answer_then_leave_at_once() { return answer_then_leave(false); }
std::string answer_read_after_the_answering_port_closed() { return answer_then_leave(true); }

// Connections made and dropped by the thousand at a bound port that nobody reads or waits
// on meanwhile (a port scanner, say). The port watches its accepted connections through a
// socket monitor; were that queue bounded, libzmq's I/O thread would block on it and the
// port would stop serving (and hang closing). Nor may the events wait for the port's next
// call, or an idle port would hold every one of them. It must take them in as they come,
// keep serving, and go offline within its linger.
std::string connection_churn_at_an_idle_port()
{
    LogCapture cap;
    std::string ep;
    auto server = server_port("srv", ZMQ_SERVER, ep);
    const auto colon = ep.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ep.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int churn = 1500;
    for (int i = 0; i < churn; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return "no socket";
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        if (rc != 0) return "connection " + std::to_string(i) + " refused";
    }
    // Each connection's end was taken in while nobody called the port.
    const std::string ended_line = "[port srv] an accepted connection ended";
    const auto taken_in = [&] {
        const std::string text = cap.text();
        std::size_t ended = 0;
        for (auto at = text.find(ended_line); at != std::string::npos; at = text.find(ended_line, at + 1))
            ++ended;
        return ended;
    };
    const auto churned_by = clock_type::now() + 20s;
    while (taken_in() < churn && clock_type::now() < churned_by) std::this_thread::sleep_for(20ms);
    if (taken_in() < churn)
        return "the idle port left " + std::to_string(churn - taken_in()) + " of " +
               std::to_string(churn) + " connection ends unread";
    const std::string text = cap.text();
    const std::string none_open = ended_line + " (0 open)";
    if (text.compare(text.rfind(ended_line), none_open.size(), none_open) != 0)
        return "the idle port still counts connections that ended";
    auto client = client_port("cli", ZMQ_CLIENT, {ep});
    Message hello("HELO");
    if (!client->send(hello, 5000ms)) return "the port took no new connection after the churn";
    Message got;
    if (!server->recv(got, 5000ms)) return "the port stopped serving after the churn";
    Message answer("ANSR");
    answer.set_remote_id(got.remote_id());
    if (!server->send(answer, 5000ms)) return "no answer sent";
    if (!client->recv(got, 5000ms)) return "no answer arrived";
    client.reset();  // every connection has ended: offline need not wait out its linger
    const auto start = clock_type::now();
    server->offline();
    if (seconds_since(start) > 3) return "offline took far longer than the linger";
    return {};
}

// offline() once the process is asked to stop: its wait for a peer that stays connected
// ends on the interruption, as every wait does, not at its bound.
std::string offline_when_interrupted()
{
    return in_child([]() -> std::string {
        catch_signals();
        LogCapture cap;
        auto ends = flow_ends(ZMQ_SERVER, ZMQ_CLIENT);
        Message ask("ASK");
        if (!ends.client->send(ask, 5000ms)) return "the question was not sent";
        Message asked;
        if (!ends.server->recv(asked, 5000ms)) return "the question did not arrive";
        Message answer("ANSR");
        answer.set_remote_id(asked.remote_id());
        if (!ends.server->send(answer, 5000ms)) return "the answer was not sent";
        // The port's watch takes the connection in on a thread of its own: only a connection
        // it has seen is waited for.
        const auto seen_by = clock_type::now() + 5s;
        while (!cap.contains("[port srv] accepted a connection") && clock_type::now() < seen_by)
            std::this_thread::sleep_for(5ms);
        if (!cap.contains("[port srv] accepted a connection")) return "the watch never saw the asker";
        kill(getpid(), SIGINT);
        for (int i = 0; i < 1000 && !interrupted(); ++i) std::this_thread::sleep_for(1ms);
        if (!interrupted()) return "SIGINT did not arrive";
        ends.server->offline();  // the asker stays connected
        if (!cap.contains("[port srv] stopped watching its connections: interrupted"))
            return "offline's wait for the peer did not end on the interruption";
        return {};
    });
}

// Runs one flow end in a forked child until it is killed. The child is forked before
// this process makes any socket for the case, and makes its own context.
pid_t flow_end_child(const std::string& endpoint, bool serverside, bool gives)
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    try {
        auto port = std::make_shared<Port>("child", serverside ? ZMQ_SERVER : ZMQ_CLIENT);
        if (serverside) port->bind(endpoint);
        else port->connect(endpoint);
        port->do_binds();
        port->online();
        Flow f(port, gives ? direction_e::extract : direction_e::inject, 10, 5000ms);
        if (!f.bot()) _exit(2);
        while (true) {
            if (gives) {
                auto m = dat(100);
                f.put(m);
            }
            else {
                Message m;
                f.get(m);
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    catch (...) {
    }
    _exit(3);
}

// The peer is killed mid-flow: the other end hears of it within its time-out (false, or
// an error), in both roles and on both sides.
std::string peer_killed_mid_flow()
{
    const auto timeout = 500ms;
    for (const bool parent_server : {true, false}) {
        for (const bool parent_gives : {true, false}) {
            const std::string where = std::string(parent_server ? "server " : "client ") +
                                      (parent_gives ? "giver" : "taker");
            const auto ep = dead_endpoint();
            const pid_t child = flow_end_child(ep, !parent_server, !parent_gives);
            if (child < 0) return "fork failed";
            auto port = std::make_shared<Port>("parent", parent_server ? ZMQ_SERVER : ZMQ_CLIENT);
            if (parent_server) port->bind(ep);
            else port->connect(ep);
            port->do_binds();
            port->online();
            Flow f(port, parent_gives ? direction_e::extract : direction_e::inject, 10, 5000ms);
            std::string err;
            if (!f.bot()) err = where + ": no BOT exchange";
            const auto step = [&]() -> bool {
                if (parent_gives) {
                    auto m = dat(100);
                    return f.put(m);
                }
                Message m;
                return f.get(m);
            };
            for (int i = 0; err.empty() && i < 20; ++i) {
                if (!step()) err = where + ": flow stalled before the kill";
            }
            kill(child, SIGKILL);
            int st = 0;
            waitpid(child, &st, 0);
            if (!err.empty()) return err;
            f.set_timeout(timeout);
            const auto start = clock_type::now();
            std::string outcome;
            try {
                for (int i = 0; i < 1000000 && outcome.empty(); ++i) {
                    if (!step()) outcome = "false";
                }
            }
            catch (const flow::timeout_error&) {
                outcome = "timeout_error";
            }
            catch (const std::runtime_error& e) {
                // A server-like port hears at once that the peer is gone.
                if (std::string(e.what()).find("unknown or gone") == std::string::npos)
                    return where + ": " + e.what();
                outcome = "gone";
            }
            if (outcome.empty()) return where + ": the flow went on with a dead peer";
            if (seconds_since(start) > 3) return where + ": took far longer than the time-out";
        }
    }
    return {};
}

}  // namespace

struct FaultCase {
    const char* name;
    std::string (*run)();
};

class PortFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PortFaults, fault_is_reported_or_survived)
{
    EXPECT_EQ(GetParam().run(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, PortFaults,
                         ::testing::Values(FaultCase{"slow_taker_on_router", slow_taker_on_router},
                                           FaultCase{"dead_address_among_several", dead_address_among_several},
                                           FaultCase{"node_reachable_at_no_address", node_reachable_at_no_address},
                                           FaultCase{"destructor_with_unsent_message", destructor_with_unsent_message},
                                           FaultCase{"send_with_no_peer_then_sigint", send_with_no_peer_then_sigint},
                                           FaultCase{"recv_waiting_then_sigint", recv_waiting_then_sigint},
                                           FaultCase{"zero_frame_16mib", zero_frame_16mib},
                                           FaultCase{"strangers_bot", strangers_bot},
                                           FaultCase{"breach_at_the_giver", breach_at_the_giver},
                                           FaultCase{"peer_killed_mid_flow", peer_killed_mid_flow},
                                           FaultCase{"pay_to_a_giver_that_left_with_dat_unread",
                                                     pay_to_a_giver_that_left_with_dat_unread},
                                           FaultCase{"pay_blocked_while_the_giver_is_silent",
                                                     pay_blocked_while_the_giver_is_silent},
                                           FaultCase{"answer_then_leave_at_once", answer_then_leave_at_once},
                                           FaultCase{"answer_read_after_the_answering_port_closed",
                                                     answer_read_after_the_answering_port_closed},
                                           FaultCase{"connection_churn_at_an_idle_port",
                                                     connection_churn_at_an_idle_port},
                                           FaultCase{"offline_when_interrupted", offline_when_interrupted},
                                           FaultCase{"full_queue_and_unknown_peer", full_queue_and_unknown_peer}),
                         [](const auto& info) { return std::string(info.param.name); });
