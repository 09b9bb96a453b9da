// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Nodes: their ports, the host look-up, going online with discovery, connects by name,
// nodes in separate namespaces. The program moves into a network namespace of its own at
// start-up (qel_test/netns.hpp); discovery tests skip when it cannot.
#include "qel/node.hpp"
#include "qel/peer.hpp"

#include "qel_test/log_capture.hpp"
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

// Moves into a network namespace of its own before any thread exists.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace qel;
using qel_test::in_private_netns;
using qel_test::LogCapture;

namespace {

// Names unique to this process and call, since other test processes share the network.
std::string uniq(const std::string& base)
{
    // The process number separates concurrent test programs and the counter separates calls. It is
    // shared by all bases: uniq("a") and then uniq("b") in process 4711 could give "a-4711-0" and
    // "b-4711-1".
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::string header(const headerset_t& hs, const std::string& key)
{
    // The marker keeps a missing header apart from one that is present but empty, and it shows up
    // in the message of a failed comparison.
    const auto it = hs.find(key);
    return it == hs.end() ? "<absent>" : it->second;
}

// Request from `from`, reply from `to`; true when both arrive intact.
::testing::AssertionResult round_trip(Port& from, Port& to, const std::string& label)
{
    Message req("PING");
    req.set_label(label);
    from.send(req);
    Message got;
    if (!to.recv(got, time_unit_t{10000})) {
        return ::testing::AssertionFailure() << "request " << label << " lost";
    }
    if (got.label() != label) {
        return ::testing::AssertionFailure() << "request label " << got.label();
    }
    // The received message is relabelled and sent back instead of a new one: a SERVER or ROUTER
    // has to know which peer to answer, and only the received message can tell it.
    got.set_label("re:" + label);
    to.send(got);
    Message back;
    if (!from.recv(back, time_unit_t{10000})) {
        return ::testing::AssertionFailure() << "reply to " << label << " lost";
    }
    if (back.label() != "re:" + label) {
        return ::testing::AssertionFailure() << "reply label " << back.label();
    }
    return ::testing::AssertionSuccess();
}

// Waits (bounded) until the observer knows exactly one peer of that name; its identifier.
uuid_t wait_single(Peer& obs, const std::string& nick, const uuid_t& not_this = {})
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        obs.poll(std::chrono::milliseconds(200));
        obs.drain();
        const auto m = obs.nickmatch(nick);
        // While a departed node is still known beside its successor there are two matches and the
        // wait goes on. If only the old one is known, not_this rules it out. Both checks are
        // needed to return the new identifier.
        if (m.size() == 1 && m.front() != not_this) {
            return m.front();
        }
    }
    // On time-out the result is empty, which callers must test before they ask for the peer's
    // details.
    return {};
}

}  // namespace

// ---- ports of a node (no discovery) ----

TEST(NodePorts, port_is_created_once_and_keeps_its_type)
{
    Node node("n", 3, "127.0.0.1");
    EXPECT_EQ(node.hostname(), "127.0.0.1");
    EXPECT_EQ(node.port("missing"), nullptr);
    EXPECT_TRUE(node.portnames().empty()) << "port(name) created something";

    auto s1 = node.port("zeta", ZMQ_SERVER);
    auto s2 = node.port("zeta", ZMQ_SERVER);
    // Asking for an existing name with another type gives back the SERVER port already there; the
    // type counts only at creation.
    auto s3 = node.port("zeta", ZMQ_CLIENT);
    auto a = node.port("alpha", ZMQ_DEALER);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1, s3);
    EXPECT_EQ(sock_type(s3->socket()), ZMQ_SERVER);
    EXPECT_EQ(node.port("alpha"), a);
    // The names come in order of creation: sorted, "alpha" would be first.
    EXPECT_EQ(node.portnames(), (std::vector<std::string>{"zeta", "alpha"}));
}

TEST(NodePorts, set_origin_reaches_existing_and_later_ports)
{
    Node node("n", 3, "127.0.0.1");
    auto srv = node.port("srv", ZMQ_SERVER);
    auto early = node.port("early", ZMQ_CLIENT);
    // Set between the creation of the two client ports, so that one must be updated and the other
    // must inherit the value.
    node.set_origin(11);
    auto late = node.port("late", ZMQ_CLIENT);
    EXPECT_EQ(node.origin(), 11u);

    srv->bind("tcp://127.0.0.1:*");
    const auto addr = header(srv->do_binds(), "qel.port.srv.address");
    // Neither client sets an origin itself, so the 11 seen by the server can only stem from the
    // node.
    for (auto& cli : {early, late}) {
        cli->connect(addr);
        cli->online();
        Message m("ORIG");
        cli->send(m);
        Message got;
        ASSERT_TRUE(srv->recv(got, time_unit_t{5000}));
        EXPECT_EQ(got.origin(), 11u) << cli->name();
    }
}

