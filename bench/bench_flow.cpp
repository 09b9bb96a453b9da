// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// DAT throughput of a Flow over tcp loopback (DEALER to ROUTER, CLIENT to SERVER) at
// several payload sizes and credits, paying credit back at every get (batch 1) and, at
// credit 100, in batches of 25, beside plain cppzmq sending the same frames one way
// without flow control, and beside cppzmq moving the same DAT and PAY messages each way as
// the flow does (the floor libzmq itself sets). Each iteration moves one batch and waits until the receiver has
// all of it, so both sides are timed to delivery, not to queueing. On a busy machine run
// with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the table
// then uses the medians.
//
// The same again in secure mode: a Flow whose ports are CURVE server and client (keys
// made by keygen, the client's in the server's allow list) against cppzmq with CURVE set
// by hand on the same frames, and libsodium's XSalsa20-Poly1305 box (what CURVE does to
// every frame, with the shared key computed once) on one payload at a time: a frame is
// sealed in the sender's I/O thread and opened in the receiver's, so the slower of the
// two bounds what any CURVE transport can move. The second table compares them.
#include "qel/flow.hpp"
#include "qel/port.hpp"
#include "qel_test/ratio_reporter.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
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

// Key pairs for the secure runs, in a private directory that goes with the program: the
// taker's (a CURVE server) and the giver's, whose public cert is the taker's allow list.
struct Keys {
    std::filesystem::path dir;
    Security taker;
    Security giver;
    std::string taker_pub;

    Keys()
    {
        char tmpl[] = "/tmp/qel-bench-flow-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const auto allow = dir / "allow";
        std::filesystem::create_directory(allow);
        taker_pub = keygen((dir / "taker").string());
        keygen((dir / "giver").string());
        std::filesystem::copy_file(dir / "giver", allow / "giver");
        taker = Security::curve((dir / "taker").string(), allow.string());
        giver = Security::curve((dir / "giver").string(), allow.string());
    }
    ~Keys() { std::filesystem::remove_all(dir); }
};

const Keys& keys()
{
    static const Keys k;
    return k;
}

