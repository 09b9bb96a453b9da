// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// What counting costs, two ways in one run:
// - in pairs, so that a shared machine's load falls on both sides alike: two identical
//   pairs of ports (and flows) live side by side, one made with counting on, one with it
//   off (metrics::set_enabled); each iteration moves one batch through each, in
//   alternating order, and times both halves. A control runs both sides uncounted.
//   Scraping: one counted 64 B flow in alternating one-second windows, the HTTP server scraped
//   over HTTP at the start of one window of each pair and left alone in the other;
// - alone: the counter updates one message sent and received adds, in a tight loop,
//   against an uncounted message's time from the pairs.
// The closing tables give the median, over every pair of halves of every run, of the
// pair's own rate ratio with its quartiles (a spike of load hits one pair, not the
// median; 1.00 is free), and the counting work's share of a message. Run with
// --benchmark_repetitions=5 or more.
#include "qel/flow.hpp"
#include "qel/metrics.hpp"
#include "qel/port.hpp"
#include "port/counters.hpp"
#include "qel_test/http_get.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qel;
using bench_clock = std::chrono::steady_clock;

namespace {

struct Kind {
    const char* name;
    int server;
    int client;
};
const Kind kinds[] = {{"ROUTER_DEALER", ZMQ_ROUTER, ZMQ_DEALER}, {"SERVER_CLIENT", ZMQ_SERVER, ZMQ_CLIENT}};
const std::vector<std::size_t> sizes = {64, 1024, 65536, 1 << 20};

int batch_for(std::size_t size) { return size >= (1u << 20) ? 8 : size >= 65536 ? 32 : 256; }

Message make_message(std::size_t size)
{
    Message msg("BNCH", level::MessageLevel::info);
    msg.set_label("{\"bench\":1}");
    msg.add(zmq::message_t(std::string(size, 'x').data(), size));
    return msg;
}

double seconds(bench_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The ratio of each pair of halves by case: the uncounted (or unscraped) half's time over
// the counted (or scraped) half's, so the rate of the one over the rate of the other.
std::map<std::string, std::vector<double>>& results()
{
    static std::map<std::string, std::vector<double>> r;
    return r;
}

// Seconds and messages of the uncounted halves, by case: what one message costs there.
std::map<std::string, std::pair<double, double>>& uncounted()
{
    static std::map<std::string, std::pair<double, double>> r;
    return r;
}

// What counting adds to one message, by payload size (the fastest run's).
std::map<std::size_t, double>& counting_seconds()
{
    static std::map<std::size_t, double> r;
    return r;
}

// Times the two halves of one pair, `a` the counted or scraped one.
struct Halves {
    double a = 0, b = 0;
    void keep(const std::string& key) const
    {
        if (a > 0 && b > 0) results()[key].push_back(b / a);
    }
};

// A bound port and a connected one, counted as `on` says.
struct Ports {
    Ports(const Kind& kind, bool on, const std::string& tag)
    {
        metrics::set_enabled(on);
        server = std::make_shared<Port>("srv-" + tag, kind.server);
        server->bind("tcp://127.0.0.1:*");
        const auto addr = server->do_binds().at("qel.port.srv-" + tag + ".address");
        server->online();
        client = std::make_shared<Port>("cli-" + tag, kind.client);
        client->connect(addr);
        client->online();
        metrics::set_enabled(true);
    }
    std::shared_ptr<Port> server, client;
};

bool port_batch(Ports& p, Message& out, Message& in, int batch)
{
    for (int i = 0; i < batch; ++i) p.client->send(out);
    for (int i = 0; i < batch; ++i)
        if (!p.server->recv(in, time_unit_t{5000})) return false;
    return true;
}

// Runs the iterations of a paired case: each moves one batch through the counted side and
// one through the other, in alternating order, timing both halves. `one(counted)` moves a
// batch; false stops the run with `error`.
template <class Batch>
void run_pairs(benchmark::State& state, const std::string& key, int batch, const char* error, Batch&& one)
{
    bool counted_first = true;
    for (auto _ : state) {
        Halves t;
        for (int half = 0; half < 2; ++half) {
            const bool counted = (half == 0) == counted_first;
            const auto start = bench_clock::now();
            if (!one(counted)) {
                state.SkipWithError(error);
                return;
            }
            (counted ? t.a : t.b) += seconds(bench_clock::now() - start);
        }
        t.keep(key);
        uncounted()[key].first += t.b;
        uncounted()[key].second += batch;
        counted_first = !counted_first;
    }
    state.SetItemsProcessed(state.iterations() * batch * 2);
}

void BM_port(benchmark::State& state, Kind kind, const std::string& key, bool control)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const int batch = batch_for(size);
    Ports on(kind, !control, "on"), off(kind, false, "off");
    Message out = make_message(size);
    Message in;
    run_pairs(state, key, batch, "recv timed out",
              [&](bool counted) { return port_batch(counted ? on : off, out, in, batch); });
}

// A taker that pays as it gets, on a thread of its own, counting what it received.
class Taker {
  public:
    explicit Taker(std::shared_ptr<Port> port)
        : m_thread([this, port] {
              Flow taker(port, flow::direction_e::inject, 64, time_unit_t{10000});
              if (!taker.bot()) return;
              Message dat;
              try {
                  while (taker.get(dat)) m_received.fetch_add(1, std::memory_order_release);
              }
              catch (const flow::end_of_transmission&) {
                  taker.eotack();
              }
          })
    {
    }
    ~Taker() { m_thread.join(); }
    std::int64_t received() const { return m_received.load(std::memory_order_acquire); }

