// DAT throughput of a Flow over tcp loopback (DEALER to ROUTER, CLIENT to SERVER) at
// several payload sizes and credits, paying credit back at every get (batch 1) and, at
// credit 100, in batches of 25, beside plain cppzmq sending the same frames one way
// without flow control. Each iteration moves one batch and waits until the receiver has
// all of it, so both sides are timed to delivery, not to queueing. On a busy machine run
// with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the table
// then uses the medians.
#include "qel/flow.hpp"
#include "qel/port.hpp"
#include "qel_test/ratio_reporter.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <thread>
#include <vector>

using namespace qel;
using namespace std::chrono_literals;

namespace {

struct Family {
    const char* name;
    int server;
    int client;
};
const Family families[] = {{"DEALER_ROUTER", ZMQ_ROUTER, ZMQ_DEALER}, {"CLIENT_SERVER", ZMQ_SERVER, ZMQ_CLIENT}};
const std::size_t sizes[] = {64, 1024, 64 * 1024, 1024 * 1024};
const int credits[] = {1, 10, 100};
// Runs with batched credit: (credit, pay batch).
const std::pair<int, int> batched[] = {{100, 25}};

// About 32 MiB per batch, at least 64 messages.
std::int64_t batch_of(std::size_t size)
{
    const auto n = static_cast<std::int64_t>((32u << 20) / size);
    return std::min<std::int64_t>(20000, std::max<std::int64_t>(64, n));
}

// CPU time of the calling thread: what one end costs per message, whatever else the
// machine is doing (wall time on a busy machine mostly measures the others).
double thread_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Per-message CPU of the sending and the receiving thread, as counters of the run.
void set_cpu_counters(benchmark::State& state, double send_us, double recv_us, std::int64_t sent,
                      std::int64_t received)
{
    if (sent > 0) state.counters["send_cpu_us"] = send_us / static_cast<double>(sent);
    if (received > 0) state.counters["recv_cpu_us"] = recv_us / static_cast<double>(received);
}

void wait_for(const std::atomic<std::int64_t>& count, std::int64_t want)
{
    while (count.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

void bm_flow(benchmark::State& state, Family fam, std::size_t size, int credit, int pay_batch)
{
    auto taker_port = std::make_shared<Port>("taker", fam.server);
    taker_port->bind(Port::address_t("tcp://127.0.0.1:*"));
    taker_port->do_binds();
    const std::string ep = taker_port->socket().get(zmq::sockopt::last_endpoint);
    auto giver_port = std::make_shared<Port>("giver", fam.client);
    giver_port->connect(ep);
    giver_port->online();

    Flow taker(taker_port, flow::direction_e::inject, credit, 10000ms);
    Flow giver(giver_port, flow::direction_e::extract, credit, 10000ms);
    taker.set_pay_batch(pay_batch);
    std::atomic<std::int64_t> received{0};
    double take_us = 0;
    std::thread tt([&] {
        try {
            if (!taker.bot()) return;
            Message dat;
            const double t0 = thread_cpu_us();
            struct Stop {
                double t0;
                double& out;
                ~Stop() { out = thread_cpu_us() - t0; }
            } stop{t0, take_us};
            while (taker.get(dat)) received.fetch_add(1, std::memory_order_release);
        }
        catch (const flow::end_of_transmission&) {
            taker.eotack();
        }
        catch (const std::exception& e) {
            spdlog::error("taker: {}", e.what());
        }
    });
    if (!giver.bot()) {
        state.SkipWithError("bot failed");
        tt.join();
        return;
    }
    Message dat("BNCH");
    const std::string payload(size, 'x');
    dat.add(zmq::message_t(payload.data(), payload.size()));
    const auto batch = batch_of(size);
    std::int64_t sent = 0;
    double give_us = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_us();
        for (std::int64_t i = 0; i < batch; ++i)
            if (!giver.put(dat)) {
                state.SkipWithError("put timed out");
                break;
            }
        give_us += thread_cpu_us() - t0;
        sent += batch;
        wait_for(received, sent);
    }
    giver.eot();
    tt.join();
    // The taker's time runs until the EOT: it includes the waits between iterations, where
    // it blocks (no CPU) once the queue is empty.
    set_cpu_counters(state, give_us, take_us, sent, received.load());
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * static_cast<std::int64_t>(size));
}

// The same frames a Flow puts on the wire for one DAT, sent with cppzmq alone.
void bm_plain(benchmark::State& state, Family fam, std::size_t size)
{
    zmq::context_t rctx;
    zmq::context_t sctx;
    zmq::socket_t rx(rctx, fam.server);
    zmq::socket_t tx(sctx, fam.client);
    rx.set(zmq::sockopt::linger, 0);
    tx.set(zmq::sockopt::linger, 0);
    rx.bind("tcp://127.0.0.1:*");
    tx.connect(rx.get(zmq::sockopt::last_endpoint));

    Message dat("BNCH");
    dat.set_label(R"({"flow":"DAT"})");
    const std::string payload(size, 'x');
    dat.add(zmq::message_t(payload.data(), payload.size()));
    const auto parts = dat.toparts();
    const bool single = fam.client == ZMQ_CLIENT;
    const auto encoded = dat.encode();

    std::atomic<std::int64_t> received{0};
    double recv_us = 0;
    std::thread rt([&] {
        const double t0 = thread_cpu_us();
        struct Stop {
            double t0;
            double& out;
            ~Stop() { out = thread_cpu_us() - t0; }
        } stop{t0, recv_us};
        for (;;) {
            if (single) {
                zmq::message_t frame;
                if (!rx.recv(frame)) return;
                if (frame.size() == 0) return;  // stop
            }
            else {
                zmq::multipart_t mp;
                if (!mp.recv(rx)) return;
                if (mp.size() == 2) return;  // identity and delimiter only: stop
            }
            received.fetch_add(1, std::memory_order_release);
        }
    });
    auto send_one = [&] {
        if (single) {
            tx.send(zmq::message_t(encoded.data(), encoded.size()), zmq::send_flags::none);
            return;
        }
        tx.send(zmq::message_t(), zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < parts.size(); ++i)
            tx.send(zmq::message_t(parts[i].data(), parts[i].size()),
                    i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    };
    const auto batch = batch_of(size);
    std::int64_t sent = 0;
    double send_us = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_us();
        for (std::int64_t i = 0; i < batch; ++i) send_one();
        send_us += thread_cpu_us() - t0;
        sent += batch;
        wait_for(received, sent);
    }
    // Stop: an empty frame (CLIENT), or a delimiter alone (DEALER).
    tx.send(zmq::message_t(), zmq::send_flags::none);
    rt.join();
    set_cpu_counters(state, send_us, recv_us, sent, received.load());
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * static_cast<std::int64_t>(size));
}

