// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Ports without discovery: binds, the free-port search, headers, send/recv over the four
// routed socket kinds, SUB ports, going offline and online again.
#include "qel/port.hpp"

#include "qel_test/log_capture.hpp"
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace qel;
using qel_test::in_private_netns;
using qel_test::LogCapture;

namespace {

// A missing key gives "<absent>" instead of "", so a check can tell a header that was never set
// from one that is present but empty. The test with no binds relies on that difference.
std::string header(const headerset_t& hs, const std::string& key)
{
    const auto it = hs.find(key);
    return it == hs.end() ? "<absent>" : it->second;
}

Message make_msg(const std::string& form, const std::string& label,
                 std::initializer_list<std::string> payload)
{
    Message msg(form, level::MessageLevel::info);
    msg.set_label(label);
    for (const auto& p : payload) {
        // This constructor copies the bytes, so the message does not depend on the strings in the
        // initializer list, which are gone once the call ends. An empty string becomes a part of
        // size 0, not a skipped part.
        msg.add(zmq::message_t(p.data(), p.size()));
    }
    return msg;
}

std::string payload_str(const Message& msg, size_t ind)
{
    // at() throws on a missing part, so a message with too few parts fails the test instead of
    // reading past the end.
    return msg.payload().at(ind).to_string();
}

}  // namespace

// ---- binds and the free-port search (own namespace: fixed port numbers) ----

TEST(PortBind, free_port_search_starts_at_49152_and_skips_taken_ports)
{
    // The body reports through the string it returns: "" means success, anything else says what
    // went wrong. The EXPECT_EQ outside the namespace turns that string into a test result, so a
    // new check in here must return its text too.
    const auto err = in_private_netns([]() -> std::string {
        {
            // The inner block ends this port's life, and with it its hold on 49152, before the
            // squatter binds the same number. Without the block the squatter's own bind would
            // throw.
            Port port("p", ZMQ_SERVER, "127.0.0.1");
            port.bind();
            const auto hs = port.do_binds();
            if (header(hs, "qel.port.p.address") != "tcp://127.0.0.1:49152") {
                return "free 49152 not used: " + header(hs, "qel.port.p.address");
            }
        }
        zmq::context_t ctx;
        zmq::socket_t squatter(ctx, zmq::socket_type::router);
        squatter.bind("tcp://127.0.0.1:49152");
        Port port("p", ZMQ_SERVER, "127.0.0.1");
        // Port number 0 asks for the search, as bind() without arguments does with the
        // constructor's host. The squatter holds 49152, so the search has to step on by one and
        // advertise 49153.
        port.bind("127.0.0.1", 0);
        const auto hs = port.do_binds();
        if (header(hs, "qel.port.p.address") != "tcp://127.0.0.1:49153") {
            return "taken 49152 not skipped: " + header(hs, "qel.port.p.address");
        }
        return {};
    });
    EXPECT_EQ(err, "");
}

TEST(PortBind, explicit_port_binds_exactly_that_port_or_throws)
{
    const auto err = in_private_netns([]() -> std::string {
        {
            // This first port shows that 5000 can be bound when free, then leaves the block so
            // that the squatter can take it. A later failure to bind is then due to the squatter
            // alone.
            Port port("p", ZMQ_ROUTER);
            port.bind("127.0.0.1", 5000);
            if (header(port.do_binds(), "qel.port.p.address") != "tcp://127.0.0.1:5000") {
                return "port 5000 not bound";
            }
        }
        zmq::context_t ctx;
        zmq::socket_t squatter(ctx, zmq::socket_type::router);
        squatter.bind("tcp://127.0.0.1:5000");
        Port port("p", ZMQ_ROUTER);
        port.bind("127.0.0.1", 5000);
        try {
            port.do_binds();
            return "taken port 5000 did not throw";
        }
        catch (const zmq::error_t& e) {
            // The error number is compared, not the text, so the port may word the error as it
            // likes as long as EADDRINUSE stays readable through num().
            if (e.num() != EADDRINUSE) {
                return std::string("unexpected error ") + e.what();
            }
        }
        // No other number was tried: 49152 is still free.
        zmq::socket_t probe(ctx, zmq::socket_type::router);
        // The port is still alive at this point, so a number it had fallen back to would still be
        // held and this bind would throw.
        probe.bind("tcp://127.0.0.1:49152");
        return {};
    });
    EXPECT_EQ(err, "");
}