  private:
    std::atomic<std::int64_t> m_received{0};
    std::thread m_thread;
};

// A giver's flow on one pair of ports, and its taker.
struct Flows {
    Flows(const Kind& kind, bool on, const std::string& tag)
        : ports(kind, on, tag), taker(ports.server),
          giver(ports.client, flow::direction_e::extract, 64, time_unit_t{10000})
    {
        ok = giver.bot();
    }
    ~Flows()
    {
        if (ok) giver.eot();
    }
    // Puts `batch` DATs and waits until the taker has them all.
    void batch(const Message& model, std::size_t size, int n)
    {
        for (int i = 0; i < n; ++i) {
            Message dat = make_message(0);
            dat.clear_payload();
            dat.add(zmq::message_t(model.payload()[0].data(), size));
            giver.put(dat);
        }
        sent += n;
        while (taker.received() < sent) std::this_thread::yield();
    }
    Ports ports;
    Taker taker;
    Flow giver;
    bool ok = false;
    std::int64_t sent = 0;
};

void BM_flow(benchmark::State& state, Kind kind, const std::string& key, bool control)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const int batch = batch_for(size);
    Flows on(kind, !control, "on"), off(kind, false, "off");
    if (!on.ok || !off.ok) {
        state.SkipWithError("no BOT answer");
        return;
    }
    const Message model = make_message(size);
    run_pairs(state, key, batch, "no DAT", [&](bool counted) {
        (counted ? on : off).batch(model, size, batch);
        return true;
    });
}

// The work counting adds to one message sent and received, alone: the port's two counter
// updates at each end, with the payload's size summed as the port sums it. Beside the
// uncounted message's time this bounds the cost without the sockets' noise.
void BM_counting_work(benchmark::State& state)
{
    metrics::PortCounters sender("work-cli"), receiver("work-srv");
    const Message msg = make_message(static_cast<std::size_t>(state.range(0)));
    const auto bytes = [](const Message& m) {
        std::size_t n = 0;
        for (const auto& frame : m.payload()) n += frame.size();
        return n;
    };
    const auto start = bench_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(&msg);
        sender.sent(bytes(msg));
        receiver.received(bytes(msg));
        benchmark::ClobberMemory();
    }
    const double each = seconds(bench_clock::now() - start) / double(state.iterations());
    auto& best = counting_seconds()[static_cast<std::size_t>(state.range(0))];
    if (best == 0 || each < best) best = each;
    state.SetItemsProcessed(state.iterations());
}

// A counted 64 B flow in `state.range(0)` pairs of one-second windows; a scraper thread
// fetches /metrics at the start of the scraped window of each pair, as Prometheus would
// once a second. The figures are messages per window, so "time" here is 1 / rate.
void BM_scrape(benchmark::State& state, Kind kind, const std::string& key)
{
    const int windows = static_cast<int>(state.range(0));
    Flows flow(kind, true, "scr");
    if (!flow.ok) {
        state.SkipWithError("no BOT answer");
        return;
    }
    const int port = metrics::serve("127.0.0.1:0");
    const Message model = make_message(64);
    std::atomic<int> scrapes_asked{0}, scrapes_done{0};
    std::atomic<bool> stop{false};
    std::thread scraper([&] {
        int seen = 0;
        while (!stop.load()) {
            if (scrapes_asked.load() == seen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++seen;
            if (!qel_test::http_get(port, "/metrics").empty()) scrapes_done.fetch_add(1);
        }
    });
    bool scraped_first = true;
    for (auto _ : state) {
        for (int w = 0; w < windows; ++w) {
            Halves t;
            for (int half = 0; half < 2; ++half) {
                const bool scraped = (half == 0) == scraped_first;
                if (scraped) scrapes_asked.fetch_add(1);
                const auto start = bench_clock::now();
                const auto before = flow.sent;
                while (bench_clock::now() - start < std::chrono::seconds(1)) flow.batch(model, 64, 64);
                const double rate = double(flow.sent - before) / seconds(bench_clock::now() - start);
                (scraped ? t.a : t.b) += 1.0 / rate;
            }
            t.keep(key);
            scraped_first = !scraped_first;
        }
    }
    stop = true;
    scraper.join();
    metrics::stop_serving();
    state.counters["scrapes"] = scrapes_done.load();
}

// The median of a case's pairs' ratios and its quartiles.
struct Spread {
    double median = 0, q1 = 0, q3 = 0;
    std::size_t pairs = 0;
};
Spread spread_of(std::vector<double> ratios)
{
    Spread s;
    if (ratios.empty()) return s;
    std::sort(ratios.begin(), ratios.end());
    const auto at = [&](double q) { return ratios[static_cast<std::size_t>(q * double(ratios.size() - 1))]; };
    s.median = at(0.5);
    s.q1 = at(0.25);
    s.q3 = at(0.75);
    s.pairs = ratios.size();
    return s;
}

std::vector<double> ratios_of(const std::string& key)
{
    const auto it = results().find(key);
    return it == results().end() ? std::vector<double>{} : it->second;
}

}  // namespace

