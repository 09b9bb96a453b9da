// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The flow engine and facade over tcp loopback: the wire exchange checked message by
// message against a peer made of a plain socket, flows between two Flow ends, time-outs,
// and every protocol breach with its class and text.
#include "qel/flow.hpp"
#include "qel/port.hpp"

#include "flow/fsm.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

using namespace qel;
using namespace std::chrono_literals;
using flow::direction_e;
using flow::end_of_transmission;
using flow::local_error;
using flow::remote_error;

namespace {

const direction_e inject = direction_e::inject;
const direction_e extract = direction_e::extract;

// ---- a peer that speaks the wire format by hand ----

struct Wire {
    std::string form;
    std::string label;
    std::uint64_t seqno{};
    std::vector<std::string> payload;
};

std::string coord_bytes(std::uint64_t seqno)
{
    std::string c(24, '\0');
    for (int i = 0; i < 8; ++i) c[16 + i] = static_cast<char>((seqno >> (8 * i)) & 0xff);
    return c;
}

class RawPeer {
  public:
    explicit RawPeer(zmq::socket_type type) : m_type(type), m_sock(m_ctx, type)
    {
        m_sock.set(zmq::sockopt::linger, 0);
    }
    std::string bind()
    {
        m_sock.bind("tcp://127.0.0.1:*");
        return m_sock.get(zmq::sockopt::last_endpoint);
    }
    void connect(const std::string& ep) { m_sock.connect(ep); }

    void send(const std::string& label, std::uint64_t seqno, const std::string& payload = "")
    {
        zmq::multipart_t parts;
        parts.addstr("QEL0FLOW" + label);
        parts.addstr(coord_bytes(seqno));
        if (!payload.empty()) parts.addstr(payload);
        switch (m_type) {
        case zmq::socket_type::server: {
            auto frame = parts.encode();
            frame.set_routing_id(m_rid);
            m_sock.send(frame, zmq::send_flags::none);
            break;
        }
        case zmq::socket_type::client: m_sock.send(parts.encode(), zmq::send_flags::none); break;
        case zmq::socket_type::router:
            parts.pushstr("");
            parts.pushstr(m_ident);
            parts.send(m_sock);
            break;
        default:
            parts.pushstr("");
            parts.send(m_sock);
            break;
        }
    }

    std::optional<Wire> recv(std::chrono::milliseconds wait = 3000ms)
    {
        zmq::pollitem_t item{m_sock.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) == 0) return std::nullopt;
        zmq::multipart_t parts;
        if (m_type == zmq::socket_type::server || m_type == zmq::socket_type::client) {
            zmq::message_t frame;
            (void)m_sock.recv(frame);
            if (m_type == zmq::socket_type::server) m_rid = frame.routing_id();
            parts = zmq::multipart_t::decode(frame);
        }
        else {
            parts.recv(m_sock);
            if (m_type == zmq::socket_type::router) m_ident = parts.popstr();
            EXPECT_EQ(parts.popstr(), "") << "delimiter";
        }
        Wire w;
        const auto prefix = parts.popstr();
        EXPECT_EQ(prefix.substr(0, 3), "QEL");
        w.form = prefix.substr(4, 4);
        w.label = prefix.substr(8);
        const auto coord = parts.popstr();
        EXPECT_EQ(coord.size(), 24u);
        for (int i = 7; i >= 0; --i)
            w.seqno = (w.seqno << 8) | static_cast<unsigned char>(coord[16 + static_cast<size_t>(i)]);
        while (!parts.empty()) w.payload.push_back(parts.popstr());
        return w;
    }

    // Another connection to the same server-like flow: a stranger.
    zmq::socket_t& socket() { return m_sock; }

  private:
    zmq::socket_type m_type;
    zmq::context_t m_ctx;
    zmq::socket_t m_sock;
    std::uint32_t m_rid{0};
    std::string m_ident;
};

// ---- ports ----

portptr_t bound_port(const std::string& name, int stype, std::string& endpoint)
{
    auto p = std::make_shared<Port>(name, stype);
    p->bind(Port::address_t("tcp://127.0.0.1:*"));
    p->do_binds();
    endpoint = p->socket().get(zmq::sockopt::last_endpoint);
    return p;
}

portptr_t connected_port(const std::string& name, int stype, const std::string& endpoint)
{
    auto p = std::make_shared<Port>(name, stype);
    p->connect(endpoint);
    p->online();
    return p;
}

struct Family {
    const char* name;
    int server;
    int client;
};
const Family families[] = {{"SERVER_CLIENT", ZMQ_SERVER, ZMQ_CLIENT}, {"ROUTER_DEALER", ZMQ_ROUTER, ZMQ_DEALER}};

Message dat_msg(const std::string& text)
{
    Message m("DATA");
    m.set_label(R"({"app":1})");
    m.add(zmq::message_t(text.data(), text.size()));
    return m;
}

// Gives `count` DAT with payloads "0", "1", ... and then EOT, on a thread of its own; the
// future is true when every put and the EOT went through.
std::future<bool> give_then_close(Flow& giver, int count)
{
    return std::async(std::launch::async, [&giver, count] {
        for (int i = 0; i < count; ++i) {
            auto d = dat_msg(std::to_string(i));
            if (!giver.put(d)) return false;
        }
        return giver.eot();
    });
}

