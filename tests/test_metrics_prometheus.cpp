// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// End to end: a real Prometheus server (Debian's prometheus package) scrapes a running
// flow and a broker on loopback, and its HTTP API returns what they counted.
#include "qel/domo/broker.hpp"
#include "qel/flow.hpp"
#include "qel/metrics.hpp"
#include "qel/port.hpp"

#include "qel_test/free_endpoint.hpp"
#include "qel_test/http_get.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

using namespace qel;
using namespace std::chrono_literals;
using flow::direction_e;

namespace {

const char* const prometheus_bin = "/usr/bin/prometheus";

int free_port()
{
    const auto ep = qel_test::free_tcp_endpoint();
    return std::stoi(ep.substr(ep.rfind(':') + 1));
}

// A Prometheus server of our own, stopped by its PID.
class PrometheusServer {
  public:
    PrometheusServer(int scrape_port, int web_port) : m_web(web_port)
    {
        // mkdtemp() writes the generated name over the six X's, so this must be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/qel-prometheus-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        m_dir = dir;
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the server can read it. Prometheus rejects a scrape timeout longer than
        // its interval, so the two values must change together.
        std::ofstream(m_dir + "/prometheus.yml")
            << "global:\n  scrape_interval: 250ms\n  scrape_timeout: 200ms\n"
            << "scrape_configs:\n  - job_name: qel\n    static_configs:\n"
            << "      - targets: [\"127.0.0.1:" << scrape_port << "\"]\n";
        const std::string config = "--config.file=" + m_dir + "/prometheus.yml";
        const std::string storage = "--storage.tsdb.path=" + m_dir + "/data";
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(web_port);
        const std::string log = m_dir + "/log";
        // The flow's threads are already running when the test gets here, and a forked child holds
        // a copy of the calling thread alone. The paths and arguments are therefore built
        // beforehand, and the child only opens, duplicates and executes.
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(prometheus_bin, prometheus_bin, config.c_str(), storage.c_str(), listen.c_str(),
                  "--log.level=warn", static_cast<char*>(nullptr));
            // Reached only when execl() fails. _exit() skips the exit handlers and stream buffers
            // inherited from the test process, which must not run or be flushed twice.
            _exit(127);
        }
    }
    ~PrometheusServer()
    {
        // After a failed fork m_pid is -1, and kill(-1, ...) would signal every process the user
        // may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            // Besides reaping the child, the wait ensures that the server no longer writes into
            // the directory when it is removed below.
            waitpid(m_pid, &status, 0);
        }
        const std::string cmd = "rm -rf '" + m_dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }
    // A copy would signal the same PID and remove the same directory a second time.
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // The value of an instant query's first result, if any.
    std::optional<double> query(const std::string& encoded) const
    {
        // The expression goes into the URL as it stands, so the caller must have percent-encoded
        // it.
        const auto body = qel_test::http_get(m_web, "/api/v1/query?query=" + encoded, 2000);
        if (body.empty()) return std::nullopt;
        // With the third argument false, malformed text gives a discarded value instead of an
        // exception, so a polling caller simply tries again.
        const auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
        const auto& result = j["data"]["result"];
        // An empty array is a successful answer without a matching series, as before the first
        // scrape.
        if (!result.is_array() || result.empty()) return std::nullopt;
        // The API gives a sample as a pair of time and text, such as [1700000000.5, "3"], so the
        // number is parsed from the string at index 1.
        return std::stod(result[0]["value"][1].get<std::string>());
    }
    std::string log() const
    {
        std::ifstream in(m_dir + "/log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    int m_web;
    std::string m_dir;
    pid_t m_pid{-1};
};

TEST(MetricsPrometheus, a_real_server_scrapes_a_running_flow_and_a_broker)
{
    if (access(prometheus_bin, X_OK) != 0)
        GTEST_SKIP() << prometheus_bin << " is absent (Debian's prometheus package is not installed)";
    const int scrape_port = metrics::serve("127.0.0.1:0");
    // A guard, so that serving also ends when a failed assertion returns from the test early.
    struct Stop {
        ~Stop() { metrics::stop_serving(); }
    } stop_serving;

    // A flow that keeps running until told to stop.
    auto sink_port = std::make_shared<Port>("e2e-sink", ZMQ_SERVER);
    sink_port->bind("tcp://127.0.0.1:*");
    // The wildcard bind has a port number only once it is made, and the source needs that address
    // to connect.
    const auto ep = sink_port->do_binds().at("qel.port.e2e-sink.address");
    sink_port->online();
    auto source_port = std::make_shared<Port>("e2e-source", ZMQ_CLIENT);
    source_port->connect(ep);
    source_port->online();
    std::atomic<bool> stop{false};
    std::thread giving([&] {
        Flow giver(source_port, direction_e::extract, 8, time_unit_t{5000});
        if (!giver.bot()) return;
        while (!stop) {
            Message dat("DATA", level::MessageLevel::info);
            dat.add(zmq::message_t(std::string(64, 'x').data(), 64));
            giver.put(dat);
            std::this_thread::sleep_for(1ms);
        }
        // Ending the transmission makes the taker's get() throw end_of_transmission; its eotack()
        // completes the exchange and both threads can finish.
        giver.eot();
    });
    std::thread taking([&] {
        Flow taker(sink_port, direction_e::inject, 8, time_unit_t{5000});
        if (!taker.bot()) return;
        Message dat;
        try {
            while (taker.get(dat)) {
            }
        }
        catch (const flow::end_of_transmission&) {
            taker.eotack();
        }
    });

    // A broker holding three requests for a service without a worker.
    zmq::context_t ctx;
    zmq::socket_t broker_sock(ctx, zmq::socket_type::router);
    broker_sock.set(zmq::sockopt::linger, 0);
    domo::Broker::prepare_socket(broker_sock);
    broker_sock.bind("tcp://127.0.0.1:*");
    domo::Broker broker(broker_sock);
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.connect(broker_sock.get(zmq::sockopt::last_endpoint));
    broker_sock.set(zmq::sockopt::rcvtimeo, 2000);
    // A DEALER adds no empty delimiter frame as a REQ would, so it is sent by hand. Each request
    // is followed by one proc_one(), and as no worker ever registers, both the queue and the total
    // end at 3.
    for (int i = 0; i < 3; ++i) {
        zmq::multipart_t r;
        r.addstr("");
        r.addstr("MDPC01");
        r.addstr("e2e");
        r.addstr("request " + std::to_string(i));
        r.send(client);
        broker.proc_one();
    }

    PrometheusServer prometheus(scrape_port, free_port());
    // qel_broker_queue_requests{service="e2e"}, qel_broker_requests_total{service="e2e"},
    // qel_flow_dats_total{port="e2e-sink"}, qel_port_messages_received_total{port="e2e-sink"}
    const std::string queue = "qel_broker_queue_requests%7Bservice%3D%22e2e%22%7D";
    // Percent-encoding turns { into %7B, = into %3D, the double quote into %22 and } into %7D.
    const std::string requests = "qel_broker_requests_total%7Bservice%3D%22e2e%22%7D";
    const std::string dats = "qel_flow_dats_total%7Bport%3D%22e2e-sink%22%7D";
    const std::string received = "qel_port_messages_received_total%7Bport%3D%22e2e-sink%22%7D";
    std::optional<double> q, r, d1, m;
    // Both polling loops share this deadline: the second has whatever time the first left over.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        q = prometheus.query(queue);
        r = prometheus.query(requests);
        d1 = prometheus.query(dats);
        m = prometheus.query(received);
        if (q && r && d1 && m && *d1 > 0) break;
        std::this_thread::sleep_for(250ms);
    }
    // The flow keeps running: a later scrape holds more DATs.
    std::optional<double> d2;
    while (d1 && std::chrono::steady_clock::now() < until) {
        d2 = prometheus.query(dats);
        if (d2 && *d2 > *d1) break;
        std::this_thread::sleep_for(250ms);
    }
    // The threads are joined before the first fatal assertion, since that returns from the test
    // and destroying a joinable std::thread terminates the program.
    stop = true;
    giving.join();
    taking.join();
    ASSERT_TRUE(q && r && d1 && m) << prometheus.log();
    EXPECT_EQ(*q, 3);
    EXPECT_EQ(*r, 3);
    EXPECT_GT(*d1, 0);
    EXPECT_GE(*m, *d1);  // the port also took the BOT
    ASSERT_TRUE(d2) << prometheus.log();
    EXPECT_GT(*d2, *d1);
}

}  // namespace
