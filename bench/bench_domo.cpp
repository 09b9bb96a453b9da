// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Requests per second through the Majordomo broker and echo workers over tcp loopback,
// side by side with a plain ROUTER/DEALER echo (one hop, no broker) as the ceiling, and
// the broker's CPU use while idle with ten registered workers. BM_Burst has one client
// pipeline 100,000 requests before it reads any reply, to the plain echo or through the
// broker to 1 or 4 echo workers, and reports the CPU the serving thread (broker or plain
// echo) spent per request. The ratios printed at the end use medians when run with
// --benchmark_repetitions=N.
//
// BM_Saturate puts our broker beside a broker that works as the ZeroMQ guide's mdbroker
// does (bench/guide_broker.hpp), under the same load: 1 echo worker and 1 client, and 16
// echo workers and 4 clients, each client an asynchronous one that keeps `saturate_window`
// requests in flight on its own thread. It reports the rate and the CPU time the broker's
// own thread took per request, read from the kernel (CLOCK_THREAD_CPUTIME_ID of that
// thread), and fails the run unless every request was answered. Beside them runs the floor
// (bench/floor_broker.hpp): the same frames and messages each way with no broker records at
// all, on two I/O threads as ours and on one as the guide's: what libzmq's receives, sends
// and wake-ups alone cost a broker thread under that load. Ours also runs with
// BrokerOptions::io_threads = 1.
#include "floor_broker.hpp"
#include "guide_broker.hpp"
#include "qel/actor.hpp"
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/util.hpp"
#include "qel_test/free_endpoint.hpp"
#include "qel_test/ratio_reporter.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qel::Actor;
using qel_test::free_tcp_endpoint;