// What a taker got before the giver's EOT ended its flow.
struct Taken {
    int count = 0;    // DAT, in order
    std::string eot;  // what the end_of_transmission said; empty when none came
};

// Takes DAT until the giver's EOT. DAT n must carry "n" as payload and, with check_seqno,
// n + 1 as sequence number. A get that times out or a DAT out of place fails the test and
// ends the taking there.
Taken take_until_eot(Flow& taker, bool check_seqno)
{
    Taken got;
    try {
        for (;;) {
            auto d = dat_msg("");
            if (!taker.get(d)) {
                ADD_FAILURE() << "get " << got.count << " timed out";
                return got;
            }
            if (d.payload().at(0).to_string() != std::to_string(got.count)) {
                ADD_FAILURE() << "DAT " << got.count << " carried " << d.payload().at(0).to_string();
                return got;
            }
            if (check_seqno && d.seqno() != static_cast<seqno_t>(got.count + 1)) {
                ADD_FAILURE() << "DAT " << got.count << " had sequence number " << d.seqno();
                return got;
            }
            ++got.count;
        }
    }
    catch (const end_of_transmission& e) {
        got.eot = e.what();
    }
    return got;
}

template <class E, class F>
void expect_error(F&& f, const std::string& text)
{
    try {
        f();
        ADD_FAILURE() << "no exception, wanted: " << text;
    }
    catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

std::string bot_label(int credit, const char* dir)
{
    return R"({"credit":)" + std::to_string(credit) + R"(,"direction":")" + dir + R"(","flow":"BOT"})";
}
std::string pay_label(int credit)
{
    return R"({"credit":)" + std::to_string(credit) + R"(,"flow":"PAY"})";
}
const std::string DAT = R"({"flow":"DAT"})";
const std::string EOT = R"({"flow":"EOT"})";
const std::string APP_DAT = R"({"app":1,"flow":"DAT"})";

void expect_wire(const std::optional<Wire>& w, const std::string& label, std::uint64_t seqno)
{
    ASSERT_TRUE(w.has_value()) << "nothing arrived, wanted " << label;
    EXPECT_EQ(w->label, label);
    EXPECT_EQ(w->seqno, seqno);
}

// ---- the wire exchange against a plain socket ----

struct WireCase {
    Family fam;
    bool flow_is_server;
    bool flow_gives;
    // set_pay_batch(1) called explicitly: the sequence must be the default's.
    bool batch_one;
};

void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.fam.name << (c.flow_is_server ? " flow server" : " flow client")
        << (c.flow_gives ? " gives" : " takes") << (c.batch_one ? " batch 1" : "");
}
void PrintTo(const Family& f, std::ostream* os)
{
    *os << f.name;
}

class FlowWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(FlowWire, exchange_message_by_message)
{
    const auto& c = GetParam();
    const auto flow_type = c.flow_is_server ? c.fam.server : c.fam.client;
    const auto raw_type = static_cast<zmq::socket_type>(c.flow_is_server ? c.fam.client : c.fam.server);
    RawPeer raw(raw_type);
    portptr_t port;
    if (c.flow_is_server) {
        std::string ep;
        port = bound_port("P", flow_type, ep);
        raw.connect(ep);
    }
    else {
        port = connected_port("P", flow_type, raw.bind());
    }
    // The flow end offers 3 when giving and 10 when taking; the raw end 5 and 4: the
    // settled credit is 3 and 4.
    const int flow_credit = c.flow_gives ? 3 : 10;
    const int raw_credit = c.flow_gives ? 5 : 4;
    const int settled = c.flow_gives ? 3 : 4;
    const char* flow_dir = c.flow_gives ? "extract" : "inject";
    const char* raw_dir = c.flow_gives ? "inject" : "extract";
    Flow fl(port, c.flow_gives ? extract : inject, flow_credit, 2000ms);
    EXPECT_EQ(fl.pay_batch(), 1);
    if (c.batch_one) fl.set_pay_batch(1);
    EXPECT_EQ(fl.credit(), 0);
    EXPECT_EQ(fl.total_credit(), flow_credit);

    // Steps 1-2: BOT and its answer, both numbered 0.
    if (c.flow_is_server) {
        raw.send(bot_label(raw_credit, raw_dir), 0);
        ASSERT_TRUE(fl.bot());
        expect_wire(raw.recv(), bot_label(settled, flow_dir), 0);
    }
    else {
        auto bot = std::async(std::launch::async, [&] { return fl.bot(); });
        expect_wire(raw.recv(), bot_label(flow_credit, flow_dir), 0);
        // Answers as a server would, with the settled credit, which the client adopts.
        raw.send(bot_label(settled, raw_dir), 0);
        ASSERT_TRUE(bot.get());
    }
    EXPECT_EQ(fl.total_credit(), settled);
    EXPECT_EQ(fl.credit(), c.flow_gives ? 0 : settled);