TEST(PortBind, search_on_unbindable_host_exhausts_the_range)
{
    const auto err = in_private_netns([]() -> std::string {
        Port port("p", ZMQ_SERVER, "192.0.2.1");  // not an address of this namespace
        port.bind();
        try {
            port.do_binds();
            return "no exception";
        }
        catch (const std::runtime_error& e) {
            // The search gives up with a std::runtime_error. A zmq::error_t from a single bind
            // derives from std::exception directly and would pass this handler by. The text is
            // compared letter for letter, spelling included, so a change of the port's wording
            // must be made here as well.
            return std::string(e.what()) == "exaused ephemeral ports" ? "" : e.what();
        }
    });
    EXPECT_EQ(err, "");
}

// ---- headers ----

TEST(PortHeaders, two_binds_joined_by_one_space_in_declaration_order)
{
    Port port("out", ZMQ_ROUTER);
    port.bind("tcp://127.0.0.1:*");
    port.bind("inproc://port-headers");
    port.set_header("kind", "depo");
    const auto hs = port.do_binds();
    const auto addr = header(hs, "qel.port.out.address");
    const auto sp = addr.find(' ');
    ASSERT_NE(sp, std::string::npos) << addr;
    EXPECT_EQ(addr.find(' ', sp + 1), std::string::npos) << addr;
    const auto first = addr.substr(0, sp);
    // rfind with start position 0 can match only at the very beginning, which makes it a "starts
    // with" test. The number itself is chosen by the system and cannot be compared.
    EXPECT_EQ(first.rfind("tcp://127.0.0.1:", 0), 0u) << addr;
    EXPECT_EQ(first.find('*'), std::string::npos) << "wildcard port advertised: " << addr;
    EXPECT_EQ(addr.substr(sp + 1), "inproc://port-headers");
    EXPECT_EQ(header(hs, "qel.port.out.socket"), "ROUTER");
    EXPECT_EQ(header(hs, "qel.port.out.kind"), "depo");
    // The three are address, socket and kind; the count catches a header that slips in beside
    // them.
    EXPECT_EQ(hs.size(), 3u);
}

TEST(PortHeaders, no_binds_gives_empty_address_and_each_socket_type_its_name)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {ZMQ_SERVER, "SERVER"}, {ZMQ_CLIENT, "CLIENT"}, {ZMQ_ROUTER, "ROUTER"},
        {ZMQ_DEALER, "DEALER"}, {ZMQ_SUB, "SUB"},       {ZMQ_PUB, "PUB"}};
    for (const auto& [stype, name] : cases) {
        Port port("x", stype);
        // The caller's value for "address" is set first and must lose to the one do_binds() works
        // out. With nothing bound that is an empty string, and the key must still be there, or
        // header() would answer "<absent>".
        port.set_header("address", "overwritten");
        const auto hs = port.do_binds();
        EXPECT_EQ(header(hs, "qel.port.x.address"), "") << name;
        EXPECT_EQ(header(hs, "qel.port.x.socket"), name);
    }
}

// ---- send and receive ----

struct Pairing {
    // The socket kind of the end that binds and hears the first message; it learns the peer's
    // identity from that message.
    int server;
    // The kind of the end that connects and speaks first.
    int client;
};

class PortPair : public ::testing::TestWithParam<Pairing> {};

