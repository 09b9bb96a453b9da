// What counting costs, measured in pairs so that a shared machine's load falls on both
// sides alike:
// - port and flow: two identical pairs of ports (and flows) live side by side, one made
//   with counting on, one with it off (metrics::set_enabled); each iteration moves one
//   batch through each, in alternating order, and times both halves;
// - scraping: one counted 64 B flow runs in alternating one-second windows, the exposer
//   scraped over HTTP at the start of one window of each pair and left alone in the other.
// The closing tables give on/off (and scraped/unscraped) ratios of messages per second:
// the median, over every pair of halves of every run, of the pair's own ratio, with its
// quartiles. A spike of load hits one pair, not the median; 1.00 is free. Run with
// --benchmark_repetitions=5 or more.
#include "qel/flow.hpp"
#include "qel/metrics.hpp"
#include "qel/port.hpp"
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

void BM_port(benchmark::State& state, Kind kind, const std::string& key)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const int batch = batch_for(size);
    Ports on(kind, true, "on"), off(kind, false, "off");
    Message out = make_message(size);
    Message in;
    bool on_first = true;
    for (auto _ : state) {
        Halves t;
        for (int half = 0; half < 2; ++half) {
            const bool counted = (half == 0) == on_first;
            const auto start = bench_clock::now();
            if (!port_batch(counted ? on : off, out, in, batch)) {
                state.SkipWithError("recv timed out");
                return;
            }
            (counted ? t.a : t.b) += seconds(bench_clock::now() - start);
        }
        t.keep(key);
        on_first = !on_first;
    }
    state.SetItemsProcessed(state.iterations() * batch * 2);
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

void BM_flow(benchmark::State& state, Kind kind, const std::string& key)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const int batch = batch_for(size);
    Flows on(kind, true, "on"), off(kind, false, "off");
    if (!on.ok || !off.ok) {
        state.SkipWithError("no BOT answer");
        return;
    }
    const Message model = make_message(size);
    bool on_first = true;
    for (auto _ : state) {
        Halves t;
        for (int half = 0; half < 2; ++half) {
            const bool counted = (half == 0) == on_first;
            const auto start = bench_clock::now();
            (counted ? on : off).batch(model, size, batch);
            (counted ? t.a : t.b) += seconds(bench_clock::now() - start);
        }
        t.keep(key);
        on_first = !on_first;
    }
    state.SetItemsProcessed(state.iterations() * batch * 2);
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

// The median pair's ratio, its quartiles and the number of pairs.
void print_row(const char* what, const char* kind, std::size_t bytes, std::vector<double> ratios)
{
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const auto at = [&](double q) { return ratios[static_cast<std::size_t>(q * double(ratios.size() - 1))]; };
    std::printf("%-6s %-14s %8zu %8.3f %8.3f %8.3f %7zu\n", what, kind, bytes, at(0.5), at(0.25), at(0.75),
                ratios.size());
}

}  // namespace

std::string key(const char* what, const Kind& k, std::size_t size)
{
    return std::string(what) + "/" + k.name + "/" + std::to_string(size);
}

int main(int argc, char** argv)
{
    for (const auto& k : kinds) {
        for (const auto size : sizes)
            benchmark::RegisterBenchmark(key("port", k, size).c_str(), BM_port, k, key("port", k, size))
                ->Arg(static_cast<std::int64_t>(size))
                ->UseRealTime();
        for (const auto size : sizes)
            benchmark::RegisterBenchmark(key("flow", k, size).c_str(), BM_flow, k, key("flow", k, size))
                ->Arg(static_cast<std::int64_t>(size))
                ->UseRealTime();
        // Three pairs of one-second windows per repetition.
        benchmark::RegisterBenchmark(key("scrape", k, 64).c_str(), BM_scrape, k, key("scrape", k, 64))
            ->Arg(3)
            ->Iterations(1)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\non/off: rate with counting on / rate with it off, both sides of each pair run in"
                " turn\n%-6s %-14s %8s %8s %8s %8s %7s\n",
                "what", "kind", "bytes", "on/off", "q1", "q3", "pairs");
    for (const char* what : {"port", "flow"})
        for (const auto& k : kinds)
            for (const auto size : sizes) {
                const auto it = results().find(key(what, k, size));
                if (it != results().end()) print_row(what, k.name, size, it->second);
            }
    std::printf("\nscraped/unscraped: 64 B flow rate in one-second windows, scraped once at the start of"
                " one window of each pair\n%-6s %-14s %8s %8s %8s %8s %7s\n",
                "what", "kind", "bytes", "ratio", "q1", "q3", "pairs");
    for (const auto& k : kinds) {
        const auto it = results().find(key("scrape", k, 64));
        if (it != results().end()) print_row("flow", k.name, 64, it->second);
    }
    benchmark::Shutdown();
    return 0;
}