std::string size_name(std::size_t size)
{
    if (size >= 1024 * 1024) return std::to_string(size >> 20) + "MiB";
    if (size >= 1024) return std::to_string(size >> 10) + "KiB";
    return std::to_string(size) + "B";
}

// The flow runs of one family and size: (credit, pay batch).
std::vector<std::pair<int, int>> flow_runs()
{
    std::vector<std::pair<int, int>> runs;
    for (int credit : credits) runs.emplace_back(credit, 1);
    for (const auto& cb : batched) runs.push_back(cb);
    return runs;
}

std::string flow_name(const std::string& base, int credit, int pay_batch)
{
    return "flow/" + base + "/credit" + std::to_string(credit) + "/batch" + std::to_string(pay_batch);
}

// The shared reporter, also keeping the CPU counters of each run (the median's, when
// repeated).
class FlowReporter : public qel_test::RatioReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const auto s = r.counters.find("send_cpu_us");
            const auto v = r.counters.find("recv_cpu_us");
            if (s != r.counters.end() && v != r.counters.end())
                m_cpu[r.run_name.str()] = {s->second.value, v->second.value};
        }
        RatioReporter::ReportRuns(runs);
    }

    // "send / recv" CPU microseconds per message of a run, or "-".
    std::string cpu_text(const std::string& run) const
    {
        const auto it = m_cpu.find(run + "/real_time");
        if (it == m_cpu.end()) return "-";
        char text[40];
        std::snprintf(text, sizeof text, "%.2f / %.2f", it->second.first, it->second.second);
        return text;
    }

    // The share of the run's wall time the sending thread spent on a CPU, from its CPU time
    // per message and the rate; the rest it waited (for credit, for room, or to be run).
    std::string busy_text(const std::string& run, double msgs_per_s) const
    {
        const auto it = m_cpu.find(run + "/real_time");
        if (it == m_cpu.end()) return "-";
        char text[16];
        std::snprintf(text, sizeof text, "%.0f%%", it->second.first * msgs_per_s / 1e4);
        return text;
    }

  private:
    std::map<std::string, std::pair<double, double>> m_cpu;
};

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& fam : families)
        for (auto size : sizes) {
            const std::string base = std::string(fam.name) + "/" + size_name(size);
            benchmark::RegisterBenchmark(("plain/" + base).c_str(), bm_plain, fam, size)
                ->UseRealTime()->Unit(benchmark::kMillisecond);
            for (const auto& [credit, pay_batch] : flow_runs())
                benchmark::RegisterBenchmark(flow_name(base, credit, pay_batch).c_str(), bm_flow, fam, size,
                                             credit, pay_batch)
                    ->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    FlowReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // ratio: flow / plain cppzmq; vs batch 1: a batched run / the same credit paid at every
    // get. CPU: microseconds of the sending / receiving thread per message, flow then plain.
    // busy: share of the wall time the flow's giving thread was on a CPU.
    std::printf("\n%-14s %7s %7s %6s %12s %10s %12s %7s %10s %15s %15s %6s\n", "family", "payload",
                "credit", "batch", "flow msg/s", "flow MB/s", "plain msg/s", "ratio", "vs batch 1",
                "flow CPU us", "plain CPU us", "busy");
    for (const auto& fam : families)
        for (auto size : sizes) {
            const std::string base = std::string(fam.name) + "/" + size_name(size);
            const auto p = reporter.rate("plain/" + base + "/real_time");
            for (const auto& [credit, pay_batch] : flow_runs()) {
                const auto f = reporter.rate(flow_name(base, credit, pay_batch) + "/real_time");
                if (!f || !p) continue;
                std::printf("%-14s %7s %7d %6d %12.0f %10.1f %12.0f %7.2f", fam.name, size_name(size).c_str(),
                            credit, pay_batch, *f, *f * static_cast<double>(size) / 1e6, *p, *f / *p);
                const auto one = reporter.rate(flow_name(base, credit, 1) + "/real_time");
                if (pay_batch != 1 && one)
                    std::printf(" %10.2f", *f / *one);
                else
                    std::printf(" %10s", "");
                const auto run = flow_name(base, credit, pay_batch);
                std::printf(" %15s %15s %6s\n", reporter.cpu_text(run).c_str(),
                            reporter.cpu_text("plain/" + base).c_str(), reporter.busy_text(run, *f).c_str());
            }
        }
    benchmark::Shutdown();
    return 0;
}