// CPU time an actor's own thread has used (not its context's I/O thread).
double cpu_seconds(Actor& actor)
{
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(actor.native_handle(), &cid) != 0 || clock_gettime(cid, &ts) != 0) {
        return -1;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The ceiling: a ROUTER that sends every message straight back, one hop.
void plain_echo(zmq::socket_t& link, std::string address, int socktype)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    sock.set(zmq::sockopt::linger, 0);
    // The broker's send high-water mark, so that a burst's replies wait for the client
    // here as they do there.
    sock.set(zmq::sockopt::sndhwm, 100000);
    sock.bind(address);
    link.send(zmq::message_t{}, zmq::send_flags::none);
    zmq::poller_t<> poller;
    poller.add(link, zmq::event_flags::pollin);
    poller.add(sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(2);
    const zmq::socket_ref link_ref(link);
    for (;;) {
        const std::size_t n = poller.wait_all(events, std::chrono::milliseconds(500));
        for (std::size_t i = 0; i < n; ++i) {
            if (events[i].socket == link_ref) return;
            zmq::multipart_t mmsg(sock);
            mmsg.send(sock);
        }
    }
}

zmq::multipart_t body(std::size_t size)
{
    zmq::multipart_t m;
    m.addmem(std::string(size, 'x').data(), size);
    return m;
}

// A client request as plain frames, for the plain echo: empty delimiter, then the body.
void plain_send(zmq::socket_t& sock, std::size_t size)
{
    zmq::multipart_t m = body(size);
    m.pushmem(nullptr, 0);
    m.send(sock);
}

void plain_recv(zmq::socket_t& sock)
{
    zmq::multipart_t m(sock);
    benchmark::DoNotOptimize(m.size());
}

constexpr int window = 64;  // requests in flight for the pipelined runs

void BM_PlainSync(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    zmq::context_t ctx;
    const std::string ep = free_tcp_endpoint();
    Actor echo(ctx, plain_echo, ep, ZMQ_ROUTER);
    echo.require_ready("the plain echo");
    zmq::socket_t sock(ctx, zmq::socket_type::dealer);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(ep);
    for (auto _ : state) {
        plain_send(sock, size);
        plain_recv(sock);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainPipelined(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    zmq::context_t ctx;
    const std::string ep = free_tcp_endpoint();
    Actor echo(ctx, plain_echo, ep, ZMQ_ROUTER);
    echo.require_ready("the plain echo");
    zmq::socket_t sock(ctx, zmq::socket_type::dealer);
    sock.set(zmq::sockopt::linger, 0);
    sock.connect(ep);
    for (int i = 0; i < window; ++i) plain_send(sock, size);
    for (auto _ : state) {
        plain_recv(sock);
        plain_send(sock, size);
    }
    for (int i = 0; i < window; ++i) plain_recv(sock);
    state.SetItemsProcessed(state.iterations());
}

struct DomoRig {
    DomoRig(int nworkers)
        : endpoint(free_tcp_endpoint()), broker(ctx, qel::domo::broker_actor, endpoint, ZMQ_ROUTER)
    {
        broker.require_ready("the broker");
        for (int i = 0; i < nworkers; ++i) {
            workers.push_back(std::make_unique<Actor>(ctx, qel::domo::echo_worker, endpoint, ZMQ_DEALER));
            workers.back()->require_ready("an echo worker");
        }
        sock.set(zmq::sockopt::linger, 0);
        client = std::make_unique<qel::domo::Client>(sock, endpoint);
        // Wait until every worker is registered, so no run starts with a short team.
        for (;;) {
            zmq::multipart_t q;
            q.addstr("echo");
            client->send("mmi.service", q);
            zmq::multipart_t r;
            client->recv(r);
            if (r.size() == 1 && r.peekstr(0) == "200") break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    void send(std::size_t size)
    {
        zmq::multipart_t m = body(size);
        client->send("echo", m);
    }
    void recv()
    {
        zmq::multipart_t r;
        client->recv(r);
        benchmark::DoNotOptimize(r.size());
    }

    zmq::context_t ctx;
    std::string endpoint;
    Actor broker;
    std::vector<std::unique_ptr<Actor>> workers;
    zmq::socket_t sock{ctx, zmq::socket_type::dealer};
    std::unique_ptr<qel::domo::Client> client;
};

void BM_DomoSync(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    DomoRig rig(1);
    for (auto _ : state) {
        rig.send(size);
        rig.recv();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DomoPipelined(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    DomoRig rig(static_cast<int>(state.range(1)));
    for (int i = 0; i < window; ++i) rig.send(size);
    for (auto _ : state) {
        rig.recv();
        rig.send(size);
    }
    for (int i = 0; i < window; ++i) rig.recv();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainSync)->Arg(16)->Arg(65536)->UseRealTime();
BENCHMARK(BM_DomoSync)->Arg(16)->Arg(65536)->UseRealTime();
BENCHMARK(BM_PlainPipelined)->Arg(16)->Arg(65536)->UseRealTime();
BENCHMARK(BM_DomoPipelined)->Args({16, 1})->Args({16, 4})->Args({65536, 1})->Args({65536, 4})->UseRealTime();

constexpr int burst = 100000;

// One qel::domo::Client sends `burst` requests of 16 B, then reads every reply. Against
// the plain echo (range 0) the same client's frames simply come back, which reads as a
// reply; against the broker (range 1 or 4: its echo workers) they go the whole way.
void BM_Burst(benchmark::State& state)
{
    const int nworkers = static_cast<int>(state.range(0));
    zmq::context_t ctx;
    const std::string ep = free_tcp_endpoint();
    std::unique_ptr<Actor> server;
    std::vector<std::unique_ptr<Actor>> workers;
    if (nworkers == 0) {
        server = std::make_unique<Actor>(ctx, plain_echo, ep, ZMQ_ROUTER);
        server->require_ready("the plain echo");
    } else {
        server = std::make_unique<Actor>(ctx, qel::domo::broker_actor, ep, ZMQ_ROUTER);
        server->require_ready("the broker");
        for (int i = 0; i < nworkers; ++i) {
            workers.push_back(std::make_unique<Actor>(ctx, qel::domo::echo_worker, ep, ZMQ_DEALER));
            workers.back()->require_ready("an echo worker");
        }
    }
    zmq::socket_t sock(ctx, zmq::socket_type::dealer);
    qel::domo::Client client(sock, ep);
    client.set_timeout(std::chrono::seconds(10));
    // Connected (and, through the broker, a worker registered) before the clock starts.
    for (;;) {
        zmq::multipart_t q;
        q.addstr("echo");
        client.send(nworkers == 0 ? "echo" : "mmi.service", q);
        zmq::multipart_t r;
        client.recv(r);
        if (nworkers == 0 || (r.size() == 1 && r.peekstr(0) == "200")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpu0 = cpu_seconds(*server);
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            zmq::multipart_t m = body(16);
            client.send("echo", m);
        }
        for (int i = 0; i < burst; ++i) {
            zmq::multipart_t r;
            client.recv(r);
            benchmark::DoNotOptimize(r.size());
        }
    }
    const double cpu1 = cpu_seconds(*server);
    const double requests = static_cast<double>(state.iterations()) * burst;
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.counters["serving_cpu_ns_per_req"] = (cpu1 - cpu0) * 1e9 / requests;
}

BENCHMARK(BM_Burst)->Arg(0)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- saturation: our broker beside the guide's ----

// In flight per client: replies never outgrow a pipe's default high-water mark (1000),
// where a guide broker's ROUTER would drop them.
constexpr int saturate_window = 200;

// Requests per client of one run.
std::int64_t saturate_requests(int nworkers) { return nworkers == 1 ? 20000 : 50000; }

// One asynchronous client: keeps the window full, counts the replies it got.
void saturate_client(zmq::context_t& ctx, const std::string& ep, std::int64_t n, std::atomic<std::int64_t>& answered,
                     std::atomic<bool>& failed)
{
    try {
        zmq::socket_t sock(ctx, zmq::socket_type::dealer);
        qel::domo::Client client(sock, ep);
        client.set_timeout(std::chrono::seconds(10));
        std::int64_t got = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (i >= saturate_window) {
                zmq::multipart_t r;
                client.recv(r);
                ++got;
            }
            zmq::multipart_t m = body(16);
            client.send("echo", m);
        }
        for (; got < n; ++got) {
            zmq::multipart_t r;
            client.recv(r);
        }
        answered.fetch_add(got);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "bench_domo: a client failed: %s\n", e.what());
        failed = true;
    }
}

enum saturated_e { guide_broker = 0, our_broker = 1, floor_two_io = 2, floor_one_io = 3, our_broker_one_io = 4 };

void start_broker(std::optional<Actor>& broker, zmq::context_t& ctx, const std::string& ep, saturated_e which)
{
    switch (which) {
    case guide_broker: broker.emplace(ctx, guide::broker_actor, ep, ZMQ_ROUTER); break;
    case our_broker: broker.emplace(ctx, qel::domo::broker_actor, ep, ZMQ_ROUTER); break;
    case our_broker_one_io:
        broker.emplace(
            ctx,
            [](zmq::socket_t& l, std::string a, int t) {
                qel::domo::BrokerOptions options;
                options.io_threads = 1;
                qel::domo::broker_actor_with(l, std::move(a), t, options);
            },
            ep, ZMQ_ROUTER);
        break;
    case floor_two_io:
        broker.emplace(ctx, [](zmq::socket_t& l, std::string a, int t) { floor_broker::broker_actor(l, a, t, 2); },
                       ep, ZMQ_ROUTER);
        break;
    case floor_one_io:
        broker.emplace(ctx, [](zmq::socket_t& l, std::string a, int t) { floor_broker::broker_actor(l, a, t, 1); },
                       ep, ZMQ_ROUTER);
        break;
    }
}

// range(0): a saturated_e; range(1): echo workers; range(2): clients.
void BM_Saturate(benchmark::State& state)
{
    const int nworkers = static_cast<int>(state.range(1));
    const int nclients = static_cast<int>(state.range(2));
    zmq::context_t ctx;
    const std::string ep = free_tcp_endpoint();
    std::optional<Actor> started;
    start_broker(started, ctx, ep, static_cast<saturated_e>(state.range(0)));
    Actor& broker = *started;
    broker.require_ready("the broker");
    std::vector<std::unique_ptr<Actor>> workers;
    for (int i = 0; i < nworkers; ++i) {
        workers.push_back(std::make_unique<Actor>(ctx, qel::domo::echo_worker, ep, ZMQ_DEALER));
        workers.back()->require_ready("an echo worker");
    }
    {
        zmq::socket_t sock(ctx, zmq::socket_type::dealer);
        qel::domo::Client probe(sock, ep);
        for (;;) {
            zmq::multipart_t q;
            q.addstr("echo");
            probe.send("mmi.service", q);
            zmq::multipart_t r;
            probe.recv(r);
            if (r.size() == 1 && r.peekstr(0) == "200") break;
        }
    }
    // The other workers' READY is on its way; let every one register.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t per_client = saturate_requests(nworkers);
    std::atomic<std::int64_t> answered{0};
    std::atomic<bool> failed{false};
    double cpu = 0;
    std::int64_t asked = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds(broker);
        std::vector<std::thread> clients;
        for (int c = 0; c < nclients; ++c)
            clients.emplace_back(saturate_client, std::ref(ctx), std::cref(ep), per_client, std::ref(answered),
                                 std::ref(failed));
        for (auto& t : clients) t.join();
        cpu += cpu_seconds(broker) - cpu0;
        asked += per_client * nclients;
    }
    if (failed || answered.load() != asked) {
        state.SkipWithError("not every request was answered");
        return;
    }
    state.SetItemsProcessed(asked);
    state.counters["broker_cpu_ns_per_req"] = cpu * 1e9 / static_cast<double>(asked);
}

BENCHMARK(BM_Saturate)
    ->Args({0, 1, 1})->Args({1, 1, 1})->Args({4, 1, 1})->Args({2, 1, 1})->Args({3, 1, 1})
    ->Args({0, 16, 4})->Args({1, 16, 4})->Args({4, 16, 4})->Args({2, 16, 4})->Args({3, 16, 4})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the broker CPU counter of each saturation run (the median's, when repeated).
class DomoReporter : public qel_test::RatioReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const auto c = r.counters.find("broker_cpu_ns_per_req");
            if (c != r.counters.end()) m_cpu[r.run_name.str()] = c->second.value;
        }
        RatioReporter::ReportRuns(runs);
    }
    const double* cpu(const std::string& run) const
    {
        const auto it = m_cpu.find(run);
        return it == m_cpu.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, double> m_cpu;
};

void print_saturation(const DomoReporter& reporter)
{
    std::printf("\n%-26s %10s %10s %10s %7s %9s %9s %9s %7s %7s\n", "load", "ours req/s", "guide", "floor 2io",
                "rate", "ours CPU", "guide CPU", "floor CPU", "CPU", "floor");
    for (const auto& [w, c] : {std::pair<int, int>{1, 1}, {16, 4}}) {
        const std::string tail = "/" + std::to_string(w) + "/" + std::to_string(c) + "/iterations:1/real_time";
        auto name = [&](saturated_e which) { return "BM_Saturate/" + std::to_string(which) + tail; };
        const auto ro = reporter.rate(name(our_broker));
        const auto rg = reporter.rate(name(guide_broker));
        const auto rf = reporter.rate(name(floor_two_io));
        const double* co = reporter.cpu(name(our_broker));
        const double* cg = reporter.cpu(name(guide_broker));
        const double* cf2 = reporter.cpu(name(floor_two_io));
        const double* cf1 = reporter.cpu(name(floor_one_io));
        if (!ro || !rg || !co || !cg) continue;
        char load[40];
        std::snprintf(load, sizeof load, "%d worker(s), %d client(s)", w, c);
        // CPU in ns per request; "floor" is the lesser floor's CPU over the guide's: the
        // ratio of libzmq's own costs under this load.
        const double floor_cpu = cf2 && cf1 ? std::min(*cf2, *cf1) : cf2 ? *cf2 : cf1 ? *cf1 : 0;
        std::printf("%-26s %10.0f %10.0f %10.0f %7.2f %9.0f %9.0f %9.0f %7.2f %7.2f   (aim: rate >= 1.00, CPU <= 0.50)\n",
                    load, *ro, *rg, rf ? *rf : 0.0, *ro / *rg, *co, *cg, floor_cpu, *co / *cg,
                    floor_cpu > 0 ? floor_cpu / *cg : 0.0);
        if (cf2 && cf1)
            std::printf("%-26s floor CPU ns/req: %.0f on two I/O threads, %.0f on one; ours / floor on two: %.2f\n", "",
                        *cf2, *cf1, *co / *cf2);
        const auto ro1 = reporter.rate(name(our_broker_one_io));
        const double* co1 = reporter.cpu(name(our_broker_one_io));
        if (ro1 && co1)
            std::printf("%-26s ours on one I/O thread (io_threads = 1): rate %.2f, CPU %.2f of the guide's%s\n", "",
                        *ro1 / *rg, *co1 / *cg, cf1 ? (", " + std::to_string(*co1 / *cf1).substr(0, 4) + " of its floor").c_str() : "");
    }
}

void print_ratio(const qel_test::RatioReporter& reporter, const char* what, const std::string& num,
                 const std::string& den, double aim)
{
    const auto ratio = reporter.rate_ratio(num, den);
    if (!ratio) return;
    std::printf("%-44s %8.0f / %8.0f = %5.2f  (aim >= %.2f: %s)\n", what, *reporter.rate(num), *reporter.rate(den),
                *ratio, aim, *ratio >= aim ? "met" : "NOT met");
}

void idle_cpu()
{
    zmq::context_t ctx;
    const std::string ep = free_tcp_endpoint();
    Actor broker(ctx, qel::domo::broker_actor, ep, ZMQ_ROUTER);
    broker.require_ready("the broker");
    std::vector<std::unique_ptr<Actor>> workers;
    for (int i = 0; i < 10; ++i) {
        workers.push_back(std::make_unique<Actor>(ctx, qel::domo::echo_worker, ep, ZMQ_DEALER));
        workers.back()->require_ready("an echo worker");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double b0 = cpu_seconds(broker);
    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(qel::HEARTBEAT_INTERVAL * 4);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double b1 = cpu_seconds(broker);
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    const double proc = secs(r1.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_utime) - secs(r0.ru_stime);
    std::printf("idle broker, 10 echo workers registered, %.1f s: broker thread %.3f ms CPU (%.4f%% of a core); "
                "whole process (broker, workers, I/O threads) %.1f ms\n",
                wall, (b1 - b0) * 1e3, (b1 - b0) / wall * 100, proc * 1e3);
}

}  // namespace

int main(int argc, char** argv)
{
    spdlog::set_level(spdlog::level::err);  // echo workers warn at every heartbeat
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    DomoReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    print_ratio(reporter, "sync, 16 B: broker+worker / plain echo", "BM_DomoSync/16/real_time",
                "BM_PlainSync/16/real_time", 0.45);
    print_ratio(reporter, "sync, 64 KiB: broker+worker / plain echo", "BM_DomoSync/65536/real_time",
                "BM_PlainSync/65536/real_time", 0.45);
    print_ratio(reporter, "pipelined, 16 B: 4 workers / 1 worker", "BM_DomoPipelined/16/4/real_time",
                "BM_DomoPipelined/16/1/real_time", 2.5);
    print_ratio(reporter, "pipelined, 64 KiB: 4 workers / 1 worker", "BM_DomoPipelined/65536/4/real_time",
                "BM_DomoPipelined/65536/1/real_time", 2.5);
    print_ratio(reporter, "pipelined, 16 B: 4 workers / plain echo", "BM_DomoPipelined/16/4/real_time",
                "BM_PlainPipelined/16/real_time", 0);
    print_ratio(reporter, "pipelined, 64 KiB: 4 workers / plain echo", "BM_DomoPipelined/65536/4/real_time",
                "BM_PlainPipelined/65536/real_time", 0);
    print_ratio(reporter, "burst of 100,000, 16 B: 1 worker / plain echo", "BM_Burst/1/iterations:1/real_time",
                "BM_Burst/0/iterations:1/real_time", 0);
    print_ratio(reporter, "burst of 100,000, 16 B: 4 workers / plain echo", "BM_Burst/4/iterations:1/real_time",
                "BM_Burst/0/iterations:1/real_time", 0);
    print_saturation(reporter);
    idle_cpu();
    benchmark::Shutdown();
    return 0;
}