// The request has to come first: a server-side socket can address a peer only by an identity taken
// from a message it received. The same test body runs for both pairs, so the two families must
// show the same stamps, payload and identity handling.
TEST_P(PortPair, request_and_reply_reach_their_ends_with_stamps)
{
    const auto p = GetParam();
    Port server("srv", p.server);
    server.set_origin(42);
    server.bind("tcp://127.0.0.1:*");
    // The system picks the number during the bind, so the address to connect to is known only from
    // the headers do_binds() returns.
    const auto addr = header(server.do_binds(), "qel.port.srv.address");
    server.online();

    Port client("cli", p.client);
    // The two origins differ on purpose. The reply is the received request sent back, so it enters
    // server.send() carrying 7, and reading 42 at the client proves that the send stamped it anew.
    client.set_origin(7);
    client.connect(addr);
    client.online();

    // Taken before the send, so the granule stamped by send() must lie between this value and the
    // clock read after the receive, both in microseconds.
    const auto before = static_cast<granule_t>(now_us().count());
    // The empty part in the middle checks that part boundaries survive the encoding: losing it
    // would leave two parts, and "z" would move to index 1.
    auto req = make_msg("TEST", "{\"n\":1}", {"alpha", "", std::string(1000, 'z')});
    req.set_seqno(3);
    // The connection may still be completing: send waits for it within its time-out.
    ASSERT_TRUE(client.send(req, time_unit_t{5000}));

    Message got;
    ASSERT_TRUE(server.recv(got, time_unit_t{5000}));
    EXPECT_EQ(got.form(), "TEST");
    EXPECT_EQ(got.label(), "{\"n\":1}");
    EXPECT_EQ(got.level(), level::MessageLevel::info);
    EXPECT_EQ(got.origin(), 7u);
    EXPECT_EQ(got.seqno(), 3u);
    EXPECT_GE(got.granule(), before);
    EXPECT_LE(got.granule(), static_cast<granule_t>(now_us().count()));
    ASSERT_EQ(got.payload().size(), 3u);
    EXPECT_EQ(payload_str(got, 0), "alpha");
    EXPECT_EQ(payload_str(got, 1), "");
    EXPECT_EQ(payload_str(got, 2), std::string(1000, 'z'));
    EXPECT_FALSE(got.remote_id().empty());

    // The reply goes back through the same message, so its identity addresses the client.
    got.set_label("reply");
    ASSERT_TRUE(server.send(got));
    Message back;
    // Planted so that an identity left over from an earlier use shows up; recv() on the client
    // side has to clear it, not merely leave it alone.
    back.set_remote_id("stale");
    ASSERT_TRUE(client.recv(back, time_unit_t{5000}));
    EXPECT_EQ(back.label(), "reply");
    EXPECT_EQ(back.origin(), 42u);
    EXPECT_EQ(back.remote_id(), "") << "client side keeps no identity";
}

INSTANTIATE_TEST_SUITE_P(RoutedKinds, PortPair,
                         ::testing::Values(Pairing{ZMQ_SERVER, ZMQ_CLIENT},
                                           Pairing{ZMQ_ROUTER, ZMQ_DEALER}),
                         [](const auto& info) {
                             // Gives the names SERVER_CLIENT and ROUTER_DEALER. GoogleTest wants
                             // unique names made of letters, digits and underscores, so a new pair
                             // must keep to that.
                             return sock_type_name(info.param.server) + "_" +
                                    sock_type_name(info.param.client);
                         });

TEST(PortSendRecv, origin_defaults_to_zero_and_keeps_the_message_origin)
{
    Port server("srv", ZMQ_SERVER);
    server.bind("tcp://127.0.0.1:*");
    const auto addr = header(server.do_binds(), "qel.port.srv.address");
    server.online();
    Port client("cli", ZMQ_CLIENT);
    client.connect(addr);
    client.online();

    Message fresh("FRSH");
    client.send(fresh);
    Message own("OWN ");
    // Origin 99 and granule 1 are set by hand. Without an origin on the port the 99 stays, while
    // the granule 1 is replaced by the send time, which the check for a value above 1 confirms.
    own.set_coord(99, 1);
    client.send(own);
    // From here on the port has an origin, which overrides the message's: the next message also
    // carries 99 but arrives with 5.
    client.set_origin(5);
    Message later("LATR");
    later.set_coord(99, 1);
    client.send(later);

    // Listed in the order of sending. One connection keeps that order, so each receive can be
    // matched with its row.
    const std::vector<std::pair<std::string, origin_t>> expect = {
        {"FRSH", 0}, {"OWN ", 99}, {"LATR", 5}};
    for (const auto& [form, origin] : expect) {
        Message got;
        ASSERT_TRUE(server.recv(got, time_unit_t{5000}));
        EXPECT_EQ(got.form(), form);
        EXPECT_EQ(got.origin(), origin) << form;
        EXPECT_GT(got.granule(), 1u) << "granule is always the send time";
    }
}