    if (c.flow_gives) {
        // Nothing paid yet: put waits out its time-out and sends nothing.
        fl.set_timeout(50ms);
        auto none = dat_msg("never");
        EXPECT_FALSE(fl.put(none));
        EXPECT_FALSE(raw.recv(50ms).has_value());
        // Step 3-4: one PAY of the whole credit, then one DAT per credit.
        raw.send(pay_label(settled), 1);
        for (int i = 1; i <= settled; ++i) {
            auto d = dat_msg("d" + std::to_string(i));
            ASSERT_TRUE(fl.put(d));
            const auto w = raw.recv();
            expect_wire(w, APP_DAT, static_cast<std::uint64_t>(i));
            EXPECT_EQ(w->form, "DATA");
            EXPECT_EQ(w->payload, std::vector<std::string>{"d" + std::to_string(i)});
        }
        EXPECT_EQ(fl.credit(), 0);
        // Step 5: credit comes back in small amounts.
        raw.send(pay_label(1), 2);
        auto d = dat_msg("late");
        ASSERT_TRUE(fl.put(d));
        expect_wire(raw.recv(), APP_DAT, 4);
        // A giver holding its whole credit does not touch the port.
        raw.send(pay_label(settled), 3);
        int held = 0;
        for (int i = 0; i < 400 && held != settled; ++i) {
            held = fl.pay();
            if (held != settled) std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(held, settled);
        raw.send(DAT, 9);  // a bogus DAT to the giver
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(fl.pay(), settled);
        // Still queued, so recv finds it now, and refuses it.
        expect_error<remote_error>([&] { fl.recv(d); },
                                   R"([flow P] [GENEROUS] recv flow bad message {"flow":"DAT"})");
        // Steps 6-7: the giver closes; a message still in flight is taken without effect.
        fl.set_timeout(2000ms);
        auto eot = std::async(std::launch::async, [&] { return fl.eot(); });
        expect_wire(raw.recv(), EOT, 5);
        raw.send(pay_label(1), 4);
        raw.send(EOT, 5);
        EXPECT_TRUE(eot.get());
    }
    else {
        // Step 3: the taker's first get pays the whole credit.
        raw.send(DAT, 1, "x1");
        auto d = dat_msg("");
        ASSERT_TRUE(fl.get(d));
        expect_wire(raw.recv(), pay_label(settled), 1);
        EXPECT_EQ(d.label(), DAT);
        EXPECT_EQ(d.payload().at(0).to_string(), "x1");
        EXPECT_EQ(fl.credit(), 1);
        // Step 5: each later get pays back what came in since the last PAY.
        raw.send(DAT, 2, "x2");
        raw.send(DAT, 3, "x3");
        ASSERT_TRUE(fl.get(d));
        expect_wire(raw.recv(), pay_label(1), 2);
        ASSERT_TRUE(fl.get(d));
        expect_wire(raw.recv(), pay_label(1), 3);
        EXPECT_EQ(d.payload().at(0).to_string(), "x3");
        // Nothing more: get pays, then times out.
        fl.set_timeout(50ms);
        EXPECT_FALSE(fl.get(d));
        expect_wire(raw.recv(), pay_label(1), 4);
        // Steps 6-7, started by the raw giver.
        raw.send(EOT, 4);
        fl.set_timeout(2000ms);
        expect_error<end_of_transmission>([&] { fl.get(d); }, "[flow P] [FINACK] flow get received EOT");
        EXPECT_EQ(d.label(), EOT);
        EXPECT_EQ(fl.pay(), 0);  // no PAY in FINACK
        ASSERT_TRUE(fl.eotack());
        expect_wire(raw.recv(), EOT, 5);
    }
    EXPECT_FALSE(raw.recv(20ms).has_value());
}

std::vector<WireCase> wire_cases()
{
    std::vector<WireCase> v;
    for (const auto& f : families)
        for (bool server : {false, true})
            for (bool gives : {false, true})
                for (bool batch_one : {false, true}) v.push_back({f, server, gives, batch_one});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllRoles, FlowWire, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) {
                             const auto& c = info.param;
                             return std::string(c.fam.name) + (c.flow_is_server ? "_flow_server" : "_flow_client") +
                                    (c.flow_gives ? "_gives" : "_takes") + (c.batch_one ? "_batch1" : "");
                         });

// ---- two Flow ends ----

struct FlowPair {
    portptr_t server;
    portptr_t client;
};

FlowPair port_pair(const Family& fam)
{
    std::string ep;
    FlowPair p;
    p.server = bound_port("S", fam.server, ep);
    p.client = connected_port("C", fam.client, ep);
    return p;
}

// Runs both BOTs; the client's waits for the server's answer.
void open_both(Flow& server, Flow& client)
{
    auto c = std::async(std::launch::async, [&] { return client.bot(); });
    ASSERT_TRUE(server.bot());
    ASSERT_TRUE(c.get());
}

class FlowEnds : public ::testing::TestWithParam<Family> {};