std::string key(const char* what, const Kind& k, std::size_t size)
{
    return std::string(what) + "/" + k.name + "/" + std::to_string(size);
}

int main(int argc, char** argv)
{
    for (const auto size : sizes)
        benchmark::RegisterBenchmark("counting_work", BM_counting_work)->Arg(static_cast<std::int64_t>(size));
    for (const auto& k : kinds) {
        // Each case twice: counted against uncounted, and uncounted against uncounted (the
        // control: what the pairing itself shows when nothing differs).
        for (const char* what : {"port", "flow"})
            for (const auto size : sizes)
                for (const bool control : {false, true}) {
                    const std::string name = key(control ? (std::string(what) + "-control").c_str() : what, k, size);
                    auto* b = std::string(what) == "port"
                                  ? benchmark::RegisterBenchmark(name.c_str(), BM_port, k, name, control)
                                  : benchmark::RegisterBenchmark(name.c_str(), BM_flow, k, name, control);
                    b->Arg(static_cast<std::int64_t>(size))->UseRealTime();
                }
        // Three pairs of one-second windows per repetition.
        benchmark::RegisterBenchmark(key("scrape", k, 64).c_str(), BM_scrape, k, key("scrape", k, 64))
            ->Arg(3)
            ->Iterations(1)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\non/off: rate with counting on / rate with it off, the median of all pairs (each pair"
                " runs both sides in turn) and its quartiles;\noff/off: the same with both sides off,"
                " the control\n%-6s %-14s %8s %8s %8s %8s %7s %8s %8s %8s\n",
                "what", "kind", "bytes", "on/off", "q1", "q3", "pairs", "off/off", "q1", "q3");
    for (const char* what : {"port", "flow"})
        for (const auto& k : kinds)
            for (const auto size : sizes) {
                const Spread on = spread_of(ratios_of(key(what, k, size)));
                const Spread control = spread_of(ratios_of(key((std::string(what) + "-control").c_str(), k, size)));
                if (on.pairs == 0) continue;
                std::printf("%-6s %-14s %8zu %8.3f %8.3f %8.3f %7zu %8.3f %8.3f %8.3f\n", what, k.name, size,
                            on.median, on.q1, on.q3, on.pairs, control.median, control.q1, control.q3);
            }
    std::printf("\nthe work counting adds to a message sent and received, against an uncounted message's"
                " time in the pairs above\n%-6s %-14s %8s %12s %14s %8s\n",
                "what", "kind", "bytes", "counting ns", "uncounted ns", "share");
    for (const char* what : {"port", "flow"})
        for (const auto& k : kinds)
            for (const auto size : sizes) {
                const auto& [secs, msgs] = uncounted()[key(what, k, size)];
                const double work = counting_seconds()[size];
                if (msgs <= 0 || work <= 0) continue;
                const double each = secs / msgs;
                std::printf("%-6s %-14s %8zu %12.2f %14.0f %7.3f%%\n", what, k.name, size, work * 1e9, each * 1e9,
                            100.0 * work / each);
            }
    std::printf("\nscraped/unscraped: 64 B flow rate in one-second windows, scraped once at the start of"
                " one window of each pair\n%-6s %-14s %8s %8s %8s %8s %7s\n",
                "what", "kind", "bytes", "ratio", "q1", "q3", "pairs");
    for (const auto& k : kinds) {
        const Spread s = spread_of(ratios_of(key("scrape", k, 64)));
        if (s.pairs == 0) continue;
        std::printf("%-6s %-14s %8d %8.3f %8.3f %8.3f %7zu\n", "flow", k.name, 64, s.median, s.q1, s.q3, s.pairs);
    }
    benchmark::Shutdown();
    return 0;
}
