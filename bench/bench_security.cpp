// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Admission cost against the size of the allow list, and a legitimate client's latency
// while refused handshakes flood the server. Side by side in one run:
//   1. handshake time (connect, CURVE handshake, ZAP lookup, one round trip) of an
//      allowed key against lists of 1, 1,000 and 10,000 keys, interleaved, medians;
//   2. refused handshakes a second (an unknown key, many sockets reconnecting at once)
//      against the same lists;
//   3. a Majordomo client's request latency (p50, p99), each request on a new connection
//      and on an established one, without and with a flood of about 1,000 refused
//      handshakes a second, interleaved.
// Over loopback in a private network namespace (scripts/isolate.sh). docs/security.md.
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/metrics.hpp"
#include "qel/security.hpp"

#include "security/cert_file.hpp"
#include "core/sockopt.hpp"

#include "qel_test/free_endpoint.hpp"

#include <spdlog/spdlog.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace qel;
namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double us(clk::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double refused_total()
{
    return metrics::sum(metrics::snapshot(), "qel_security_handshakes_refused_total", {{"reason", "not_allowed"}});
}

struct Dir {
    fs::path path;
    explicit Dir(const std::string& name)
    {
        char tmpl[] = "/tmp/qel-bench-security-XXXXXX";
        path = fs::path(::mkdtemp(tmpl)) / name;
        fs::create_directories(path);
    }
    ~Dir() { fs::remove_all(path.parent_path()); }
};

// An allow directory with the server's and the client's keys and `extra` others.
void fill(const fs::path& dir, const std::vector<std::string>& keys, std::size_t extra)
{
    for (const auto& k : keys) fs::copy_file(k, dir / fs::path(k).filename());
    for (std::size_t i = 0; i < extra; ++i) {
        char pub[41], sec[41];
        zmq_curve_keypair(pub, sec);
        core::write_cert_pair((dir / ("peer" + std::to_string(i))).string(), pub, sec);
        fs::remove(dir / ("peer" + std::to_string(i) + "_secret"));
    }
}

// A CURVE ROUTER that echoes, on a thread of its own.
struct Echo {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::router};
    Security::Guard guard;
    std::string endpoint;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Echo(const Security& sec)
    {
        sock.set(zmq::sockopt::linger, 0);
        guard = sec.serve(ctx, sock);
        sock.bind("tcp://127.0.0.1:*");
        endpoint = sock.get(zmq::sockopt::last_endpoint);
        thread = std::thread([this] {
            while (!stop) {
                zmq::pollitem_t it{sock.handle(), 0, ZMQ_POLLIN, 0};
                if (zmq::poll(&it, 1, std::chrono::milliseconds(50)) <= 0) continue;
                zmq::message_t id, body;
                if (!sock.recv(id, zmq::recv_flags::dontwait) || !sock.recv(body, zmq::recv_flags::dontwait)) continue;
                sock.send(id, zmq::send_flags::sndmore);
                sock.send(body, zmq::send_flags::none);
            }
        });
    }
    ~Echo()
    {
        stop = true;
        thread.join();
        sock.close();
    }
};

// One handshake and round trip of a new client; its time, or a negative value on failure.
double handshake(zmq::context_t& ctx, const Security& client, const std::string& server_key,
                 const std::string& endpoint)
{
    const auto t0 = clk::now();
    zmq::socket_t s(ctx, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    client.client(s, server_key, "bench");
    s.connect(endpoint);
    s.send(zmq::str_buffer("x"), zmq::send_flags::none);
    zmq::pollitem_t it{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&it, 1, std::chrono::milliseconds(5000)) <= 0) return -1;
    zmq::message_t m;
    (void)s.recv(m);
    return us(clk::now() - t0);
}

// Unknown keys knocking: `sockets` DEALERs of a context of their own (four I/O threads),
// each connecting again 1 ms after every refusal. A refusal takes libzmq's client about two
// seconds to come round again, so the number of sockets sets the rate tried.
struct Flood {
    zmq::context_t ctx{4};
    std::vector<std::unique_ptr<zmq::socket_t>> socks;
    Flood(const Security& stranger, const std::string& server_key, const std::string& endpoint, int sockets)
    {
        ctx.set(zmq::ctxopt::max_sockets, sockets + 16);
        for (int i = 0; i < sockets; ++i) {
            auto s = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer);
            s->set(zmq::sockopt::linger, 0);
            s->set(zmq::sockopt::reconnect_ivl, 1);
            s->set(zmq::sockopt::reconnect_ivl_max, 1);
            stranger.client(*s, server_key, "flood");
            s->connect(endpoint);
            socks.push_back(std::move(s));
        }
    }
};

}  // namespace