TEST_P(FlowEnds, credit_settles_on_the_smaller_positive_offer)
{
    struct Case {
        int client, server, total;
    };
    // Client 10, server 4 gives 4; a client offering nothing takes the server's credit.
    for (const auto& k : {Case{10, 4, 4}, Case{3, 5, 3}, Case{4, 4, 4}, Case{0, 6, 6}, Case{-1, 2, 2}}) {
        SCOPED_TRACE(std::to_string(k.client) + " vs " + std::to_string(k.server));
        auto pp = port_pair(GetParam());
        Flow server(pp.server, extract, k.server, 2000ms);
        Flow client(pp.client, inject, k.client, 2000ms);
        open_both(server, client);
        EXPECT_EQ(server.total_credit(), k.total);
        EXPECT_EQ(client.total_credit(), k.total);
        EXPECT_EQ(client.credit(), k.total);  // the taker holds it all
        EXPECT_EQ(server.credit(), 0);
        // The taker's first PAY carries the whole settled credit.
        EXPECT_EQ(client.pay(), 0);
        std::this_thread::sleep_for(5ms);
        int got = 0;
        for (int i = 0; i < 200 && got != k.total; ++i) {
            got = server.pay();
            if (got != k.total) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(got, k.total);
    }
}

TEST_P(FlowEnds, giver_closes_after_many_dat_in_order)
{
    auto pp = port_pair(GetParam());
    Flow giver(pp.client, extract, 7, 2000ms);
    Flow taker(pp.server, inject, 7, 2000ms);
    open_both(taker, giver);
    constexpr int count = 500;
    auto give = give_then_close(giver, count);
    const Taken got = take_until_eot(taker, true);
    EXPECT_EQ(got.eot, "[flow S] [FINACK] flow get received EOT");
    EXPECT_EQ(got.count, count);
    EXPECT_TRUE(taker.eotack());
    EXPECT_TRUE(give.get());
}

TEST_P(FlowEnds, taker_closes_and_giver_sees_end_of_transmission)
{
    auto pp = port_pair(GetParam());
    Flow giver(pp.server, extract, 3, 2000ms);
    Flow taker(pp.client, inject, 3, 2000ms);
    open_both(giver, taker);
    auto give = std::async(std::launch::async, [&]() -> std::string {
        try {
            for (int i = 0;; ++i) {
                auto d = dat_msg(std::to_string(i));
                if (!giver.put(d)) return "put timed out";
            }
        }
        catch (const end_of_transmission& e) {
            const std::string what = e.what();
            // Whether the EOT came in while waiting for credit or while polling for PAY.
            if (what != "[flow S] [FINACK] flow get received EOT" &&
                what != "[flow S] [FINACK] flow pay received EOT")
                return "bad text: " + what;
            return giver.eotack() ? "" : "eotack failed";
        }
    });
    for (int i = 0; i < 10; ++i) {
        auto d = dat_msg("");
        ASSERT_TRUE(taker.get(d));
    }
    // DAT still in flight are taken without effect while waiting for the answer.
    EXPECT_TRUE(taker.eot());
    EXPECT_EQ(give.get(), "");
}

TEST_P(FlowEnds, same_direction_is_refused_by_the_server)
{
    auto pp = port_pair(GetParam());
    Flow server(pp.server, inject, 3, 2000ms);
    Flow client(pp.client, inject, 3, 100ms);
    auto c = std::async(std::launch::async, [&] { return client.bot(); });
    expect_error<remote_error>([&] { server.bot(); },
                               R"([flow S] [IDLE] recv flow bad message {"credit":3,"direction":"inject","flow":"BOT"})");
    EXPECT_FALSE(c.get());  // no answer: the client's wait times out
    expect_error<local_error>([&] { client.bot(); },
                              "[flow C] [BOTSEND] bot send attempt with already open flow");
}

INSTANTIATE_TEST_SUITE_P(Families, FlowEnds, ::testing::ValuesIn(families),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- time-outs ----

TEST(FlowTimeout, waits_end_with_false_and_keep_the_state)
{
    auto pp = port_pair(families[0]);
    Flow server(pp.server, inject, 2, 30ms);
    // A server's bot that times out stays in IDLE and may try again.
    EXPECT_FALSE(server.bot());
    EXPECT_FALSE(server.bot());
    Flow client(pp.client, extract, 2, 2000ms);
    open_both(server, client);
    client.set_timeout(30ms);
    auto d = dat_msg("x");
    EXPECT_FALSE(client.put(d));  // no PAY: the taker has not called get
    auto pay = std::async(std::launch::async, [&] { return server.pay(); });
    EXPECT_EQ(pay.get(), 0);
    // With no time-out at all, put waits until the PAY arrives.
    client.set_timeout(std::nullopt);
    EXPECT_TRUE(client.put(d));
    // With 0 the taker's get returns at once.
    server.set_timeout(0ms);
    auto got = dat_msg("");
    bool have = false;
    for (int i = 0; i < 400 && !have; ++i) {
        have = server.get(got);
        if (!have) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(have);
    EXPECT_FALSE(server.get(got));
    // eot without an answer times out; the EOT is out and the flow waits in ACKFIN.
    client.set_timeout(30ms);
    EXPECT_FALSE(client.eot());
}

// ---- breaches and misuse ----

TEST(FlowErrors, local_misuse)
{
    auto pp = port_pair(families[1]);
    Flow server(pp.server, inject, 2, 2000ms);
    Flow client(pp.client, extract, 2, 2000ms);
    Message empty("FLOW");
    expect_error<local_error>([&] { client.send(empty); }, "[flow C] [IDLE] send flow message type unknown");
    Message dat("FLOW");
    dat.set_label(DAT);
    expect_error<local_error>([&] { client.send(dat); }, R"([flow C] [IDLE] send invalid: {"flow":"DAT"})");
    open_both(server, client);
    expect_error<local_error>([&] { server.bot(); }, "[flow S] [RICH] bot send attempt with already open flow");
    // The taker may not send DAT.
    Message dat2("FLOW");
    dat2.set_label(DAT);
    expect_error<local_error>([&] { server.send(dat2); }, R"([flow S] [RICH] send invalid: {"flow":"DAT"})");
    // A giver's DAT without credit.
    client.set_timeout(0ms);
    Message dat3("FLOW");
    dat3.set_label(DAT);
    expect_error<local_error>([&] { client.send(dat3); }, R"([flow C] [BROKE] send invalid: {"flow":"DAT"})");
}

TEST(FlowErrors, facade_refuses_unsupported_sockets_and_empty_handles)
{
    for (int stype : {ZMQ_PUB, ZMQ_SUB, ZMQ_PAIR, ZMQ_PUSH}) {
        auto p = std::make_shared<Port>("X", stype);
        expect_error<local_error>([&] { Flow f(p, inject, 1, 0ms); },
                                  "flow given port with unsupported socket type");
    }
    expect_error<local_error>([&] { Flow f(nullptr, inject, 1, 0ms); },
                              "flow given port with unsupported socket type");
    std::string ep;
    Flow a(bound_port("S", ZMQ_SERVER, ep), inject, 1, 0ms);
    Flow b(std::move(a));
    EXPECT_EQ(b.total_credit(), 1);
    EXPECT_THROW(a.credit(), local_error);  // NOLINT: checking the moved-from handle
    a = std::move(b);
    EXPECT_EQ(a.total_credit(), 1);
}

TEST(FlowErrors, engine_choice_follows_the_socket)
{
    std::string ep;
    auto s = bound_port("S", ZMQ_SERVER, ep);
    auto c = connected_port("C", ZMQ_DEALER, "tcp://127.0.0.1:1");
    EXPECT_NE(dynamic_cast<FlowImpServer*>(make_imp(s, extract, 1, 0ms).get()), nullptr);
    EXPECT_NE(dynamic_cast<FlowImpClient*>(make_imp(c, inject, 1, 0ms).get()), nullptr);
}

TEST(FlowErrors, taker_refuses_what_breaks_the_protocol)
{
    RawPeer raw(zmq::socket_type::dealer);
    std::string ep;
    auto port = bound_port("P", ZMQ_ROUTER, ep);
    raw.connect(ep);
    FlowImpServer imp(port, inject, 2, 2000ms);
    Message m;
    // A message that is no BOT opens nothing, nor does a BOT of our own direction; the
    // server stays in IDLE and takes a proper BOT afterwards.
    raw.send(DAT, 0);
    expect_error<remote_error>([&] { imp.bot(m); }, R"([flow P] [IDLE] recv flow bad message {"flow":"DAT"})");
    raw.send(bot_label(2, "inject"), 0);
    expect_error<remote_error>([&] { imp.bot(m); },
                               R"([flow P] [IDLE] recv flow bad message {"credit":2,"direction":"inject","flow":"BOT"})");
    raw.send(bot_label(2, "extract"), 0);
    ASSERT_TRUE(imp.bot(m));
    expect_wire(raw.recv(), bot_label(2, "inject"), 0);
    expect_error<local_error>([&] { imp.bot(m); }, "[flow P] [RICH] bot send attempt with already open flow");

    raw.send(DAT, 1);
    ASSERT_TRUE(imp.get(m));
    expect_wire(raw.recv(), pay_label(2), 1);
    // More DAT than was paid for.
    raw.send(DAT, 2);
    raw.send(DAT, 3);
    ASSERT_TRUE(imp.recv(m));
    EXPECT_EQ(imp.state_name(), "RICH");
    expect_error<remote_error>([&] { imp.recv(m); }, R"([flow P] [RICH] recv flow bad message {"flow":"DAT"})");
    // A PAY sent to the taker.
    raw.send(pay_label(1), 4);
    expect_error<remote_error>([&] { imp.recv(m); },
                               R"([flow P] [RICH] recv flow bad message {"credit":1,"flow":"PAY"})");
    // A stranger on the same ROUTER: a valid-looking DAT from another identity.
    imp.pay();
    expect_wire(raw.recv(), pay_label(2), 2);
    RawPeer stranger(zmq::socket_type::dealer);
    stranger.connect(ep);
    stranger.send(DAT, 1);
    // Not part of this flow: refused without reaching the machine, and the wait goes on.
    imp.timeout = 200ms;
    EXPECT_FALSE(imp.recv(m));
    imp.timeout = 2000ms;
    EXPECT_EQ(imp.state_name(), "HANDSOUT");
    EXPECT_EQ(imp.credit(), 0);
    // The peer closes; eot instead of eotack still sends the EOT but cannot reach ACKFIN.
    raw.send(EOT, 5);
    expect_error<end_of_transmission>([&] { imp.get(m); }, "[flow P] [FINACK] flow get received EOT");
    expect_error<remote_error>([&] { imp.eot(m); }, "[flow P] [FIN] eot handshake failed to reach ACKFIN state");
    expect_wire(raw.recv(), EOT, 3);
    EXPECT_TRUE(imp.sm->is(FlowSM::state_e::FIN));
}

TEST(FlowErrors, bot_after_a_received_bot)
{
    RawPeer raw(zmq::socket_type::client);
    std::string ep;
    auto port = bound_port("Q", ZMQ_SERVER, ep);
    raw.connect(ep);
    FlowImpServer imp(port, extract, 2, 2000ms);
    raw.send(bot_label(2, "inject"), 0);
    Message m;
    ASSERT_TRUE(imp.recv(m));
    expect_error<local_error>([&] { imp.bot(m); }, "[flow Q] [BOTRECV] bot recv attempt with already open flow");
}

TEST(FlowWireLabels, put_writes_the_dat_label_as_a_commit_would)
{
    RawPeer raw(zmq::socket_type::server);
    auto port = connected_port("G", ZMQ_CLIENT, raw.bind());
    Flow fl(port, extract, 8, 2000ms);
    auto bot = std::async(std::launch::async, [&] { return fl.bot(); });
    expect_wire(raw.recv(), bot_label(8, "extract"), 0);
    raw.send(bot_label(8, "inject"), 0);
    ASSERT_TRUE(bot.get());
    raw.send(pay_label(8), 1);
    struct Case {
        const char* given;
        const char* wire;
    };
    // Repeats on purpose: a label seen before must come out the same way again.
    const Case cases[] = {
        {R"({ "flow" : "DAT", "b":1, "a":2 })", R"({"a":2,"b":1,"flow":"DAT"})"},
        {"hello", R"({"flow":"DAT"})"},
        {R"({"flow":"EOT"})", R"({"flow":"DAT"})"},
        {R"({"flow":"DAT"})", R"({"flow":"DAT"})"},
        {R"({ "flow" : "DAT", "b":1, "a":2 })", R"({"a":2,"b":1,"flow":"DAT"})"},
        {"hello", R"({"flow":"DAT"})"},
    };
    std::uint64_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        Message m("DATA");
        m.set_label(c.given);
        ASSERT_TRUE(fl.put(m));
        EXPECT_EQ(m.label(), c.wire);
        expect_wire(raw.recv(), c.wire, ++seq);
    }
}

// One message object put as DAT, then its label changed in place (same length, same
// buffer) and sent again: the machine must read the new label, not what it read during the
// put, so the EOT closes the flow instead of spending credit as a DAT.
// A CLIENT giver "G" of credit 4 whose BOT a raw SERVER has answered.
struct RawServerGiver {
    RawPeer raw{zmq::socket_type::server};
    portptr_t port = connected_port("G", ZMQ_CLIENT, raw.bind());
    FlowImpClient imp{port, extract, 4, 2000ms};

    void open()
    {
        Message m;
        auto bot = std::async(std::launch::async, [&] { return imp.bot(m); });
        expect_wire(raw.recv(), bot_label(4, "extract"), 0);
        raw.send(bot_label(4, "inject"), 0);
        ASSERT_TRUE(bot.get());
    }
};

// put looks for PAY without waiting at every call while PAYs keep coming; after a look that
// found none it spends half of the credit it holds before it looks again (a look that
// finds nothing costs system calls). Pins both halves: a PAY queued while credit is above
// that mark stays queued, and the look at the mark takes it in.
TEST(FlowWireLabels, giver_after_an_empty_look_spends_half_its_credit_before_looking_again)
{
    RawServerGiver g;
    ASSERT_NO_FATAL_FAILURE(g.open());
    auto& raw = g.raw;
    auto& imp = g.imp;
    raw.send(pay_label(4), 1);
    auto d = dat_msg("a");
    ASSERT_TRUE(imp.put(d));  // waits for the PAY at zero
    expect_wire(raw.recv(), APP_DAT, 1);
    EXPECT_EQ(imp.credit(), 3);
    d = dat_msg("a");
    ASSERT_TRUE(imp.put(d));  // looks, finds nothing: the next look at credit 1
    expect_wire(raw.recv(), APP_DAT, 2);
    EXPECT_EQ(imp.credit(), 2);
    raw.send(pay_label(1), 2);
    zmq::pollitem_t item{imp.port->socket().handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(2000)), 1) << "the PAY did not arrive";
    d = dat_msg("a");
    ASSERT_TRUE(imp.put(d));  // credit 2, above the mark: the PAY stays queued
    expect_wire(raw.recv(), APP_DAT, 3);
    EXPECT_EQ(imp.credit(), 1);
    d = dat_msg("a");
    ASSERT_TRUE(imp.put(d));  // at the mark: takes the PAY in, then spends one
    expect_wire(raw.recv(), APP_DAT, 4);
    EXPECT_EQ(imp.credit(), 1);
}

TEST(FlowWireLabels, a_message_relabelled_after_put_is_read_afresh)
{
    RawServerGiver g;
    ASSERT_NO_FATAL_FAILURE(g.open());
    auto& raw = g.raw;
    auto& imp = g.imp;
    raw.send(pay_label(4), 1);
    Message d("DATA");
    d.set_label(DAT);
    ASSERT_TRUE(imp.put(d));
    expect_wire(raw.recv(), DAT, 1);
    EXPECT_EQ(imp.credit(), 3);
    d.set_label(EOT);
    ASSERT_TRUE(imp.send(d));
    expect_wire(raw.recv(), EOT, 2);
    EXPECT_EQ(imp.state_name(), "ACKFIN");
    EXPECT_EQ(imp.credit(), 3);
}

TEST(FlowWireLabels, client_without_credit_offers_none_and_adopts_the_servers)
{
    for (int credit : {-1, 0}) {
        SCOPED_TRACE(credit);
        RawPeer raw(zmq::socket_type::router);
        auto port = connected_port("T", ZMQ_DEALER, raw.bind());
        Flow fl(port, inject, credit, 2000ms);
        auto bot = std::async(std::launch::async, [&] { return fl.bot(); });
        // A negative credit is no "credit" key at all; 0 is sent as it is.
        expect_wire(raw.recv(), credit < 0 ? std::string(R"({"direction":"inject","flow":"BOT"})")
                                           : bot_label(0, "inject"),
                    0);
        raw.send(bot_label(6, "extract"), 0);
        ASSERT_TRUE(bot.get());
        EXPECT_EQ(fl.total_credit(), 6);
        EXPECT_EQ(fl.pay(), 0);
        expect_wire(raw.recv(), pay_label(6), 1);
    }
}

// Reaches a state the engine itself never leaves its counters in.
class ForgetfulClient : public FlowImpClient {
  public:
    using FlowImpClient::FlowImpClient;
    void forget_bot() { m_send_seqno = -1; }
};

TEST(FlowErrors, bot_outside_idle)
{
    RawPeer raw(zmq::socket_type::server);
    auto port = connected_port("C", ZMQ_CLIENT, raw.bind());
    // Long enough for the connection on a loaded machine: the BOT must leave, only its
    // answer is missing.
    ForgetfulClient imp(port, extract, 2, 500ms);
    Message m;
    EXPECT_FALSE(imp.bot(m));
    imp.forget_bot();
    expect_error<local_error>([&] { imp.bot(m); }, "[flow C] [BOTSEND] bot handshake outside of flow IDLE state");
}

TEST(FlowErrors, giver_sees_the_peers_eot_while_waiting_or_polling)
{
    for (bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "pay() polls" : "put() waits");
        RawServerGiver g;
        ASSERT_NO_FATAL_FAILURE(g.open());
        auto& raw = g.raw;
        auto& imp = g.imp;
        raw.send(pay_label(polling ? 2 : 1), 1);
        auto d = dat_msg("a");
        ASSERT_TRUE(imp.put(d));
        expect_wire(raw.recv(), APP_DAT, 1);
        if (polling) {
            raw.send(EOT, 2);
            std::string what;
            for (int i = 0; i < 400 && what.empty(); ++i) {
                try {
                    imp.pay();
                    std::this_thread::sleep_for(5ms);
                }
                catch (const end_of_transmission& e) {
                    what = e.what();
                }
            }
            EXPECT_EQ(what, "[flow G] [FINACK] flow pay received EOT");
        }
        else {
            // The EOT comes while put waits for credit, after its poll for PAY found none.
            auto put = std::async(std::launch::async, [&] { return imp.put(d); });
            std::this_thread::sleep_for(100ms);
            raw.send(EOT, 2);
            expect_error<end_of_transmission>([&] { put.get(); }, "[flow G] [FINACK] flow get received EOT");
        }
        Message e;
        ASSERT_TRUE(imp.eotack(e));
        expect_wire(raw.recv(), EOT, 2);
        EXPECT_EQ(imp.state_name(), "FIN");
    }
}