void wait_for(const std::atomic<std::int64_t>& count, std::int64_t want)
{
    while (count.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

void bm_flow(benchmark::State& state, Family fam, std::size_t size, int credit, int pay_batch, bool secure)
{
    const Security none;
    auto taker_port =
        std::make_shared<Port>("taker", fam.server, "127.0.0.1", secure ? keys().taker : none);
    taker_port->bind(Port::address_t("tcp://127.0.0.1:*"));
    taker_port->do_binds();
    const std::string ep = taker_port->socket().get(zmq::sockopt::last_endpoint);
    auto giver_port =
        std::make_shared<Port>("giver", fam.client, "127.0.0.1", secure ? keys().giver : none);
    if (secure)
        giver_port->connect_with_key(ep, keys().taker_pub);
    else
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

// The same frames a Flow puts on the wire for one DAT, sent with cppzmq alone; with
// `curve`, over CURVE set up with libzmq's options alone (no ZAP handler: every client key
// is admitted, which costs nothing per message either way).
void bm_plain(benchmark::State& state, Family fam, std::size_t size, bool curve)
{
    zmq::context_t rctx;
    zmq::context_t sctx;
    zmq::socket_t rx(rctx, fam.server);
    zmq::socket_t tx(sctx, fam.client);
    rx.set(zmq::sockopt::linger, 0);
    tx.set(zmq::sockopt::linger, 0);
    if (curve) {
        char server_pub[41], server_sec[41], client_pub[41], client_sec[41];
        if (zmq_curve_keypair(server_pub, server_sec) != 0 || zmq_curve_keypair(client_pub, client_sec) != 0) {
            state.SkipWithError("no CURVE key pair");
            return;
        }
        rx.set(zmq::sockopt::curve_server, 1);
        rx.set(zmq::sockopt::curve_secretkey, std::string(server_sec, 40));
        tx.set(zmq::sockopt::curve_serverkey, std::string(server_pub, 40));
        tx.set(zmq::sockopt::curve_publickey, std::string(client_pub, 40));
        tx.set(zmq::sockopt::curve_secretkey, std::string(client_sec, 40));
    }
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

// The floor libzmq itself sets for a flow: cppzmq alone moving the same messages each way
// as a Flow of `credit` paid in batches of `pay_batch` does. The giver sends the flow's
// DAT frames, spending one credit each, and when it has none left waits for the next PAY
// (the flow's PAY frames, one per batch of DAT received, from the taker). It starts with
// the whole credit, as a giver does after the taker's first PAY.
void bm_floor(benchmark::State& state, Family fam, std::size_t size, int credit, int pay_batch)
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
    Message pay;
    pay.set_label(R"({"credit":)" + std::to_string(pay_batch) + R"(,"flow":"PAY"})");
    const auto pay_parts = pay.toparts();
    const bool single = fam.client == ZMQ_CLIENT;
    const auto encoded = dat.encode();
    const auto pay_encoded = pay.encode();

    std::atomic<std::int64_t> received{0};
    double recv_us = 0;
    std::thread rt([&] {
        const double t0 = thread_cpu_us();
        struct Stop {
            double t0;
            double& out;
            ~Stop() { out = thread_cpu_us() - t0; }
        } stop{t0, recv_us};
        int owed = 0;
        for (;;) {
            std::uint32_t rid = 0;
            zmq::message_t identity;
            if (single) {
                zmq::message_t frame;
                if (!rx.recv(frame)) return;
                if (frame.size() == 0) return;  // stop
                rid = frame.routing_id();
            }
            else {
                zmq::multipart_t mp;
                if (!mp.recv(rx)) return;
                if (mp.size() == 2) return;  // identity and delimiter only: stop
                identity = mp.pop();
            }
            received.fetch_add(1, std::memory_order_release);
            if (++owed < pay_batch) continue;
            owed = 0;
            if (single) {
                zmq::message_t frame(pay_encoded.data(), pay_encoded.size());
                frame.set_routing_id(rid);
                rx.send(frame, zmq::send_flags::dontwait);
                continue;
            }
            rx.send(identity, zmq::send_flags::sndmore);
            rx.send(zmq::message_t(), zmq::send_flags::sndmore);
            for (std::size_t i = 0; i < pay_parts.size(); ++i)
                rx.send(zmq::message_t(pay_parts[i].data(), pay_parts[i].size()),
                        i + 1 < pay_parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    });
    int have = credit;
    auto take_pay = [&] {
        if (single) {
            zmq::message_t frame;
            (void)tx.recv(frame);
        }
        else {
            zmq::multipart_t mp;
            (void)mp.recv(tx);
        }
        have += pay_batch;
    };
    auto send_one = [&] {
        while (have == 0) take_pay();
        --have;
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
    tx.send(zmq::message_t(), zmq::send_flags::none);
    rt.join();
    set_cpu_counters(state, send_us, recv_us, sent, received.load());
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * static_cast<std::int64_t>(size));
}

// libsodium's box with a precomputed key, as CURVE uses it on every frame: `batch_of(size)`
// payloads of `size` sealed (crypto_box_easy_afternm) or opened
// (crypto_box_open_easy_afternm) per iteration, each under a fresh nonce, on one thread.
void bm_sodium(benchmark::State& state, std::size_t size, bool open)
{
    unsigned char apub[crypto_box_PUBLICKEYBYTES], asec[crypto_box_SECRETKEYBYTES];
    unsigned char bpub[crypto_box_PUBLICKEYBYTES], bsec[crypto_box_SECRETKEYBYTES];
    unsigned char shared[crypto_box_BEFORENMBYTES];
    crypto_box_keypair(apub, asec);
    crypto_box_keypair(bpub, bsec);
    if (crypto_box_beforenm(shared, bpub, asec) != 0) {
        state.SkipWithError("crypto_box_beforenm failed");
        return;
    }
    unsigned char nonce[crypto_box_NONCEBYTES] = {};
    std::vector<unsigned char> plain(size, 'x');
    std::vector<unsigned char> boxed(size + crypto_box_MACBYTES);
    std::vector<unsigned char> opened(size);
    crypto_box_easy_afternm(boxed.data(), plain.data(), size, nonce, shared);
    const auto batch = batch_of(size);
    std::int64_t done = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            if (open) {
                if (crypto_box_open_easy_afternm(opened.data(), boxed.data(), boxed.size(), nonce, shared) != 0) {
                    state.SkipWithError("a box did not open");
                    return;
                }
            }
            else {
                sodium_increment(nonce, sizeof nonce);
                crypto_box_easy_afternm(boxed.data(), plain.data(), size, nonce, shared);
            }
            benchmark::DoNotOptimize(open ? opened.data() : boxed.data());
            benchmark::ClobberMemory();
        }
        done += batch;
    }
    state.SetItemsProcessed(done);
    state.SetBytesProcessed(done * static_cast<std::int64_t>(size));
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

std::string floor_name(const std::string& base, int credit, int pay_batch)
{
    return "floor/" + base + "/credit" + std::to_string(credit) + "/batch" + std::to_string(pay_batch);
}

std::string flow_name(const std::string& base, int credit, int pay_batch, bool secure = false)
{
    return std::string(secure ? "secure/" : "flow/") + base + "/credit" + std::to_string(credit) + "/batch" +
           std::to_string(pay_batch);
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
    if (sodium_init() < 0) {
        std::fprintf(stderr, "bench_flow: libsodium does not start\n");
        return 1;
    }
    for (const auto& fam : families)
        for (auto size : sizes) {
            const std::string base = std::string(fam.name) + "/" + size_name(size);
            for (const bool curve : {false, true})
                benchmark::RegisterBenchmark(((curve ? "plain_curve/" : "plain/") + base).c_str(), bm_plain, fam,
                                             size, curve)
                    ->UseRealTime()->Unit(benchmark::kMillisecond);
            for (const auto& [credit, pay_batch] : flow_runs())
                benchmark::RegisterBenchmark(floor_name(base, credit, pay_batch).c_str(), bm_floor, fam, size, credit,
                                             pay_batch)
                    ->UseRealTime()->Unit(benchmark::kMillisecond);
            for (const bool secure : {false, true})
                for (const auto& [credit, pay_batch] : flow_runs())
                    benchmark::RegisterBenchmark(flow_name(base, credit, pay_batch, secure).c_str(), bm_flow, fam,
                                                 size, credit, pay_batch, secure)
                        ->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    for (auto size : sizes)
        for (const bool open : {false, true})
            benchmark::RegisterBenchmark(((open ? "sodium_open/" : "sodium_seal/") + size_name(size)).c_str(),
                                         bm_sodium, size, open)
                ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    FlowReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // ratio: flow / plain cppzmq; vs batch 1: a batched run / the same credit paid at every
    // get. CPU: microseconds of the sending / receiving thread per message, flow then plain.
    // busy: share of the wall time the flow's giving thread was on a CPU.
    // floor: cppzmq moving the same DAT and PAY messages each way (bm_floor); of floor:
    // flow / floor, how close the flow comes to what libzmq allows it.
    std::printf("\n%-14s %7s %7s %6s %12s %10s %12s %7s %10s %15s %15s %6s %12s %8s %15s\n", "family", "payload",
                "credit", "batch", "flow msg/s", "flow MB/s", "plain msg/s", "ratio", "vs batch 1",
                "flow CPU us", "plain CPU us", "busy", "floor msg/s", "of floor", "floor CPU us");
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
                std::printf(" %15s %15s %6s", reporter.cpu_text(run).c_str(),
                            reporter.cpu_text("plain/" + base).c_str(), reporter.busy_text(run, *f).c_str());
                const auto fl = reporter.rate(floor_name(base, credit, pay_batch) + "/real_time");
                if (fl)
                    std::printf(" %12.0f %8.2f", *fl, *f / *fl);
                else
                    std::printf(" %12s %8s", "-", "-");
                std::printf(" %15s\n", reporter.cpu_text(floor_name(base, credit, pay_batch)).c_str());
            }
        }

    // Secure mode. ratio: secure flow / cppzmq with CURVE on the same frames; cost: secure
    // flow / the plain flow of the same run (1 = secure mode costs nothing); cppzmq cost:
    // cppzmq with CURVE / without; ceiling: libsodium's box, the slower of sealing and
    // opening one payload (msg/s), and the secure flow's share of it.
    std::printf("\n%-14s %7s %7s %6s %12s %12s %7s %7s %12s %12s %10s %9s\n", "family", "payload", "credit",
                "batch", "secure msg/s", "curve msg/s", "ratio", "cost", "cppzmq cost", "sodium msg/s",
                "sodium MB/s", "of ceil");
    for (const auto& fam : families)
        for (auto size : sizes) {
            const std::string base = std::string(fam.name) + "/" + size_name(size);
            const auto c = reporter.rate("plain_curve/" + base + "/real_time");
            const auto p = reporter.rate("plain/" + base + "/real_time");
            const auto seal = reporter.rate("sodium_seal/" + size_name(size) + "/real_time");
            const auto open = reporter.rate("sodium_open/" + size_name(size) + "/real_time");
            for (const auto& [credit, pay_batch] : flow_runs()) {
                const auto s = reporter.rate(flow_name(base, credit, pay_batch, true) + "/real_time");
                const auto f = reporter.rate(flow_name(base, credit, pay_batch) + "/real_time");
                if (!s || !c) continue;
                std::printf("%-14s %7s %7d %6d %12.0f %12.0f %7.2f", fam.name, size_name(size).c_str(), credit,
                            pay_batch, *s, *c, *s / *c);
                if (f)
                    std::printf(" %7.2f", *s / *f);
                else
                    std::printf(" %7s", "-");
                if (p)
                    std::printf(" %12.2f", *c / *p);
                else
                    std::printf(" %12s", "-");
                if (seal && open) {
                    const double ceiling = std::min(*seal, *open);
                    std::printf(" %12.0f %10.1f %8.0f%%\n", ceiling, ceiling * static_cast<double>(size) / 1e6,
                                100.0 * *s / ceiling);
                }
                else
                    std::printf(" %12s %10s %9s\n", "-", "-", "-");
            }
        }
    benchmark::Shutdown();
    return 0;
}