TEST(NodePorts, ports_outlive_the_node_offline)
{
    portptr_t kept;
    {
        Node node("n", 1, "127.0.0.1");
        // The shared pointer kept outside the block is what holds the port once the node is
        // destroyed.
        kept = node.port("keep", ZMQ_DEALER);
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->name(), "keep");
    Message m("NONE");
    // A zero time-out must return at once with false: the port is still usable as an object but
    // has no one to hear from.
    EXPECT_FALSE(kept->recv(m, time_unit_t{0}));
}

// ---- host look-up (own namespaces: the beacon must never run in the real network) ----

TEST(NodeHost, lookup_without_interface_falls_back_to_loopback_and_keeps_signals)
{
    // The body runs in a child process, where a failed expectation would not reach this one. It
    // reports by text instead: empty means success, anything else names the failure.
    const auto err = in_private_netns([]() -> std::string {
        catch_signals();
        // Taken after catch_signals(), so the baseline is the library's own handler. CZMQ can
        // install handlers of its own when it initialises, and the beacon look-up must not leave
        // one behind.
        struct sigaction before {};
        sigaction(SIGINT, nullptr, &before);
        LogCapture cap;
        Node node("lonely", 1);
        if (node.hostname() != "127.0.0.1") {
            return "host " + node.hostname();
        }
        // Loopback is the intended fallback here: one info line, and CZMQ's line saying the
        // same reaches our logger at debug instead of stdout.
        if (!cap.contains("info [node lonely] beacon found no usable interface, using host 127.0.0.1") ||
            !cap.contains("debug [czmq] No broadcast interface found") || cap.contains("warning") ||
            cap.contains("error")) {
            return "not one info line: " + cap.text();
        }
        struct sigaction after {};
        sigaction(SIGINT, nullptr, &after);
        if (after.sa_handler != before.sa_handler) {
            return "the beacon replaced the SIGINT handler";
        }
        // Default binds work on that host.
        auto port = node.port("p", ZMQ_SERVER);
        port->bind();
        const auto addr = header(port->do_binds(), "qel.port.p.address");
        // The namespace is new and no other program holds a port in it, so the exact number can be
        // expected.
        return addr == "tcp://127.0.0.1:49152" ? "" : "bound " + addr;
    });
    EXPECT_EQ(err, "");
}

TEST(NodeHost, lookup_finds_the_broadcast_interface_address)
{
    const auto err = in_private_netns([]() -> std::string {
        if (std::system("ip link add qv0 type veth peer name qv1 && ip addr add 10.98.0.1/24 brd + dev qv0"
                        " && ip link set qv0 up && ip link set qv1 up") != 0) {
            return "veth set-up failed";
        }
        Node node("veth", 1);
        return node.hostname() == "10.98.0.1" ? "" : "host " + node.hostname();
    });
    EXPECT_EQ(err, "");
}

// ---- going online with discovery ----

struct Kinds {
    int server;
    int client;
};

// Carries nothing but the pair of socket types; the suite below runs the same test for each pair.
class NodeByName : public ::testing::TestWithParam<Kinds> {};

TEST_P(NodeByName, connect_by_node_and_port_name_reaches_every_endpoint)
{
    REQUIRE_PRIVATE_NETNS();
    const auto kinds = GetParam();
    const auto srv_nick = uniq("srv");
    Node srv(srv_nick, 1, "127.0.0.1");
    auto out = srv.port("out", kinds.server);
    // The default bind and the wildcard bind give the port two addresses to advertise, hence the
    // two connects counted below.
    out->bind();
    out->bind("tcp://127.0.0.1:*");
    srv.online();

    LogCapture cap;
    Node cli(uniq("cli"), 2, "127.0.0.1");
    auto in = cli.port("in", kinds.client);
    in->connect(srv_nick, "out");
    cli.online();

    // Both advertised endpoints are connected.
    const auto& text = cap.text();
    size_t connects = 0;
    // Each hit moves pos one character on, or find() would return the same line for ever.
    for (size_t pos = 0; (pos = text.find("[port in] connect to " + srv_nick + ":out at tcp://", pos)) !=
                         std::string::npos;
         ++pos) {
        ++connects;
    }
    EXPECT_EQ(connects, 2u) << text;
    EXPECT_TRUE(cap.contains("[port in] 1 peers match " + srv_nick));
    // CLIENT and DEALER deal their messages round-robin, so several trips exercise both
    // connections. Both end at the same port, which answers whichever one a request took.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(round_trip(*in, *out, std::to_string(i)));
    }
}