// ---- batched credit ----

struct BatchCase {
    Family fam;
    int credit;
    // The batch asked for, and the threshold it acts as (above the total: the total).
    int batch;
    int acts_as;
};

void PrintTo(const BatchCase& c, std::ostream* os)
{
    *os << c.fam.name << " credit " << c.credit << " batch " << c.batch;
}

class FlowBatch : public ::testing::TestWithParam<BatchCase> {};

// Every DAT arrives in order and EOT ends the flow; every PAY the giver takes in, after
// the first of the whole credit, carries at least the batch.
TEST_P(FlowBatch, dat_in_order_eot_ends_and_pay_comes_in_batches)
{
    const auto& c = GetParam();
    auto pp = port_pair(c.fam);
    Flow giver(pp.client, extract, c.credit, 2000ms);
    Flow taker(pp.server, inject, c.credit, 2000ms);
    taker.set_pay_batch(c.batch);
    EXPECT_EQ(taker.pay_batch(), c.batch);
    open_both(taker, giver);
    // Three rounds of the whole credit and one message more: the last batch is partial.
    const int count = 3 * c.credit + 1;
    auto give = std::async(std::launch::async, [&]() -> std::string {
        std::vector<int> pays;
        for (int i = 0; i < count; ++i) {
            auto d = dat_msg(std::to_string(i));
            const int before = giver.credit();
            if (!giver.put(d)) return "put " + std::to_string(i) + " timed out";
            // put takes in at most one PAY: the rise over the one credit spent is its credit.
            const int paid = giver.credit() - before + 1;
            if (paid > 0) pays.push_back(paid);
        }
        if (pays.empty() || pays.front() != c.credit) return "first PAY was not the whole credit";
        for (std::size_t i = 1; i < pays.size(); ++i)
            if (pays[i] < c.acts_as)
                return "PAY " + std::to_string(i) + " carried " + std::to_string(pays[i]) + " < " +
                       std::to_string(c.acts_as);
        return giver.eot() ? "" : "eot timed out";
    });
    const Taken got = take_until_eot(taker, true);
    EXPECT_EQ(got.eot, "[flow S] [FINACK] flow get received EOT");
    EXPECT_EQ(got.count, count);
    EXPECT_TRUE(taker.eotack());
    EXPECT_EQ(give.get(), "");
}

