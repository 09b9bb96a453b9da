// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Counters against known traffic, what objects leave behind, and the Prometheus text.
#include "qel/domo/broker.hpp"
#include "qel/flow.hpp"
#include "qel/metrics.hpp"
#include "qel/port.hpp"

#include "metrics/registry.hpp"

#include "qel_test/http_get.hpp"
#include "qel_test/memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace qel;
using namespace std::chrono_literals;
using flow::direction_e;

namespace {

// Binds to a port the system picks and returns the real address, which do_binds() lists under a
// key built from the port's name. Tests call this before online() and hand the result to whatever
// connects.
std::string bound(Port& port)
{
    port.bind("tcp://127.0.0.1:*");
    return port.do_binds().at("qel.port." + port.name() + ".address");
}

// Adds up the samples whose labels include `match`, so leaving a label out widens the sum:
// qel_flow_ends_total matched by port alone adds up all kinds of end. Where no sample matches, the
// tests expect 0.
double value(const std::string& name, const metrics::labels_t& match)
{
    return metrics::sum(metrics::snapshot(), name, match);
}

// A gauge written by a port's own watch thread: its value once it reaches `want`, or the last
// one read when 5 s pass first.
double settled_value(const std::string& name, const metrics::labels_t& match, double want)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    double got = value(name, match);
    // Exact comparison of doubles is fine here, because the gauge holds a small whole number. On a
    // time-out the last reading is returned, so the caller's EXPECT_EQ shows the wrong value
    // instead of hanging.
    while (got != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        got = value(name, match);
    }
    return got;
}

// Builds a message of `frames` payload frames with `size` bytes each; 0 frames gives one with a
// label and no payload. The label is fixed, and the byte counters are expected to leave it out.
Message message_of(std::size_t size, int frames = 1)
{
    Message msg("TEST", level::MessageLevel::info);
    msg.set_label("{\"some\":\"label\"}");
    // zmq::message_t copies the bytes in its constructor, so the temporary string may die at the
    // end of the statement.
    for (int i = 0; i < frames; ++i) msg.add(zmq::message_t(std::string(size, 'x').data(), size));
    return msg;
}

// One row of the traffic table: socket types for both ends, then how many messages of how many
// frames of what size. `name` ends up in both port names and in the test's name, so it must differ
// from row to row.
struct TrafficCase {
    const char* name;
    int server, client;
    int count;
    std::size_t size;
    int frames;
};

class PortTraffic : public ::testing::TestWithParam<TrafficCase> {};