int main()
{
    // Results alone on stdout: the refusals' log lines would bury them.
    spdlog::set_level(spdlog::level::off);
    const Dir keys("keys");
    const std::string server = (keys.path / "server").string();
    const std::string alice = (keys.path / "alice").string();
    const std::string mallory = (keys.path / "mallory").string();
    const std::string server_pub = keygen(server);
    keygen(alice);
    keygen(mallory);
    const std::vector<std::size_t> sizes = {1, 1000, 10000};
    std::vector<std::unique_ptr<Dir>> dirs;
    for (const auto n : sizes) {
        dirs.push_back(std::make_unique<Dir>("allow"));
        fill(dirs.back()->path, {server, alice}, n - 1);
    }
    const Security alice_sec = Security::curve(alice, "*");
    const Security stranger = Security::curve(mallory, "*");

    // 1 and 2: one echo server per list size, handshakes interleaved across them.
    std::vector<std::unique_ptr<Echo>> echoes;
    for (const auto& d : dirs) echoes.push_back(std::make_unique<Echo>(Security::curve(server, d->path.string())));
    zmq::context_t ctx;
    std::vector<std::vector<double>> times(sizes.size());
    constexpr int ROUNDS = 300;
    for (int r = 0; r < ROUNDS; ++r) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const double t = handshake(ctx, alice_sec, server_pub, echoes[i]->endpoint);
            if (t >= 0) times[i].push_back(t);
        }
    }
    std::vector<double> refused_rate(sizes.size());
    for (int rep = 0; rep < 2; ++rep) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const Flood f(stranger, server_pub, echoes[i]->endpoint, 6000);
            std::this_thread::sleep_for(2s);  // past the first round of connects
            const double before = refused_total();
            const auto t0 = clk::now();
            std::this_thread::sleep_for(3s);
            const double rate = (refused_total() - before) / std::chrono::duration<double>(clk::now() - t0).count();
            refused_rate[i] = std::max(refused_rate[i], rate);
        }
    }
    std::printf("allow list | handshake p50 (us) | p90 (us) | p50 / 1-key p50 | refused handshakes/s (6,000 sockets knocking)\n");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::printf("%10zu | %18.0f | %8.0f | %15.2f | %20.0f\n", sizes[i], quantile(times[i], 0.5),
                    quantile(times[i], 0.9), quantile(times[i], 0.5) / quantile(times[0], 0.5), refused_rate[i]);
    }
    echoes.clear();

    // 3: a broker with an echo worker; requests on new and on established connections.
    const Security server_sec = Security::curve(server, dirs.back()->path.string());
    const std::string endpoint = qel_test::free_tcp_endpoint();
    zmq::socket_t link(ctx, zmq::socket_type::pair);
    link.bind("inproc://bench-broker");
    zmq::socket_t actor_end(ctx, zmq::socket_type::pair);
    actor_end.connect("inproc://bench-broker");
    std::thread broker([&] { domo::broker_actor_with(actor_end, endpoint, ZMQ_ROUTER, domo::BrokerOptions{}, server_sec); });
    zmq::message_t ready;
    (void)link.recv(ready);
    zmq::socket_t wlink(ctx, zmq::socket_type::pair);
    wlink.bind("inproc://bench-worker");
    zmq::socket_t wend(ctx, zmq::socket_type::pair);
    wend.connect("inproc://bench-worker");
    std::thread worker([&] { domo::echo_worker_with(wend, endpoint, ZMQ_DEALER, server_pub, alice_sec); });
    (void)wlink.recv(ready);
    const auto request = [&](domo::Client& c) {
        const auto t0 = clk::now();
        zmq::multipart_t body;
        body.addstr("hi");
        c.send("echo", body);
        zmq::multipart_t reply;
        c.recv(reply);
        return reply.empty() ? -1.0 : us(clk::now() - t0);
    };
    std::vector<double> fresh_quiet, fresh_flood, kept_quiet, kept_flood;
    double flood_rate = 0;
    zmq::socket_t kept_sock(ctx, zmq::socket_type::dealer);
    kept_sock.set(zmq::sockopt::linger, 0);
    domo::Client kept(kept_sock, endpoint, server_pub, alice_sec);
    kept.set_timeout(time_unit_t{5000});
    (void)request(kept);
    for (int round = 0; round < 6; ++round) {
        const bool flooding = round % 2 == 1;
        std::unique_ptr<Flood> flood;
        if (flooding) flood = std::make_unique<Flood>(stranger, server_pub, endpoint, 2000);
        const double before = refused_total();
        const auto t0 = clk::now();
        std::this_thread::sleep_for(200ms);
        for (int i = 0; i < 100; ++i) {
            zmq::socket_t s(ctx, zmq::socket_type::dealer);
            s.set(zmq::sockopt::linger, 0);
            domo::Client fresh(s, endpoint, server_pub, alice_sec);
            fresh.set_timeout(time_unit_t{5000});
            const double a = request(fresh);
            const double b = request(kept);
            if (a >= 0) (flooding ? fresh_flood : fresh_quiet).push_back(a);
            if (b >= 0) (flooding ? kept_flood : kept_quiet).push_back(b);
        }
        if (flooding)
            flood_rate = std::max(flood_rate, (refused_total() - before) /
                                                  std::chrono::duration<double>(clk::now() - t0).count());
    }
    std::printf("\nrequest latency (us), broker with 10,000-key list | p50 | p99\n");
    std::printf("new connection, quiet     | %6.0f | %6.0f\n", quantile(fresh_quiet, 0.5), quantile(fresh_quiet, 0.99));
    std::printf("new connection, flood     | %6.0f | %6.0f\n", quantile(fresh_flood, 0.5), quantile(fresh_flood, 0.99));
    std::printf("established, quiet        | %6.0f | %6.0f\n", quantile(kept_quiet, 0.5), quantile(kept_quiet, 0.99));
    std::printf("established, flood        | %6.0f | %6.0f\n", quantile(kept_flood, 0.5), quantile(kept_flood, 0.99));
    std::printf("flood: %.0f refused handshakes/s\n", flood_rate);
    wlink.send(zmq::message_t{}, zmq::send_flags::none);
    worker.join();
    link.send(zmq::message_t{}, zmq::send_flags::none);
    broker.join();
    return 0;
}