std::vector<BatchCase> batch_cases()
{
    std::vector<BatchCase> v;
    for (const auto& f : families)
        for (int credit : {1, 10, 100}) {
            // 1, a quarter, the total and above it; at credit 1 the first three are one.
            const std::set<int> batches{1, std::max(1, credit / 4), credit, credit + 7};
            for (int batch : batches) v.push_back({f, credit, batch, std::min(batch, credit)});
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, FlowBatch, ::testing::ValuesIn(batch_cases()), [](const auto& info) {
    const auto& c = info.param;
    return std::string(c.fam.name) + "_credit" + std::to_string(c.credit) + "_batch" + std::to_string(c.batch);
});

// Against a plain socket: the PAY goes out at the get that finds the batch returned, not
// before; a batch above the total waits for the whole credit.
TEST(FlowBatchWire, pay_waits_for_the_batch)
{
    struct Case {
        int batch;
        int pays_at;
    };
    for (const auto& k : {Case{4, 4}, Case{25, 10}}) {
        SCOPED_TRACE(k.batch);
        RawPeer raw(zmq::socket_type::client);
        std::string ep;
        auto port = bound_port("T", ZMQ_SERVER, ep);
        raw.connect(ep);
        Flow fl(port, inject, 10, 2000ms);
        fl.set_pay_batch(k.batch);
        raw.send(bot_label(10, "extract"), 0);
        ASSERT_TRUE(fl.bot());
        expect_wire(raw.recv(), bot_label(10, "inject"), 0);
        // The first PAY is the whole credit, whatever the batch.
        raw.send(DAT, 1, "x1");
        auto d = dat_msg("");
        ASSERT_TRUE(fl.get(d));
        expect_wire(raw.recv(), pay_label(10), 1);
        for (int i = 2; i <= k.pays_at; ++i) {
            raw.send(DAT, static_cast<std::uint64_t>(i));
            ASSERT_TRUE(fl.get(d));
            EXPECT_FALSE(raw.recv(20ms).has_value()) << "PAY before the batch, at get " << i;
        }
        EXPECT_EQ(fl.credit(), k.pays_at);
        EXPECT_EQ(fl.pay(), 0);
        expect_wire(raw.recv(), pay_label(k.pays_at), 2);
        // Below the batch, pay() holds the credit back.
        raw.send(DAT, static_cast<std::uint64_t>(k.pays_at + 1));
        ASSERT_TRUE(fl.get(d));
        EXPECT_EQ(fl.pay(), 1);
        EXPECT_FALSE(raw.recv(20ms).has_value());
    }
}

// A giver that stops short of one batch and closes: its EOT needs no credit, so the taker
// holding the returned credit back does not stall the close, from either end.
TEST_P(FlowEnds, fewer_dat_than_the_batch_then_eot_does_not_stall)
{
    for (bool taker_is_server : {true, false}) {
        SCOPED_TRACE(taker_is_server ? "taker is server" : "taker is client");
        auto pp = port_pair(GetParam());
        Flow giver(taker_is_server ? pp.client : pp.server, extract, 100, 2000ms);
        Flow taker(taker_is_server ? pp.server : pp.client, inject, 100, 2000ms);
        taker.set_pay_batch(25);
        if (taker_is_server)
            open_both(taker, giver);
        else
            open_both(giver, taker);
        auto give = give_then_close(giver, 3);
        const Taken got = take_until_eot(taker, false);
        EXPECT_EQ(got.count, 3);
        EXPECT_EQ(taker.credit(), 3);  // returned, never paid
        EXPECT_TRUE(taker.eotack());
        EXPECT_TRUE(give.get());
    }
}

TEST(FlowErrors, pay_batch_below_one_is_refused)
{
    auto pp = port_pair(families[0]);
    Flow taker(pp.server, inject, 4, 0ms);
    for (int bad : {0, -3})
        expect_error<local_error>([&] { taker.set_pay_batch(bad); },
                                  "[flow S] [IDLE] pay batch must be at least 1, not " + std::to_string(bad));
    EXPECT_EQ(taker.pay_batch(), 1);
}

}  // namespace