// Sends the same message `count` times and compares the counters of both ends with plain
// arithmetic. For rd-big that is 5 messages and 5 * 70000 * 3 = 1,050,000 bytes at each end.
TEST_P(PortTraffic, n_messages_of_s_bytes_count_n_and_n_times_s_at_both_ends)
{
    const auto& c = GetParam();
    // The port name is the label that the counters are looked up by, so separate names let each
    // end be read on its own.
    const std::string srv_name = std::string("srv-") + c.name, cli_name = std::string("cli-") + c.name;
    Port server(srv_name, c.server);
    const auto ep = bound(server);
    server.online();
    Port client(cli_name, c.client);
    client.connect(ep);
    client.online();
    Message out = message_of(c.size, c.frames);
    Message in;
    for (int i = 0; i < c.count; ++i) {
        // Each message is received before the next is sent, so at most one is under way and no
        // queue limit comes into play. `out` is reused, which relies on send leaving its content
        // in place.
        ASSERT_TRUE(client.send(out, time_unit_t{5000}));
        ASSERT_TRUE(server.recv(in, time_unit_t{5000}));
    }
    // size is the length of one frame, so frames multiplies it. With 0 frames the byte count is 0
    // while the message count is still n, which is what sc-empty checks.
    const double n = c.count, bytes = double(c.count) * double(c.size) * c.frames;
    EXPECT_EQ(value("qel_port_messages_sent_total", {{"port", cli_name}}), n);
    EXPECT_EQ(value("qel_port_bytes_sent_total", {{"port", cli_name}}), bytes);
    EXPECT_EQ(value("qel_port_messages_received_total", {{"port", srv_name}}), n);
    EXPECT_EQ(value("qel_port_bytes_received_total", {{"port", srv_name}}), bytes);
    // Nothing the other way, nothing refused.
    EXPECT_EQ(value("qel_port_messages_received_total", {{"port", cli_name}}), 0);
    EXPECT_EQ(value("qel_port_messages_sent_total", {{"port", srv_name}}), 0);
    // No reason label is given, so this covers refusals of every reason together.
    EXPECT_EQ(value("qel_port_messages_refused_total", {{"port", srv_name}}), 0);
    // The connection count comes from the port's watch thread, which may still be behind.
    EXPECT_EQ(settled_value("qel_port_connections", {{"port", srv_name}}, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortTraffic,
                         ::testing::Values(TrafficCase{"rd64", ZMQ_ROUTER, ZMQ_DEALER, 300, 64, 1},
                                           TrafficCase{"sc64", ZMQ_SERVER, ZMQ_CLIENT, 300, 64, 1},
                                           TrafficCase{"rd-big", ZMQ_ROUTER, ZMQ_DEALER, 5, 70000, 3},
                                           TrafficCase{"sc-empty", ZMQ_SERVER, ZMQ_CLIENT, 10, 0, 0}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so rd-big becomes rd_big.
                             std::string n = info.param.name;
                             for (auto& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// A frame the port cannot decode counts once under its reason, then a good one still counts.
TEST(PortRefused, an_undecodable_frame_counts_once_under_its_reason)
{
    // Each tuple holds the port's socket type, the type of the plain ZeroMQ socket that talks to
    // it, and the port's name.
    for (const auto& [stype, raw_type, name] :
         {std::tuple{ZMQ_SERVER, ZMQ_CLIENT, "refuse-sc"}, std::tuple{ZMQ_ROUTER, ZMQ_DEALER, "refuse-rd"}}) {
        Port server(name, stype);
        const auto ep = bound(server);
        server.online();
        zmq::context_t ctx;
        zmq::socket_t raw(ctx, raw_type);
        // Without this, destroying the context at the end of the round could wait for messages
        // that were never delivered.
        raw.set(zmq::sockopt::linger, 0);
        raw.connect(ep);
        // The DEALER sends an empty delimiter frame ahead of the body. CLIENT sockets cannot send
        // multipart messages, so that case sends the body alone.
        if (raw_type == ZMQ_DEALER) raw.send(zmq::message_t{}, zmq::send_flags::sndmore);
        raw.send(zmq::str_buffer("not a qel message"));
        Message in;
        // A refused frame does not surface as an exception: recv waits out its 300 ms and returns
        // false. By then the port has handled the frame, so the counters can be read.
        EXPECT_FALSE(server.recv(in, time_unit_t{300})) << name;
        EXPECT_EQ(value("qel_port_messages_refused_total", {{"port", name}, {"reason", "undecodable"}}), 1) << name;
        EXPECT_EQ(value("qel_port_messages_refused_total", {{"port", name}, {"reason", "unroutable"}}), 0) << name;
        EXPECT_EQ(value("qel_port_messages_received_total", {{"port", name}}), 0) << name;
    }
}

// A ROUTER picks the peer by the message's remote id. No peer is connected here, so "nobody" leads
// nowhere: send throws, and the message counts as refused and not as sent.
TEST(PortRefused, a_send_to_an_unknown_peer_counts_once_as_unroutable)
{
    Port server("refuse-route", ZMQ_ROUTER);
    bound(server);
    server.online();
    Message msg = message_of(8);
    msg.set_remote_id("nobody");
    EXPECT_THROW(server.send(msg, time_unit_t{100}), std::runtime_error);
    EXPECT_EQ(value("qel_port_messages_refused_total", {{"port", "refuse-route"}, {"reason", "unroutable"}}), 1);
    EXPECT_EQ(value("qel_port_messages_sent_total", {{"port", "refuse-route"}}), 0);
}

// Runs a whole flow with the taker in this thread and the giver in another, as each side waits for
// the other. The taker sleeps before its first get to force a stall, then drains 200 DATs until
// the giver's end arrives.
TEST(FlowCounters, dats_pays_stalls_and_the_end_of_a_flow_are_counted_at_both_ends)
{
    // With a credit of 4 the giver cannot send 200 DATs without being paid again many times.
    constexpr int n = 200, credit = 4;
    auto server = std::make_shared<Port>("flow-taker", ZMQ_SERVER);
    const auto ep = bound(*server);
    server->online();
    auto client = std::make_shared<Port>("flow-giver", ZMQ_CLIENT);
    client->connect(ep);
    client->online();
    Flow taker(server, direction_e::inject, credit, time_unit_t{5000});
    // The lambda captures by reference, so the ports and constants must outlive the thread. A
    // failed ASSERT in here leaves only the lambda, not the test.
    std::thread giving([&] {
        Flow giver(client, direction_e::extract, credit, time_unit_t{5000});
        ASSERT_TRUE(giver.bot());
        for (int i = 0; i < n; ++i) {
            Message dat = message_of(64);
            ASSERT_TRUE(giver.put(dat));
        }
        ASSERT_TRUE(giver.eot());
        // Read while the giver's flow is still alive.
        EXPECT_EQ(value("qel_flow_dats_total", {{"port", "flow-giver"}}), n);
        EXPECT_GE(value("qel_flow_credit_stalls_total", {{"port", "flow-giver"}}), 1);
        // Half of the 100 ms the taker sleeps, which leaves slack for thread scheduling.
        EXPECT_GE(value("qel_flow_credit_stall_seconds_total", {{"port", "flow-giver"}}), 0.05);
        EXPECT_EQ(value("qel_flow_ends_total", {{"port", "flow-giver"}, {"end", "eot"}}), 1);
        // Summed over every kind of end, the flow must have ended exactly once, so no second end
        // hides under another label.
        EXPECT_EQ(value("qel_flow_ends_total", {{"port", "flow-giver"}}), 1);
        // The credit round trip: one observation per PAY that found DATs unpaid (the
        // taker's first PAY, its offer, finds none: the stall above came before any DAT).
        const double trips = value("qel_flow_credit_round_trip_seconds_count", {{"port", "flow-giver"}});
        EXPECT_GE(trips, 1);
        EXPECT_LE(trips, value("qel_flow_pays_total", {{"port", "flow-giver"}}));
        EXPECT_LT(trips, value("qel_flow_pays_total", {{"port", "flow-giver"}}));
        EXPECT_GT(value("qel_flow_credit_round_trip_seconds_sum", {{"port", "flow-giver"}}), 0);
        // Histogram buckets are cumulative, so the +Inf bucket alone equals the count. The `le`
        // label must be given, or the sum would add the same observation once for each bucket that
        // holds it.
        const double below_inf =
            value("qel_flow_credit_round_trip_seconds_bucket", {{"port", "flow-giver"}, {"le", "+Inf"}});
        EXPECT_EQ(below_inf, trips);
        // Round trips are measured by the side that waits for credit, so the taker has none.
        EXPECT_EQ(value("qel_flow_credit_round_trip_seconds_count", {{"port", "flow-taker"}}), 0);
    });
    ASSERT_TRUE(taker.bot());
    // The giver spends its credit and waits for it: at least one stall of 100 ms.
    std::this_thread::sleep_for(100ms);
    // The loop normally ends by the end_of_transmission exception, and only then is eotack sent. A
    // get that returns false also ends it, but without the acknowledgement.
    int got = 0;
    Message dat;
    try {
        while (taker.get(dat)) ++got;
    }
    catch (const flow::end_of_transmission&) {
        taker.eotack();
    }
    // The giver's checks and its captured references are finished with after this, so the totals
    // below are final.
    giving.join();
    EXPECT_EQ(got, n);
    EXPECT_EQ(value("qel_flow_dats_total", {{"port", "flow-taker"}}), n);
    // 200 / 4 = 50 is the least number of PAYs if none of them grants more than 4 DATs.
    EXPECT_GE(value("qel_flow_pays_total", {{"port", "flow-taker"}}), n / credit);
    EXPECT_EQ(value("qel_flow_credit_stalls_total", {{"port", "flow-taker"}}), 0);
    EXPECT_EQ(value("qel_flow_ends_total", {{"port", "flow-taker"}, {"end", "eot"}}), 1);
    // Every DAT is a message of 64 payload bytes on the ports as well.
    EXPECT_EQ(value("qel_port_bytes_received_total", {{"port", "flow-taker"}}), 64.0 * n);
}

// Nobody ever connects, so bot() waits its 50 ms and returns false. That must be recorded as a
// timeout, and not as a regular end too.
TEST(FlowCounters, a_flow_that_hears_nothing_ends_by_time_out)
{
    auto server = std::make_shared<Port>("flow-silent", ZMQ_SERVER);
    bound(*server);
    server->online();
    Flow taker(server, direction_e::inject, 2, time_unit_t{50});
    EXPECT_FALSE(taker.bot());
    EXPECT_EQ(value("qel_flow_ends_total", {{"port", "flow-silent"}, {"end", "timeout"}}), 1);
    EXPECT_EQ(value("qel_flow_ends_total", {{"port", "flow-silent"}, {"end", "eot"}}), 0);
}


TEST(MetricsRegistry, ten_thousand_ports_made_and_destroyed_leave_no_counters_and_no_memory_behind)
{
    // Compared as a difference, because other objects in the process may already be registered.
    const auto before = metrics::registered();
    long rss_early = 0;
    for (int i = 0; i < 10000; ++i) {
        auto port = std::make_shared<Port>("churn", i % 2 ? ZMQ_SERVER : ZMQ_CLIENT);
        // The Flow is local to the if statement and is destroyed at once, before its port. One
        // port in a hundred gets one, so 100 flows come and go as well.
        if (i % 100 == 0) Flow flow(port, direction_e::inject, 1, time_unit_t{0});
        EXPECT_GE(metrics::registered(), before + 1);
        // The first reading waits until port 1000, so one-off allocations made while warming up do
        // not count as growth.
        if (i == 1000) rss_early = qel_test::status_kb("VmRSS");
    }
    EXPECT_EQ(metrics::registered(), before);
    EXPECT_EQ(value("qel_port_messages_sent_total", {{"port", "churn"}}), 0);
    // Samples without a port label compare as an empty string and pass.
    for (const auto& s : metrics::snapshot()) EXPECT_NE(s.labels.count("port") ? s.labels.at("port") : "", "churn");
    // Flat: what 9,000 more ports cost is far below what their counters alone would hold.
    // AddressSanitizer keeps freed memory in quarantine (up to 256 MB) by design, so there
    // its leak check at exit stands in for the resident size.
#if defined(__SANITIZE_ADDRESS__)
    (void)rss_early;
#else
    // 4096 KiB spread over about 9,000 ports is less than half a KiB for each.
    EXPECT_LT(qel_test::status_kb("VmRSS") - rss_early, 4096) << "KiB grown from port 1000 to 10000";
#endif
}

TEST(MetricsRegistry, objects_made_while_counting_is_off_are_not_counted)
{
    // The switch applies to the whole process and takes effect when an object is made: a port
    // built while it is off has null counters(). It is turned on again below so that later objects
    // are counted.
    metrics::set_enabled(false);
    const auto before = metrics::registered();
    {
        Port port("uncounted", ZMQ_SERVER);
        EXPECT_EQ(port.counters(), nullptr);
        EXPECT_EQ(metrics::registered(), before);
    }
    metrics::set_enabled(true);
    Port port("counted", ZMQ_SERVER);
    EXPECT_NE(port.counters(), nullptr);
    // Only the second port adds to the count: the first never registered, and turning counting on
    // does not change that.
    EXPECT_EQ(metrics::registered(), before + 1);
}

// Some of everything, for the exposition tests.
struct Scene {
    Port server{"scene-srv", ZMQ_SERVER};
    Port client{"scene-cli", ZMQ_CLIENT};
    // Members are destroyed in reverse order: the broker goes before the socket it uses, and the
    // socket before its context, which would otherwise block waiting for it to close.
    zmq::context_t ctx;
    zmq::socket_t broker_sock{ctx, zmq::socket_type::router};
    std::unique_ptr<domo::Broker> broker;
    Scene()
    {
        client.connect(bound(server));
        server.online();
        client.online();
        // One message of 10 bytes; the exposition test looks for exactly this 1 and this 10 in the
        // text.
        Message m = message_of(10), in;
        client.send(m);
        server.recv(in, time_unit_t{2000});
        broker_sock.set(zmq::sockopt::linger, 0);
        // Called before bind, since ZeroMQ applies many socket options only to binds and connects
        // made afterwards.
        domo::Broker::prepare_socket(broker_sock);
        broker_sock.bind("tcp://127.0.0.1:*");
        broker = std::make_unique<domo::Broker>(broker_sock);
        // A request with no worker stays queued under its service.
        zmq::socket_t req(ctx, zmq::socket_type::dealer);
        // req closes when the constructor ends, and with no linger it drops anything unsent. The
        // broker therefore has to read the request inside the constructor, which proc_one does at
        // the end.
        req.set(zmq::sockopt::linger, 0);
        req.connect(broker_sock.get(zmq::sockopt::last_endpoint));
        zmq::multipart_t r;
        // A DEALER does not add the empty delimiter a REQ socket would, so it is written by hand,
        // followed by the protocol header, the service name and the body.
        r.addstr("");
        r.addstr("MDPC01");
        r.addstr("echo");
        r.addstr("hello");
        r.send(req);
        // Bounds a blocking receive on the broker's socket to 2 s, so a lost request does not hang
        // the test.
        broker_sock.set(zmq::sockopt::rcvtimeo, 2000);
        broker->proc_one();
    }
};

// promtool's verdict on a text; "" when it passes.
std::string promtool_check(const std::string& text)
{
    // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/qel-metrics-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "cannot write a temporary file";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "short write";
    ::close(fd);
    // The error stream is merged into the output, so promtool's complaints reach the caller
    // whichever stream they use.
    const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? pclose(p) : -1;
    ::unlink(path);
    // Any output fails the text, even with exit status 0, so lint warnings count as errors. A
    // popen that failed arrives here as status -1.
    if (status != 0 || !out.empty()) return "promtool status " + std::to_string(status) + ": " + out;
    return "";
}

TEST(MetricsExposition, the_text_passes_promtool_and_holds_the_fixed_names)
{
    if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
    // Counters vanish with their objects, so the scene must stay alive until the text has been
    // produced.
    Scene scene;
    const auto text = metrics::exposition();
    EXPECT_EQ(promtool_check(text), "") << text;
    for (const char* line : {"# TYPE qel_port_messages_sent_total counter",
                             "qel_port_messages_sent_total{port=\"scene-cli\"} 1",
                             "qel_port_bytes_received_total{port=\"scene-srv\"} 10",
                             "qel_broker_requests_total{service=\"echo\"} 1",
                             "qel_broker_queue_requests{service=\"echo\"} 1",
                             "# TYPE qel_broker_queue_bytes gauge", "# TYPE qel_broker_workers gauge"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(MetricsExposition, served_over_http_the_same_text_passes_promtool)
{
    if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
    Scene scene;
    // Port 0 lets the system choose a free port; serve returns the one actually in use.
    const int port = metrics::serve("127.0.0.1:0");
    ASSERT_GT(port, 0);
    const auto text = qel_test::http_get(port, "/metrics");
    metrics::stop_serving();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(promtool_check(text), "") << text;
    EXPECT_NE(text.find("qel_broker_requests_total{service=\"echo\"} 1"), std::string::npos) << text;
    // Stopped means stopped.
    EXPECT_TRUE(qel_test::http_get(port, "/metrics", 500).empty());
}

// A page began with prometheus-cpp's own exposer_* series, documented nowhere; it lacked
// the build's version and the process's own series.
TEST(MetricsExposition, the_page_holds_our_series_the_build_and_the_process_and_nothing_else)
{
    Scene scene;
    const int port = metrics::serve("127.0.0.1:0");
    const auto text = qel_test::http_get(port, "/metrics");
    metrics::stop_serving();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("exposer_"), std::string::npos) << text;
    // QEL_PROJECT_VERSION is joined to its neighbours at compile time, so it must be a string
    // literal.
    for (const char* line : {"qel_build_info{version=\"" QEL_PROJECT_VERSION "\"} 1",
                             "# TYPE process_cpu_seconds_total counter", "# TYPE process_resident_memory_bytes gauge",
                             "# TYPE process_open_fds gauge", "# TYPE qel_broker_request_seconds histogram",
                             "qel_broker_request_seconds_bucket{le=\"+Inf\"} "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Every line is a comment or a series of a name the library describes.
    std::set<std::string> names;
    for (const auto& d : metrics::descriptions()) names.insert(d.name);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The name ends at the first brace or space: `qel_build_info{version=...} 1` gives
        // qel_build_info.
        std::string name = line.substr(0, line.find_first_of("{ "));
        // Histogram series carry a suffix that the descriptions lack, so
        // qel_broker_request_seconds_bucket is looked up as qel_broker_request_seconds. A name
        // that is itself described is left whole, even if it ends in one of these.
        for (const char* suffix : {"_bucket", "_sum", "_count"})
            if (names.count(name) == 0 && name.size() > std::strlen(suffix) &&
                name.compare(name.size() - std::strlen(suffix), std::strlen(suffix), suffix) == 0)
                name = name.substr(0, name.size() - std::strlen(suffix));
        EXPECT_EQ(names.count(name), 1u) << line;
    }
    const auto samples = metrics::snapshot();
    // A floor in bytes: a process of tens of megabytes reported in KiB by mistake would fall below
    // it.
    EXPECT_GT(metrics::sum(samples, "process_resident_memory_bytes"), 1e6);
    EXPECT_GT(metrics::sum(samples, "process_open_fds"), 2);
}

TEST(MetricsExposition, serving_starts_and_stops_again_and_again)
{
    for (int i = 0; i < 3; ++i) {
        const int port = metrics::serve("127.0.0.1:0");
        EXPECT_NE(qel_test::http_get(port, "/metrics").find("# TYPE"), std::string::npos) << i;
        metrics::stop_serving();
        metrics::stop_serving();  // idempotent
    }
}

TEST(MetricsExposition, an_address_that_cannot_be_served_is_a_clear_error)
{
    // Something holds a loopback port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0 from the zero initialisation, so the system picks a free port and
    // getsockname reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Each case pairs an address with a phrase the error must contain, so a failure has to name
    // its own cause. 70000 is refused as a port because the highest is 65535.
    const struct {
        std::string address;
        std::string says;
    } cases[] = {
        {"9100", "the host is required"},
        {":9100", "the host is required"},
        {"127.0.0.1:", "not a port number"},
        {"127.0.0.1:http", "not a port number"},
        {"127.0.0.1:70000", "not a port number"},
        {"no-such-host.invalid:9100", "no IPv4 address"},
        // Our own words, not civetweb's "null context when constructing CivetServer".
        {taken, "the port is in use (another exporter or program listens there): choose another port, e.g. "
                "QEL_METRICS=127.0.0.1:0 for a free one"},
    };
    for (const auto& c : cases) {
        try {
            // serve is expected to throw. If it does not, the server is stopped first so that it
            // cannot disturb the next case, and the failure is then recorded without ending the
            // loop.
            metrics::serve(c.address);
            metrics::stop_serving();
            ADD_FAILURE() << c.address << " was served";
        }
        catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // rfind with position 0 is a starts-with test: the message must open with this prefix,
            // including the address as it was given.
            EXPECT_EQ(what.rfind("metrics: cannot serve on " + c.address + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.address << ": " << what;
        }
    }
    ::close(fd);
    // After all those failures a good address must still work. A second serve while one is running
    // throws, and one stop_serving then ends the first.
    const int port = metrics::serve("127.0.0.1:0");
    EXPECT_THROW(metrics::serve("127.0.0.1:0"), std::runtime_error);
    metrics::stop_serving();
    EXPECT_GT(port, 0);
}

TEST(MetricsNames, the_fixed_names_exist_and_every_name_is_in_the_docs)
{
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/docs/metrics.md");
    std::stringstream docs;
    docs << in.rdbuf();
    // A file that could not be opened also leaves this empty, so a wrong path is reported here
    // once and not as every name missing.
    ASSERT_FALSE(docs.str().empty());
    std::set<std::string> names;
    for (const auto& d : metrics::descriptions()) {
        names.insert(d.name);
        // Listed as `NAME` or, with its own labels, `NAME{LABEL}`.
        const bool listed = docs.str().find(std::string("`") + d.name + "`") != std::string::npos ||
                            docs.str().find(std::string("`") + d.name + "{") != std::string::npos;
        EXPECT_TRUE(listed) << d.name;
        const bool total = std::string(d.name).size() > 6 &&
                           std::string(d.name).compare(std::string(d.name).size() - 6, 6, "_total") == 0;
        // Checked both ways: a counter must end in _total, and nothing but a counter may.
        EXPECT_EQ(total, d.type == metrics::type_e::counter) << d.name;
    }
    for (const char* fixed :
         {"qel_port_messages_sent_total", "qel_port_messages_received_total", "qel_port_bytes_sent_total",
          "qel_port_bytes_received_total", "qel_flow_credit_stalls_total", "qel_flow_credit_stall_seconds_total",
          "qel_peers", "qel_peer_events_total", "qel_peer_input_refused_total", "qel_broker_requests_total",
          "qel_broker_queue_bytes", "qel_broker_workers"})
        EXPECT_EQ(names.count(fixed), 1u) << fixed;
    // Every sample a live object reports is described (a histogram's by its family name).
    Scene scene;
    // The scene supplies live ports and a broker, so their samples are in the snapshot.
    for (const auto& s : metrics::snapshot()) {
        std::string family = s.name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string x = suffix;
            // The suffix is removed only if what remains is a described name, so an ordinary
            // metric that happens to end in _count keeps its full name.
            if (family.size() > x.size() && family.compare(family.size() - x.size(), x.size(), x) == 0 &&
                names.count(family.substr(0, family.size() - x.size())) == 1)
                family = family.substr(0, family.size() - x.size());
        }
        EXPECT_EQ(names.count(family), 1u) << s.name;
    }
}

}  // namespace
