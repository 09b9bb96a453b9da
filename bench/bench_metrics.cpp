// What counting costs: port and flow runs with metrics on against the same runs with
// counting off (metrics::set_enabled(false)), side by side in one process, and a 64 B flow
// scraped over HTTP once a second against the same flow unscraped. The closing table gives
// on/off (and scraped/unscraped) ratios of messages per second; 1.00 is free.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true (or more
// repetitions): the median of each run is compared, and interleaving spreads the load of a
// shared machine over both sides.
#include "qel/flow.hpp"
#include "qel/metrics.hpp"
#include "qel/port.hpp"
#include "qel_test/http_get.hpp"
#include "qel_test/ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qel;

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

// Counting on or off for the objects one run makes.
struct Counting {
    explicit Counting(bool on) { metrics::set_enabled(on); }
    ~Counting() { metrics::set_enabled(true); }
};

void BM_port(benchmark::State& state, Kind kind, bool on)
{
    const Counting counting(on);
    const auto size = static_cast<std::size_t>(state.range(0));
    const int batch = batch_for(size);
    Port server("srv", kind.server);
    server.bind("tcp://127.0.0.1:*");
    const auto addr = server.do_binds().at("qel.port.srv.address");
    server.online();
    Port client("cli", kind.client);
    client.connect(addr);
    client.online();
    Message out = make_message(size);
    Message in;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) client.send(out);
        for (int i = 0; i < batch; ++i) {
            if (!server.recv(in, time_unit_t{5000})) {
                state.SkipWithError("recv timed out");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// Scrapes the exposer once a second for as long as it lives.
class Scraper {
  public:
    explicit Scraper(int port) : m_thread([this, port] { run(port); }) {}
    ~Scraper()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    std::size_t scrapes() const { return m_scrapes; }

  private:
    void run(int port)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; })) {
            lock.unlock();
            if (!qel_test::http_get(port, "/metrics").empty()) ++m_scrapes;
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop{false};
    std::atomic<std::size_t> m_scrapes{0};
    std::thread m_thread;
};

void BM_flow(benchmark::State& state, Kind kind, bool on, bool scraped)
{
    const Counting counting(on);
    const auto size = static_cast<std::size_t>(state.range(0));
    auto server = std::make_shared<Port>("taker", kind.server);
    server->bind("tcp://127.0.0.1:*");
    const auto addr = server->do_binds().at("qel.port.taker.address");
    server->online();
    auto client = std::make_shared<Port>("giver", kind.client);
    client->connect(addr);
    client->online();
    std::atomic<std::int64_t> received{0};
    std::thread taking([&] {
        Flow taker(server, flow::direction_e::inject, 64, time_unit_t{10000});
        if (!taker.bot()) return;
        Message dat;
        try {
            while (taker.get(dat)) received.fetch_add(1, std::memory_order_release);
        }
        catch (const flow::end_of_transmission&) {
            taker.eotack();
        }
    });
    std::unique_ptr<Scraper> scraper;
    if (scraped) scraper = std::make_unique<Scraper>(metrics::serve("127.0.0.1:0"));
    {
        Flow giver(client, flow::direction_e::extract, 64, time_unit_t{10000});
        if (!giver.bot()) {
            state.SkipWithError("no BOT answer");
        }
        else {
            const Message model = make_message(size);
            const int batch = batch_for(size);
            std::int64_t sent = 0;
            for (auto _ : state) {
                for (int i = 0; i < batch; ++i) {
                    Message dat = make_message(0);
                    dat.clear_payload();
                    dat.add(zmq::message_t(model.payload()[0].data(), size));
                    giver.put(dat);
                }
                sent += batch;
                while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
            }
            state.SetItemsProcessed(sent);
            giver.eot();
        }
    }
    taking.join();
    if (scraper) {
        state.counters["scrapes"] = static_cast<double>(scraper->scrapes());
        scraper.reset();
        metrics::stop_serving();
    }
}

std::string case_name(const char* what, const Kind& k, const char* mode)
{
    return std::string(what) + "/" + k.name + "/" + mode;
}

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& k : kinds)
        for (const auto size : sizes) {
            for (const bool on : {false, true})
                benchmark::RegisterBenchmark(case_name("port", k, on ? "on" : "off").c_str(), BM_port, k, on)
                    ->Arg(static_cast<std::int64_t>(size))
                    ->UseRealTime();
            for (const bool on : {false, true})
                benchmark::RegisterBenchmark(case_name("flow", k, on ? "on" : "off").c_str(), BM_flow, k, on,
                                             false)
                    ->Arg(static_cast<std::int64_t>(size))
                    ->UseRealTime();
        }
    // Scraped once a second: long enough runs to see several scrapes.
    for (const auto& k : kinds)
        benchmark::RegisterBenchmark(case_name("flow", k, "scraped").c_str(), BM_flow, k, true, true)
            ->Arg(64)
            ->UseRealTime()
            ->MinTime(5.0);
    for (const auto& k : kinds)
        benchmark::RegisterBenchmark(case_name("flow", k, "unscraped").c_str(), BM_flow, k, true, false)
            ->Arg(64)
            ->UseRealTime()
            ->MinTime(5.0);
    benchmark::Initialize(&argc, argv);
    qel_test::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-6s %-14s %8s %14s %14s %8s\n", "what", "kind", "bytes", "off msg/s", "on msg/s", "on/off");
    for (const char* what : {"port", "flow"})
        for (const auto& k : kinds)
            for (const auto size : sizes) {
                const auto tail = "/" + std::to_string(size) + "/real_time";
                const auto off = reporter.rate(case_name(what, k, "off") + tail);
                const auto on = reporter.rate(case_name(what, k, "on") + tail);
                if (!off || !on) continue;
                std::printf("%-6s %-14s %8zu %14.0f %14.0f %8.3f\n", what, k.name, size, *off, *on, *on / *off);
            }
    std::printf("\n%-6s %-14s %8s %14s %14s %8s\n", "what", "kind", "bytes", "unscraped", "scraped 1/s",
                "ratio");
    for (const auto& k : kinds) {
        const std::string tail = "/64/min_time:5.000/real_time";
        const auto plain = reporter.rate(case_name("flow", k, "unscraped") + tail);
        const auto scraped = reporter.rate(case_name("flow", k, "scraped") + tail);
        if (!plain || !scraped) continue;
        std::printf("%-6s %-14s %8d %14.0f %14.0f %8.3f\n", "flow", k.name, 64, *plain, *scraped, *scraped / *plain);
    }
    benchmark::Shutdown();
    return 0;
}