INSTANTIATE_TEST_SUITE_P(RoutedKinds, NodeByName,
                         ::testing::Values(Kinds{ZMQ_SERVER, ZMQ_CLIENT},
                                           Kinds{ZMQ_ROUTER, ZMQ_DEALER}),
                         [](const auto& info) {
                             // The generator returns the suffix of the test's name, and googletest
                             // accepts only letters, digits and underscores there, hence the
                             // joining underscore.
                             return sock_type_name(info.param.server) + "_" +
                                    sock_type_name(info.param.client);
                         });

// Each online() waits until the other node is found, so a node must announce itself before it
// waits for its connects; otherwise neither would ever see the other.
TEST(NodeOnline, nodes_whose_ports_name_each_other_both_come_online)
{
    REQUIRE_PRIVATE_NETNS();
    const auto a_nick = uniq("a");
    const auto b_nick = uniq("b");
    auto run = [](const std::string& me, const std::string& other) {
        auto node = std::make_unique<Node>(me, 5, "127.0.0.1");
        node->port("serve", ZMQ_SERVER)->bind();
        node->port("ask", ZMQ_CLIENT)->connect(other, "serve");
        node->online();
        return node;
    };
    // Two threads are needed: called one after the other, the first online() would wait for a node
    // that does not exist yet.
    auto fa = std::async(std::launch::async, run, a_nick, b_nick);
    auto fb = std::async(std::launch::async, run, b_nick, a_nick);
    ASSERT_EQ(fa.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto a = fa.get();
    auto b = fb.get();
    // One trip in each direction, since each node has both a serving and an asking port and the
    // two connections are independent.
    EXPECT_TRUE(round_trip(*a->port("ask"), *b->port("serve"), "a-to-b"));
    EXPECT_TRUE(round_trip(*b->port("ask"), *a->port("serve"), "b-to-a"));
}

TEST(NodeOnline, node_name_found_under_two_identifiers_connects_to_both)
{
    REQUIRE_PRIVATE_NETNS();
    const auto nick = uniq("twin");
    Node one(nick, 1, "127.0.0.1");
    Node two(nick, 2, "127.0.0.1");
    auto out1 = one.port("out", ZMQ_SERVER);
    auto out2 = two.port("out", ZMQ_SERVER);
    out1->bind("tcp://127.0.0.1:*");
    out2->bind("tcp://127.0.0.1:*");
    one.online();
    two.online();

    // A peer that already knows both, so that the wait ends with two matches.
    Peer obs(uniq("obs"), {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (obs.nickmatch(nick).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        obs.poll(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(obs.nickmatch(nick).size(), 2u);

    // A port that belongs to no node can go online too, given a Peer to resolve names with. Here
    // that Peer already knows both twins.
    Port in("in", ZMQ_CLIENT);
    in.connect(nick, "out");
    in.online(obs);
    // CLIENT deals round-robin over its completed connections: once both are complete,
    // messages reach each server. (Until then a send goes to whichever is complete.)
    bool got1 = false, got2 = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(got1 && got2) && std::chrono::steady_clock::now() < until) {
        Message m("TWIN");
        ASSERT_TRUE(in.send(m, time_unit_t{5000}));
        Message got;
        // The |= operator does not short-circuit, so both servers are read in every round and a
        // flag once true stays true. With || a server already heard from would no longer be
        // drained.
        got1 |= out1->recv(got, time_unit_t{20});
        got2 |= out2->recv(got, time_unit_t{20});
    }
    EXPECT_TRUE(got1) << "the first twin got nothing";
    EXPECT_TRUE(got2) << "the second twin got nothing";
}

TEST(NodeOnline, port_without_binds_is_found_lacking_address_and_connects_nothing)
{
    REQUIRE_PRIVATE_NETNS();
    const auto srv_nick = uniq("bare");
    Node srv(srv_nick, 1, "127.0.0.1");
    srv.port("out", ZMQ_SERVER);  // no binds
    srv.online();

    LogCapture cap;
    Node cli(uniq("cli"), 2, "127.0.0.1");
    auto in = cli.port("in", ZMQ_CLIENT);
    in->connect(srv_nick, "out");
    cli.online();
    // A peer without an address is no error: the node comes online and only the log tells that
    // nothing was connected.
    EXPECT_TRUE(cli.is_online());
    EXPECT_TRUE(cap.contains("warning [port in] found " + srv_nick + ":out ("))
        << cap.text();
    // The text between the two fragments holds the peer's identifier, which differs in every run,
    // so the line is matched in two parts.
    EXPECT_TRUE(cap.contains(") lacking address header"));
    EXPECT_FALSE(cap.contains("[port in] connect to " + srv_nick + ":out at"));
}

TEST(NodeOnline, unusable_advertised_address_is_skipped_and_the_others_connected)
{
    REQUIRE_PRIVATE_NETNS();
    // This port stands outside any node, so the address header that srv announces is exactly the
    // one written by hand below.
    Port out("out", ZMQ_SERVER);
    out.bind("tcp://127.0.0.1:*");
    const auto good = header(out.do_binds(), "qel.port.out.address");
    out.online();
    // A node that advertises its port's addresses by hand, two of them unusable.
    const auto srv_nick = uniq("odd");
    Node srv(srv_nick, 1, "127.0.0.1");
    srv.online({{"qel.port.out.address", "nosuch://x " + good + " garbage"}});

    LogCapture cap;
    Node cli(uniq("cli"), 2, "127.0.0.1");
    auto in = cli.port("in", ZMQ_CLIENT);
    in->connect(srv_nick, "out");
    EXPECT_NO_THROW(cli.online());
    EXPECT_TRUE(cli.is_online());
    EXPECT_TRUE(cap.contains("warning [port in] cannot connect to " + srv_nick + ":out at nosuch://x: "))
        << cap.text();
    EXPECT_TRUE(cap.contains("warning [port in] cannot connect to " + srv_nick + ":out at garbage: "));
    // The warnings alone would not prove that the remaining address was used; a completed trip
    // does.
    EXPECT_TRUE(round_trip(*in, out, "by-the-good-address"));
}

TEST(NodeOnline, headers_extra_win_online_twice_is_one_peer)
{
    REQUIRE_PRIVATE_NETNS();
    const auto nick = uniq("hdr");
    Node node(nick, 1, "127.0.0.1");
    auto p = node.port("p", ZMQ_ROUTER);
    p->bind("tcp://127.0.0.1:*");
    // The port puts its own prefix before the key: "colour" is announced as "qel.port.p.colour",
    // the full name that the extra headers must use to override it.
    p->set_header("colour", "red");
    node.online({{"qel.port.p.colour", "blue"}, {"app.version", "7"}});
    // A second online() without an offline() between must change nothing: "app.version" stays "7"
    // and no second identity appears.
    node.online({{"app.version", "ignored"}});

    Peer obs(uniq("obs"), {});
    const auto uuid = wait_single(obs, nick);
    ASSERT_FALSE(uuid.empty());
    const auto hs = obs.peer_info(uuid).headers;
    EXPECT_EQ(header(hs, "qel.port.p.colour"), "blue");
    EXPECT_EQ(header(hs, "app.version"), "7");
    EXPECT_EQ(header(hs, "qel.port.p.socket"), "ROUTER");
    EXPECT_EQ(header(hs, "qel.port.p.address"),
              p->socket().get(zmq::sockopt::last_endpoint));
    // A second Peer would show up as a second identifier within a few beacons.
    for (int i = 0; i < 10; ++i) {
        obs.poll(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(obs.nickmatch(nick).size(), 1u);
}

TEST(NodeOnline, node_without_ports_announces_only_extra_headers)
{
    REQUIRE_PRIVATE_NETNS();
    const auto nick = uniq("empty");
    Node node(nick, 1, "127.0.0.1");
    const headerset_t extra = {{"only", "this"}};
    node.online(extra);
    Peer obs(uniq("obs"), {});
    const auto uuid = wait_single(obs, nick);
    ASSERT_FALSE(uuid.empty());
    // Compares the whole set, so a header added by the node itself would fail the test as well as
    // a lost one.
    EXPECT_EQ(obs.peer_info(uuid).headers, extra);
}

TEST(NodeOnline, offline_then_online_advertises_fresh_addresses_under_a_new_identifier)
{
    REQUIRE_PRIVATE_NETNS();
    const auto nick = uniq("again");
    Node srv(nick, 1, "127.0.0.1");
    auto out = srv.port("out", ZMQ_SERVER);
    out->bind("tcp://127.0.0.1:*");
    srv.online();
    // The wildcard is replaced by a real port only at the bind, so the address is read from the
    // socket after online().
    const auto first_ep = out->socket().get(zmq::sockopt::last_endpoint);

    Peer obs(uniq("obs"), {});
    const auto first = wait_single(obs, nick);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(header(obs.peer_info(first).headers, "qel.port.out.address"), first_ep);

    srv.offline();
    // Going offline twice must be harmless.
    srv.offline();
    EXPECT_FALSE(srv.is_online());
    {
        // A bind to the old address succeeds only if the node has let go of it. The block closes
        // the probe again, and the context's destructor waits for that, before the node binds
        // anew.
        zmq::context_t ctx;
        zmq::socket_t probe(ctx, zmq::socket_type::router);
        EXPECT_NO_THROW(probe.bind(first_ep)) << "offline left the bind in place";
    }
    srv.online();
    const auto second_ep = out->socket().get(zmq::sockopt::last_endpoint);
    // The old identifier is passed along because the observer may still remember the node that
    // left.
    const auto second = wait_single(obs, nick, first);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(header(obs.peer_info(second).headers, "qel.port.out.address"), second_ep);

    // A client that arrives after the restart must be led to the fresh address, which the trip at
    // the end proves.
    Node cli(uniq("cli"), 2, "127.0.0.1");
    auto in = cli.port("in", ZMQ_CLIENT);
    in->connect(nick, "out");
    cli.online();
    EXPECT_TRUE(round_trip(*in, *out, "fresh"));
}

// Port "a" can bind while port "b" cannot, as another socket holds its address. The failure must
// undo the first bind too, or the retry would leave "a" with two.
TEST(NodeOnline, failed_bind_leaves_node_offline_and_a_retry_binds_once)
{
    REQUIRE_PRIVATE_NETNS();
    // On the heap, so that socket and context can be ended at a chosen point and in the required
    // order: the context's destructor would wait for ever on a socket still open.
    auto ctx = std::make_unique<zmq::context_t>();
    auto squatter = std::make_unique<zmq::socket_t>(*ctx, zmq::socket_type::router);
    squatter->bind("tcp://127.0.0.1:*");
    const auto taken = squatter->get(zmq::sockopt::last_endpoint);

    Node node(uniq("retry"), 1, "127.0.0.1");
    auto a = node.port("a", ZMQ_SERVER);
    a->bind("tcp://127.0.0.1:*");
    auto b = node.port("b", ZMQ_SERVER);
    b->bind(taken);
    EXPECT_THROW(node.online(), zmq::error_t);
    EXPECT_FALSE(node.is_online());

    squatter.reset();
    ctx.reset();  // closing is asynchronous; the context's end waits for it
    node.online();
    EXPECT_TRUE(node.is_online());
    // Each port advertises one address: the first attempt left nothing bound.
    EXPECT_EQ(header(a->do_binds(), "qel.port.a.address").find(' '), std::string::npos);
}

// The flag of interrupted() never resets, so this runs in a child process.
TEST(NodeOnline, interrupted_wait_for_a_named_node_throws_naming_it)
{
    const auto err = in_private_netns([]() -> std::string {
        catch_signals();
        Port target("t", ZMQ_SERVER);
        target.bind("tcp://127.0.0.1:*");
        const auto addr = target.do_binds().at("qel.port.t.address");

        Node node("waiter", 1, "127.0.0.1");
        auto p = node.port("p", ZMQ_CLIENT);
        // The direct address is given before the name that nobody has, so that its connect is made
        // before the wait begins and can be checked afterwards.
        p->connect(addr);
        p->connect("ghost-node", "x");
        // The signal has to come from a second thread because this one is blocked in online(). The
        // delay lets the wait begin first.
        std::thread killer([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(getpid(), SIGINT);
        });
        // Stays empty if online() returns without throwing, so the search for the name below also
        // catches a missing exception.
        std::string what;
        const auto start = std::chrono::steady_clock::now();
        try {
            node.online();
        }
        catch (const std::runtime_error& e) {
            what = e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // Joined before any of the returns that follow, as destroying a joinable thread terminates
        // the program.
        killer.join();
        if (what.find("ghost-node") == std::string::npos) {
            return "exception does not name the node: '" + what + "'";
        }
        // Generous bound: it must leave, not hang; the slices are 100 ms.
        if (took > std::chrono::seconds(3)) {
            return "took too long to leave";
        }
        // Unlike a failed bind, an interrupted connect leaves the node online: its ports are bound
        // and announced by then, and ending that is left to the caller.
        if (!node.is_online()) {
            return "node not online after a failed connect";
        }
        // The direct connect made before the wait is in place.
        Message m("LIVE");
        p->send(m);
        Message got;
        if (!target.recv(got, time_unit_t{5000}) || got.form() != "LIVE") {
            return "direct connect lost";
        }
        node.offline();
        return {};
    });
    EXPECT_EQ(err, "");
}

// A node already known is connected even when interruption came first: the Peer is asked
// before the flag is looked at.
TEST(NodeOnline, a_known_node_is_connected_even_after_interruption)
{
    REQUIRE_PRIVATE_NETNS();
    const auto err = in_private_netns([]() -> std::string {
        catch_signals();
        const auto nick = uniq("known");
        Node target(nick, 1, "127.0.0.1");
        target.port("in", ZMQ_SERVER)->bind("tcp://127.0.0.1:*");
        target.online();
        Peer obs(uniq("obs"), {});
        // The target must be known before the signal is raised; otherwise the test would only
        // repeat the interrupted wait above.
        if (obs.waitfor(nick, std::chrono::milliseconds(10000)).empty()) return "target never seen";
        kill(getpid(), SIGINT);
        if (!interrupted()) return "the flag did not turn";
        Port p("p", ZMQ_CLIENT);
        p.connect(nick, "in");
        try {
            p.online(obs);
        }
        catch (const std::exception& e) {
            return std::string("online threw: ") + e.what();
        }
        // The list of targets shows the connection without a message having to pass. It is matched
        // up to the colon because the port number is not fixed.
        const auto targets = p.targets();
        if (targets.find("node " + nick + " port in at tcp://127.0.0.1:") == std::string::npos)
            return "not connected: " + targets;
        return {};
    });
    EXPECT_EQ(err, "");
}

// ---- two nodes in two network namespaces ----

namespace {

bool sh(const std::string& cmd) { return qel_test::sh(cmd); }

// A tool program in a network namespace of its own, stdin and stdout piped to the test.
std::unique_ptr<qel_test::Child> ns_tool(const std::vector<std::string>& args)
{
    // Without a fork option, unshare replaces itself by the tool, so the child's PID is that of
    // the tool. The test relies on this when it moves interfaces into the namespace of that PID.
    std::vector<std::string> argv = {"/usr/bin/unshare", "-n"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<qel_test::Child>(argv);
}

std::string line_of(qel_test::Child& child, std::chrono::seconds timeout)
{
    // The placeholder turns a time-out or closed pipe into an ordinary failed comparison with a
    // readable value.
    return child.read_line(timeout).value_or("<none>");
}

int exit_code(qel_test::Child& child)
{
    const auto st = child.wait_exit(std::chrono::seconds(30));
    // A time-out and a death by signal both give -1, which no exit status can equal, as those run
    // from 0 to 255.
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

}  // namespace

TEST(NodeNamespaces, nodes_in_two_namespaces_connect_by_name_over_a_veth_pair)
{
    REQUIRE_PRIVATE_NETNS();
    const std::string tool = std::string(QEL_TOOL_DIR) + "/tool_node";
    // Linux limits interface names to 15 characters. The remainder has at most five digits, so
    // process 1234567 gives "qna34567", eight characters long.
    const auto tag = std::to_string(getpid() % 100000);
    const std::string va = "qna" + tag;
    const std::string vb = "qnb" + tag;
    const auto srv_nick = uniq("nsrv");
    ASSERT_TRUE(sh("ip link add " + va + " type veth peer name " + vb));
    // The pair goes with the namespaces it is moved into; whatever is left goes here.
    struct VethGuard {
        std::string dev;
        ~VethGuard() { sh("ip link del " + dev); }
    } guard{va};

    auto server = ns_tool({tool, "server", srv_nick, "5"});
    auto client = ns_tool({tool, "client", uniq("ncli"), srv_nick, "5"});
    // "ready" proves that the tool is running and so has entered its new namespace. Moving an
    // interface by PID before that would put it into the namespace the child started in.
    ASSERT_EQ(line_of(*server, std::chrono::seconds(10)), "ready");
    ASSERT_EQ(line_of(*client, std::chrono::seconds(10)), "ready");
    const auto setup = [](const std::string& dev, pid_t pid, const std::string& addr) {
        const auto ns = "nsenter -t " + std::to_string(pid) + " -n ";
        // The interface is moved first and configured from inside, since a change of namespace
        // drops its addresses. A new namespace also starts with its loopback down.
        return sh("ip link set " + dev + " netns " + std::to_string(pid)) &&
               sh(ns + "ip link set lo up") &&
               sh(ns + "ip addr add " + addr + "/24 brd + dev " + dev) &&
               sh(ns + "ip link set " + dev + " up");
    };
    ASSERT_TRUE(setup(va, server->pid(), "10.97.0.1") && setup(vb, client->pid(), "10.97.0.2"));
    // The tools wait for this line, so neither looks for its interface before both ends of the
    // pair have an address and are up.
    server->write_line("go");
    client->write_line("go");

    // The server binds on its veth address, found by the beacon.
    EXPECT_EQ(line_of(*server, std::chrono::seconds(20)), "bound tcp://10.97.0.1:49152");
    EXPECT_EQ(line_of(*client, std::chrono::seconds(30)), "connected");
    EXPECT_EQ(line_of(*client, std::chrono::seconds(30)), "ok 5");
    EXPECT_EQ(line_of(*server, std::chrono::seconds(30)), "ok 5");
    // The exit codes are read after the last expected lines, so a tool that reports success but
    // then fails on its way out is still caught.
    EXPECT_EQ(exit_code(*client), 0);
    EXPECT_EQ(exit_code(*server), 0);
}

// A mistyped port name used to cost the whole wait, then a "lacking address header"
// warning: the node is known, its ports are in its headers, so the answer comes at once.
// No time-out is given: the wait ending at all is the proof.
TEST(NodeOnline, mistyped_port_name_fails_at_once_naming_the_nodes_ports)
{
    REQUIRE_PRIVATE_NETNS();
    const auto srv_nick = uniq("taker");
    Node srv(srv_nick, 1, "127.0.0.1");
    srv.port("flow", ZMQ_SERVER)->bind();
    srv.port("control", ZMQ_SERVER)->bind();
    srv.online();

    Node cli(uniq("giver"), 2, "127.0.0.1");
    // "flwo" is "flow" with two letters swapped, so the node is found by name and only the port is
    // wrong.
    cli.port("out", ZMQ_CLIENT)->connect(srv_nick, "flwo");
    try {
        cli.online();
        FAIL() << "online() took a port the node does not have";
    } catch (const std::runtime_error& e) {
        // The whole text is compared. The ports are listed in alphabetical order, although "flow"
        // was created before "control".
        EXPECT_EQ(std::string(e.what()), "node " + srv_nick + " has no port \"flwo\" (its ports: control, flow)");
    }
    // The failed connect does not take the client off the network: it still knows the other node.
    EXPECT_EQ(cli.peer_names(), std::vector<std::string>{srv_nick});
}

// Two nodes of one name were accepted silently; a flow reaches only one of them, so both
// must hear of the other.
TEST(NodeOnline, two_nodes_of_one_name_each_warn_of_the_other)
{
    REQUIRE_PRIVATE_NETNS();
    // Capture starts before either node exists, because the warning may come as soon as the second
    // one appears.
    LogCapture cap;
    const auto nick = uniq("same");
    Node one(nick, 1, "127.0.0.1");
    Node two(nick, 2, "127.0.0.1");
    one.online();
    two.online();
    // Both nodes log under the same name, so their warnings read alike up to the parenthesis, and
    // two hits stand for one from each. The text stops there because the rest differs by node.
    const std::string warning = "[zre " + nick + "] another node named " + nick + " is present (";
    const auto count = [&] {
        const std::string text = cap.text();
        std::size_t n = 0;
        for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each node learns of the other in its own time, so the log is polled until both lines are
    // there or 20 seconds have passed.
    while (count() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count(), 2u) << cap.text();
    EXPECT_TRUE(cap.contains("a connect by that name reaches both; give each node a name of its own"));
}