TEST(PortSendRecv, recv_times_out_untouched_or_waits_without_limit)
{
    Port server("srv", ZMQ_ROUTER);
    server.bind("tcp://127.0.0.1:*");
    const auto addr = header(server.do_binds(), "qel.port.srv.address");
    server.online();

    // The form and the identity are markers: a receive that times out must leave both as they are.
    Message msg("KEEP");
    msg.set_remote_id("id");
    EXPECT_FALSE(server.recv(msg, time_unit_t{0}));
    EXPECT_FALSE(server.recv(msg, time_unit_t{50}));
    EXPECT_EQ(msg.form(), "KEEP");
    EXPECT_EQ(msg.remote_id(), "id");

    // The port is created inside the thread that uses it, since ZeroMQ sockets must not be shared
    // freely between threads. The address is captured by value for the same reason of
    // independence.
    auto sender = std::async(std::launch::async, [addr] {
        Port client("cli", ZMQ_DEALER);
        client.connect(addr);
        client.online();
        // Gives the main thread time to enter its receive first; a message already queued would be
        // returned at once and the wait would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Message m("LATE");
        client.send(m);
        // Stay connected until the message has surely left.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    EXPECT_TRUE(server.recv(msg));
    EXPECT_EQ(msg.form(), "LATE");
    // Waits for the sender and rethrows here any exception raised in its thread.
    sender.get();
}

// A caller who set the socket's own time-outs through socket() finds them again after
// waits of every outcome: the waits set them per slice and put them back.
TEST(PortSendRecv, waits_keep_the_time_outs_set_through_socket)
{
    Port server("srv", ZMQ_SERVER);
    server.bind("tcp://127.0.0.1:*");
    const auto addr = header(server.do_binds(), "qel.port.srv.address");
    server.online();
    Port client("cli", ZMQ_CLIENT);
    client.connect(addr);
    client.online();
    for (Port* p : {&server, &client}) {
        // The two values differ from each other, so a wait that restored one option with the
        // other's value would be noticed.
        p->socket().set(zmq::sockopt::rcvtimeo, 777);
        p->socket().set(zmq::sockopt::sndtimeo, 888);
    }
    const auto kept = [](Port& p) {
        return p.socket().get(zmq::sockopt::rcvtimeo) == 777 &&
               p.socket().get(zmq::sockopt::sndtimeo) == 888;
    };
    Message msg;
    EXPECT_FALSE(server.recv(msg, time_unit_t{150}));  // timed out
    EXPECT_TRUE(kept(server));
    Message ask("ASK");
    ASSERT_TRUE(client.send(ask, time_unit_t{5000}));
    EXPECT_TRUE(server.recv(msg, time_unit_t{5000}));  // a message
    EXPECT_TRUE(kept(server));
    Message answer("ANSR");
    // The identity comes from the request just received into msg, so this line must run before msg
    // is reused for the client's receive.
    answer.set_remote_id(msg.remote_id());
    ASSERT_TRUE(server.send(answer, time_unit_t{5000}));
    EXPECT_TRUE(client.recv(msg, time_unit_t{5000}));
    EXPECT_EQ(msg.form(), "ANSR");
    EXPECT_TRUE(kept(client));
    EXPECT_TRUE(kept(server));
}

TEST(PortSendRecv, server_send_without_identity_throws)
{
    Port server("srv", ZMQ_SERVER);
    server.bind("tcp://127.0.0.1:*");
    server.do_binds();
    server.online();
    Message msg("NOID");
    // Any exception type passes: the test fixes that the send is refused, not how the error is
    // worded.
    EXPECT_ANY_THROW(server.send(msg));
}

// ---- other socket types are used through socket() ----

TEST(PortSub, sub_port_works_through_socket_but_not_send_recv)
{
    Port pub("pub", ZMQ_PUB);
    pub.bind("tcp://127.0.0.1:*");
    const auto addr = header(pub.do_binds(), "qel.port.pub.address");
    pub.online();

    Port sub("sub", ZMQ_SUB);
    sub.connect(addr);
    sub.online();
    Message msg("NONE");
    EXPECT_FALSE(sub.recv(msg, time_unit_t{0})) << "nothing readable: no throw";
    sub.subscribe("");

    // Slow joiner: publish until the subscription has arrived.
    zmq::message_t got;
    // PUB discards what nobody has subscribed to yet, so one send could vanish. The loop publishes
    // up to 200 times, 10 ms apart, which gives the subscription about two seconds to arrive.
    for (int i = 0; i < 200; ++i) {
        pub.socket().send(zmq::str_buffer("hello"), zmq::send_flags::none);
        if (sub.socket().recv(got, zmq::recv_flags::dontwait)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got.to_string(), "hello");

    // Something must be readable for the next check: on an empty SUB socket recv() returns false,
    // as shown above, and throws only once a message is there to be read.
    pub.socket().send(zmq::str_buffer("again"), zmq::send_flags::none);
    try {
        sub.recv(msg, time_unit_t{5000});
        ADD_FAILURE() << "recv on SUB did not throw";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Port::recv: unsupported socket type");
    }
    try {
        sub.send(msg);
        ADD_FAILURE() << "send on SUB did not throw";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Port::send: unsupported socket type");
    }
}

TEST(PortSub, subscribe_on_other_sockets_does_nothing)
{
    Port dealer("d", ZMQ_DEALER);
    EXPECT_NO_THROW(dealer.subscribe("abc"));
}

TEST(PortSub, prefix_subscription_filters)
{
    Port pub("pub", ZMQ_PUB);
    pub.bind("tcp://127.0.0.1:*");
    const auto addr = header(pub.do_binds(), "qel.port.pub.address");
    pub.online();
    Port sub("sub", ZMQ_SUB);
    // Here the subscription is made before connect and online, so the port must accept it in that
    // order too.
    sub.subscribe("keep");
    sub.connect(addr);
    sub.online();

    zmq::message_t got;
    for (int i = 0; i < 200; ++i) {
        // "drop" goes out before "keep" in each round, so without the filter the first message
        // received would be "drop".
        pub.socket().send(zmq::str_buffer("drop"), zmq::send_flags::none);
        pub.socket().send(zmq::str_buffer("keep"), zmq::send_flags::none);
        if (sub.socket().recv(got, zmq::recv_flags::dontwait)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got.to_string(), "keep");
    // Reads what further rounds left in the queue, so that a "drop" arriving later is caught as
    // well.
    while (sub.socket().recv(got, zmq::recv_flags::dontwait)) {
        EXPECT_EQ(got.to_string(), "keep");
    }
}

// ---- offline and online again ----

TEST(PortLifecycle, offline_unbinds_and_online_again_binds_afresh)
{
    Port server("srv", ZMQ_SERVER);
    server.bind("tcp://127.0.0.1:*");
    const auto first = header(server.do_binds(), "qel.port.srv.address");
    server.online();
    server.online();  // a second call does nothing
    server.offline();
    server.offline();

    // The first endpoint is free again.
    {
        // A plain socket in a context of its own tests whether the system has released the TCP
        // address. The block then frees it again.
        zmq::context_t ctx;
        zmq::socket_t probe(ctx, zmq::socket_type::router);
        EXPECT_NO_THROW(probe.bind(first));
    }

    // The same declaration is carried out a second time. An address kept from the first round
    // would be joined to the new one by a space, which the next check looks for.
    const auto second = header(server.do_binds(), "qel.port.srv.address");
    EXPECT_EQ(second.find(' '), std::string::npos) << "old bind not forgotten: " << second;
    server.online();

    Port client("cli", ZMQ_CLIENT);
    client.connect(second);
    client.online();
    Message m("AGIN");
    client.send(m);
    Message got;
    ASSERT_TRUE(server.recv(got, time_unit_t{5000}));
    EXPECT_EQ(got.form(), "AGIN");
}

TEST(PortLifecycle, fixed_endpoint_rebinds_at_once_after_offline)
{
    std::string fixed;
    {
        // The scout obtains a number that is free right now and gives it back, so the test has a
        // fixed endpoint without hard-coding one.
        Port scout("scout", ZMQ_ROUTER);
        scout.bind("tcp://127.0.0.1:*");
        fixed = header(scout.do_binds(), "qel.port.scout.address");
        scout.offline();
    }
    Port port("fixed", ZMQ_ROUTER);
    port.bind(fixed);
    // offline() must have released the endpoint by the time it returns; if the release lagged
    // behind, the next round's bind would find the address in use.
    for (int round = 0; round < 5; ++round) {
        ASSERT_NO_THROW(port.do_binds()) << "round " << round;
        port.online();
        port.offline();
    }
}

TEST(PortLifecycle, inproc_does_not_join_two_ports)
{
    // An inproc name is known only within one ZeroMQ context. That the message never arrives shows
    // that the two ports do not share one.
    Port a("a", ZMQ_SERVER);
    a.bind("inproc://lonely");
    a.do_binds();
    a.online();
    Port b("b", ZMQ_CLIENT);
    b.connect("inproc://lonely");
    b.online();
    Message m("LOST");
    b.send(m);
    Message got;
    EXPECT_FALSE(a.recv(got, time_unit_t{100}));
}

TEST(PortLifecycle, online_without_peer_refuses_connects_by_name)
{
    Port port("p", ZMQ_CLIENT);
    // A connect by node and port name has to be resolved to an address first, and this standalone
    // port has nothing to resolve it with.
    port.connect("node", "port");
    EXPECT_THROW(port.online(), std::runtime_error);
    port.offline();  // still offline: nothing to undo
}

TEST(PortLifecycle, declarations_and_online_are_logged)
{
    // online() carries the binds out, so the explicit port must be free: one the system
    // just gave and took back.
    int free_port = 0;
    {
        zmq::context_t ctx;
        zmq::socket_t probe(ctx, zmq::socket_type::router);
        probe.bind("tcp://127.0.0.1:*");
        const std::string ep = probe.get(zmq::sockopt::last_endpoint);
        free_port = std::stoi(ep.substr(ep.rfind(':') + 1));
    }
    LogCapture cap;
    {
        Port port("lg", ZMQ_DEALER, "127.0.0.1");
        port.bind();
        port.bind("127.0.0.1", free_port);
        port.bind("inproc://x");
        port.connect("inproc://y");
        port.online();
    }
    EXPECT_TRUE(cap.contains("debug [port lg] bind default"));
    // bind() logs two lines, this one and the host/port line with number 0 checked next; no other
    // call here declares number 0.
    EXPECT_TRUE(cap.contains("debug [port lg] bind host/port: 127.0.0.1:0"));
    EXPECT_TRUE(cap.contains("debug [port lg] bind host/port: 127.0.0.1:" + std::to_string(free_port)));
    EXPECT_TRUE(cap.contains("debug [port lg] bind address: inproc://x"));
    // The one connect is by address and none is by name, hence 0+1. The three binds are the
    // default, the explicit number and the inproc address.
    EXPECT_TRUE(cap.contains("debug [port lg] going online with 1(0+1) connects, 3 binds"));
    EXPECT_TRUE(cap.contains("debug [port lg] connect to inproc://y"));
}

// ---- malformed input from the network ----

TEST(PortMalformed, recv_drops_malformed_messages_and_returns_the_next_good_one)
{
    struct Case {
        const char* name;
        int server;
        int raw_client;
        std::vector<std::string> frames;  // one send per frame list, multipart
    };
    // The explicit lengths here and below matter: without one, a string built from a literal stops
    // at its first zero byte.
    const std::string bad_encoding("\xff\x00\x00", 3);          // length past the end
    const std::string short_coord = std::string("\x03QEL", 4);  // one frame, no coord frame
    const std::vector<Case> cases = {
        {"router_junk_prefix", ZMQ_ROUTER, ZMQ_DEALER, {"", "junk", std::string(24, '\0')}},
        {"router_short_coord", ZMQ_ROUTER, ZMQ_DEALER, {"", "QEL4TEST", "abc"}},
        {"router_no_coord", ZMQ_ROUTER, ZMQ_DEALER, {""}},
        {"server_bad_encoding", ZMQ_SERVER, ZMQ_CLIENT, {bad_encoding}},
        {"server_one_frame", ZMQ_SERVER, ZMQ_CLIENT, {short_coord}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Port server("srv", c.server);
        server.bind("tcp://127.0.0.1:*");
        const auto addr = header(server.do_binds(), "qel.port.srv.address");
        server.online();

        zmq::context_t ctx;
        zmq::socket_t raw(ctx, c.raw_client);
        raw.connect(addr);
        // All frames but the last carry sndmore, so a row of three goes out as one message of
        // three parts. The CLIENT rows have a single frame, since that socket kind does not send
        // multipart messages.
        for (size_t i = 0; i < c.frames.size(); ++i) {
            raw.send(zmq::buffer(c.frames[i]), i + 1 < c.frames.size() ? zmq::send_flags::sndmore
                                                                       : zmq::send_flags::none);
        }
        Message good = make_msg("GOOD", "", {"p"});
        // This message bypasses Port::send(), which would have stamped it, so its coordinates are
        // set by hand.
        good.set_coord(1, 1);
        auto parts = good.toparts();
        if (c.raw_client == ZMQ_DEALER) {
            send_dealer(raw, parts);
        }
        else {
            send_client(raw, parts);
        }

        Message got;
        // The bad message went first over the same connection, so this single call has to drop it
        // and carry on to the good one.
        ASSERT_TRUE(server.recv(got, time_unit_t{5000}));
        EXPECT_EQ(got.form(), "GOOD");
        // With a linger of 0 the context can end at once, even if something were still unsent.
        raw.set(zmq::sockopt::linger, 0);
    }
}

// A flood of input that cannot be decoded: each message is dropped, the message given to
// recv stays as it was (remote identity included), the warnings stay a few lines, and the
// next good message still arrives.
TEST(PortMalformed, a_flood_of_junk_leaves_msg_untouched_and_logs_a_few_lines)
{
    // The limiter counts per call site over one-second windows: start a fresh window, so
    // earlier tests' drops do not use up this one's lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // One capture spans both rounds of the loop, so the line count at the end covers 400 junk
    // messages in all.
    LogCapture cap;
    constexpr int junk = 200;
    for (const auto& [server_kind, raw_kind] : {std::pair{ZMQ_SERVER, ZMQ_CLIENT}, std::pair{ZMQ_ROUTER, ZMQ_DEALER}}) {
        SCOPED_TRACE(sock_type_name(server_kind));
        Port server("flood", server_kind);
        server.bind("tcp://127.0.0.1:*");
        const auto addr = header(server.do_binds(), "qel.port.flood.address");
        server.online();
        zmq::context_t ctx;
        zmq::socket_t raw(ctx, raw_kind);
        raw.set(zmq::sockopt::linger, 0);
        raw.connect(addr);
        for (int i = 0; i < junk; ++i) {
            zmq::multipart_t parts;
            parts.addstr("JUNK");  // no "QEL" prefix
            parts.addstr(std::string(24, '\0'));
            if (raw_kind == ZMQ_DEALER) send_dealer(raw, parts);
            else send_client(raw, parts);
        }
        Message kept = make_msg("KEEP", "{\"mine\":1}", {"x"});
        // An identity set by the caller shows whether recv() writes into the message before it
        // knows that the input can be decoded.
        kept.set_remote_id("caller's");
        // Only junk so far: nothing for the caller, and its message as it was.
        EXPECT_FALSE(server.recv(kept, time_unit_t{300}));
        EXPECT_EQ(kept.form(), "KEEP");
        EXPECT_EQ(kept.label(), "{\"mine\":1}");
        EXPECT_EQ(kept.remote_id(), "caller's");
        ASSERT_EQ(kept.payload().size(), 1u);

        Message good = make_msg("GOOD", "", {"p"});
        auto parts = good.toparts();
        if (raw_kind == ZMQ_DEALER) send_dealer(raw, parts);
        else send_client(raw, parts);
        ASSERT_TRUE(server.recv(kept, time_unit_t{5000}));
        EXPECT_EQ(kept.form(), "GOOD");
    }
    // Two floods through one call site: a few lines per second, then a count.
    const auto text = cap.text();
    std::size_t lines = 0;
    // find() starts at the current position and the increment steps past the start of the match,
    // so each line is counted once and the loop ends at npos.
    for (std::size_t at = 0; (at = text.find("warning [port flood] dropped", at)) != std::string::npos; ++at) ++lines;
    // The lower bound matters as much as the upper one: drops must not go by without any warning.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 6u) << "two floods of " << junk << " became " << lines << " lines";
}

// Without a bounded linger, terminating the port's context would wait for ever for a peer
// that never comes.
TEST(PortLifecycle, destruction_with_undeliverable_messages_completes)
{
    for (const int stype : {ZMQ_DEALER, ZMQ_CLIENT}) {
        // Held by a unique_ptr so that ownership can move into another thread, where the
        // destructor runs while this one watches the clock.
        auto port = std::make_unique<Port>("lost", stype);
        port->bind("tcp://127.0.0.1:*");
        port->do_binds();
        port->online();
        // A connect made on the socket directly stays in place at destruction.
        port->socket().connect("tcp://127.0.0.1:9");
        Message m("GONE");
        // No connection ever completes, so the message is not queued on one: the send
        // ends at its time-out instead.
        EXPECT_FALSE(port->send(m, time_unit_t{200})) << sock_type_name(stype);
        auto done = std::async(std::launch::async, [p = std::move(port)]() mutable { p.reset(); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << sock_type_name(stype) << " port hangs in its destructor";
    }
}

// A standalone port bound and then put online bound nothing, silently: its peers' sends
// waited and its receives timed out. online() now does the binds nobody did.
TEST(PortOnline, standalone_port_bound_then_online_binds_what_it_declared)
{
    Port server("srv", ZMQ_SERVER);
    server.bind("tcp://127.0.0.1:*");
    server.online();
    // No headers were asked for, so the address the system chose is read from the socket itself.
    // An endpoint without the expected start means that online() bound nothing.
    const std::string ep = server.socket().get(zmq::sockopt::last_endpoint);
    ASSERT_EQ(ep.rfind("tcp://127.0.0.1:", 0), 0u) << "nothing bound: '" << ep << "'";
    Port client("cli", ZMQ_CLIENT);
    client.connect(ep);
    client.online();
    Message hello = make_msg("HELO", "", {"x"});
    ASSERT_TRUE(client.send(hello, time_unit_t{10000}));
    Message got;
    ASSERT_TRUE(server.recv(got, time_unit_t{10000}));
    EXPECT_EQ(got.form(), "HELO");
    // Offline, then online again: bound again, not twice.
    server.offline();
    server.online();
    EXPECT_NE(std::string(server.socket().get(zmq::sockopt::last_endpoint)), "");
}

// An address in use was reported by ZeroMQ's "Address already in use" alone.
TEST(PortOnline, address_in_use_fails_naming_port_endpoint_and_remedy)
{
    zmq::context_t ctx;
    zmq::socket_t squatter(ctx, zmq::socket_type::router);
    squatter.bind("tcp://127.0.0.1:*");
    const std::string taken = squatter.get(zmq::sockopt::last_endpoint);
    // Binds are carried out either by do_binds() or by online(); both ways must report the same
    // error. A new port is made for each, so the first failure cannot affect the second.
    for (const bool through_do_binds : {true, false}) {
        Port port("p", ZMQ_SERVER);
        port.bind(taken);
        try {
            if (through_do_binds)
                port.do_binds();
            else
                port.online();
            ADD_FAILURE() << "a bind of an address in use did not throw";
        } catch (const zmq::error_t& e) {
            // The handler takes zmq::error_t, so callers who catch ZeroMQ errors and test num()
            // keep working although the text now says more.
            EXPECT_EQ(e.num(), EADDRINUSE);
            EXPECT_EQ(std::string(e.what()), "[port p] cannot bind " + taken +
                                                 ": Address already in use; another socket holds it: stop it, "
                                                 "or bind another port (0 or * takes a free one)");
        }
    }
}
