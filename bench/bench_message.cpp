// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Message conversions against a plain copy of the same bytes, and routed send/receive
// against plain cppzmq, side by side in one run; prints the ratios at the end.
#include "qel/message.hpp"
#include "qel/util.hpp"
#include "qel_test/ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Payload bytes. Each value is passed as the benchmark argument and appears as digits in the run
// name, so main walks this same list again to look the results up. Size 0 leaves just the cost of
// the message's other fields, and its byte rate is 0.
const std::vector<int64_t> sizes = {0, 1024, 64 * 1024, 1024 * 1024};
// Messages sent before the first is received within one iteration of the socket runs. At 1 MiB
// that puts 64 MiB in flight.
constexpr int batch = 64;

// Both sides of each compared pair start from this message, so a ratio sets equal content against
// equal content.
qel::Message make_message(size_t size)
{
    qel::Message m("BNCH", qel::level::MessageLevel::info);
    m.set_label("{\"bench\":true}");
    m.set_coord(1, 2);
    m.add(zmq::message_t(std::string(size, 'p')));
    return m;
}

void BM_parts(benchmark::State& state)
{
    const qel::Message m = make_message(static_cast<size_t>(state.range(0)));
    qel::Message back;
    for (auto _ : state) {
        back.fromparts(m.toparts());
        benchmark::DoNotOptimize(back.payload().size());
    }
    // Counts payload bytes, not the label, coordinates or framing. BM_copy_parts counts the same
    // way, so the ratio of the two rates is purely a ratio of times.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same bytes copied twice (out of the message, into a new one), as the conversions
// copy them, into buffers allocated once: the pure cost of the copies.
void BM_copy_parts(benchmark::State& state)
{
    const auto parts = make_message(static_cast<size_t>(state.range(0))).toparts();
    size_t total = 0;
    for (const auto& f : parts) total += f.size();
    std::vector<char> a(total), b(total);
    for (auto _ : state) {
        size_t at = 0;
        for (const auto& f : parts) {
            // Packs the frames end to end: frames of 10 and 1024 bytes would land at offsets 0 and
            // 10, giving a total of 1034.
            std::memcpy(a.data() + at, f.data(), f.size());
            at += f.size();
        }
        std::memcpy(b.data(), a.data(), total);
        benchmark::DoNotOptimize(b.data());
        // Makes the compiler assume the buffers are read, so it cannot drop copies whose result is
        // otherwise unused.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_codec(benchmark::State& state)
{
    const qel::Message m = make_message(static_cast<size_t>(state.range(0)));
    qel::Message back;
    for (auto _ : state) {
        back.decode(m.encode());
        benchmark::DoNotOptimize(back.payload().size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Four copies of the bytes, as encode + decode make them, into buffers allocated once.
void BM_copy_codec(benchmark::State& state)
{
    const auto enc = make_message(static_cast<size_t>(state.range(0))).encode();
    std::vector<char> a(enc.size()), b(enc.size());
    for (auto _ : state) {
        // The two buffers take turns as source and target, so each copy depends on the one before
        // it.
        std::memcpy(a.data(), enc.data(), enc.size());
        std::memcpy(b.data(), a.data(), enc.size());
        std::memcpy(a.data(), b.data(), enc.size());
        std::memcpy(b.data(), a.data(), enc.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The context is declared before the sockets and so destroyed after them, as it must be:
// terminating a context blocks while it still has open sockets.
struct Link {
    zmq::context_t ctx;
    zmq::socket_t server, client;
    Link(zmq::socket_type s, zmq::socket_type c) : server(ctx, s), client(ctx, c)
    {
        for (auto* sock : {&server, &client}) {
            // Zero means no queue limit. One thread sends a whole batch before it receives, so a
            // send blocked on a full queue would never be released. Set before bind and connect
            // because the limits apply to later connections.
            sock->set(zmq::sockopt::sndhwm, 0);
            sock->set(zmq::sockopt::rcvhwm, 0);
            sock->set(zmq::sockopt::linger, 0);
        }
        // The system picks a free port, so the bind has to come first for last_endpoint to give
        // the client a real address.
        server.bind("tcp://127.0.0.1:*");
        client.connect(server.get(zmq::sockopt::last_endpoint));
    }
};

// One-way: the client-like end sends a batch, the server-like end receives it.
void BM_routed(benchmark::State& state, zmq::socket_type s, zmq::socket_type c)
{
    Link link(s, c);
    const auto frames = make_message(static_cast<size_t>(state.range(0))).toparts();
    qel::remote_identity_t remid;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // A deep copy per send keeps the original frames for the next round. Its cost falls
            // inside the timed loop, as do the per-frame copies in BM_plain.
            zmq::multipart_t out = frames.clone();
            qel::send_clientish(link.client, out);
        }
        for (int i = 0; i < batch; ++i) {
            zmq::multipart_t in;
            qel::recv_serverish(link.server, in, remid);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
}

// The same frames with plain cppzmq: multipart behind a delimiter, or one pre-encoded frame.
void BM_plain(benchmark::State& state, zmq::socket_type s, zmq::socket_type c)
{
    Link link(s, c);
    const auto frames = make_message(static_cast<size_t>(state.range(0))).toparts();
    // SERVER and CLIENT sockets do not accept multipart messages, hence the single encoded frame
    // for that family.
    const bool single = s == zmq::socket_type::server;
    const zmq::message_t encoded = frames.encode();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (single) {
                zmq::message_t f(encoded.data(), encoded.size());
                (void)link.client.send(f, zmq::send_flags::none);
            } else {
                (void)link.client.send(zmq::message_t(), zmq::send_flags::sndmore);
                // Each frame but the last carries sndmore; with three frames, k = 2 completes the
                // message.
                for (size_t k = 0; k < frames.size(); ++k) {
                    zmq::message_t f(frames[k].data(), frames[k].size());
                    (void)link.client.send(f, k + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                     : zmq::send_flags::none);
                }
            }
        }
        for (int i = 0; i < batch; ++i) {
            std::vector<zmq::message_t> in;
            (void)zmq::recv_multipart(link.server, std::back_inserter(in));
            benchmark::DoNotOptimize(in.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
}

}  // namespace

int main(int argc, char** argv)
{
    for (auto size : sizes) {
        benchmark::RegisterBenchmark("parts", BM_parts)->Arg(size);
        benchmark::RegisterBenchmark("copy_parts", BM_copy_parts)->Arg(size);
        benchmark::RegisterBenchmark("codec", BM_codec)->Arg(size);
        benchmark::RegisterBenchmark("copy_codec", BM_copy_codec)->Arg(size);
    }
    const std::vector<std::tuple<std::string, zmq::socket_type, zmq::socket_type>> families = {
        {"router_dealer", zmq::socket_type::router, zmq::socket_type::dealer},
        {"server_client", zmq::socket_type::server, zmq::socket_type::client}};
    for (const auto& [name, s, c] : families) {
        for (auto size : sizes) {
            // Wall time is used because libzmq moves the data in its own I/O threads, which the
            // calling thread's CPU time would miss. It also appends "/real_time" to the run name.
            benchmark::RegisterBenchmark(("routed_" + name).c_str(), BM_routed, s, c)->Arg(size)->UseRealTime();
            benchmark::RegisterBenchmark(("plain_" + name).c_str(), BM_plain, s, c)->Arg(size)->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    qel_test::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Names must match the registered runs exactly, for example "parts/1024" with
    // "copy_parts/1024", or "routed_router_dealer/1024/real_time" with its plain counterpart.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto size : sizes) {
        const std::string sz = "/" + std::to_string(size);
        pairs.emplace_back("parts" + sz, "copy_parts" + sz);
        pairs.emplace_back("codec" + sz, "copy_codec" + sz);
        for (const auto& [name, s, c] : families)
            pairs.emplace_back("routed_" + name + sz + "/real_time", "plain_" + name + sz + "/real_time");
    }
    reporter.print_speed_ratios(pairs);
    return 0;
}
