// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Port send/recv against plain cppzmq moving the same frames over tcp loopback.
// Each iteration sends a batch from the client-like end and receives it at the server-like
// end in the same thread; the closing table gives port/plain ratios of messages per second.
#include "qel/port.hpp"
#include "qel_test/ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace qel;

namespace {

// A pair of libzmq socket types for one benchmark case: `server` is the end that binds and
// receives, `client` the end that connects and sends.
struct Kind {
    int server;
    int client;
};

constexpr Kind router_dealer{ZMQ_ROUTER, ZMQ_DEALER};
constexpr Kind server_client{ZMQ_SERVER, ZMQ_CLIENT};

// Both benchmarks send a whole batch before receiving any of it on the same thread, so a batch has
// to fit in the socket queues or the sender could block with nobody draining. 256 stays below
// libzmq's default limit of 1000 messages, and large payloads get smaller batches: 8 messages of 1
// MiB still put 8 MiB in flight.
int batch_for(size_t size) { return size >= (1u << 20) ? 8 : size >= 65536 ? 32 : 256; }

Message make_message(size_t size)
{
    Message msg("BNCH", level::MessageLevel::info);
    msg.set_label("{\"bench\":1}");
    // The temporary string lives until the end of this statement, and `message_t` copies from the
    // pointer, so the frame owns its bytes.
    msg.add(zmq::message_t(std::string(size, 'x').data(), size));
    return msg;
}

void BM_port(benchmark::State& state, Kind kind)
{
    const auto size = static_cast<size_t>(state.range(0));
    const int batch = batch_for(size);
    Port server("srv", kind.server);
    server.bind("tcp://127.0.0.1:*");
    // The wildcard bind picks a free port, so the real address must be read back here before the
    // client can connect.
    const auto addr = server.do_binds().at("qel.port.srv.address");
    server.online();
    Port client("cli", kind.client);
    client.set_origin(1);
    client.connect(addr);
    client.online();
    Message out = make_message(size);
    Message in;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            client.send(out);
        }
        for (int i = 0; i < batch; ++i) {
            if (!server.recv(in, time_unit_t{5000})) {
                state.SkipWithError("recv timed out");
                // `SkipWithError` only marks the run as failed; leaving the loop is up to the
                // benchmark.
                return;
            }
        }
        benchmark::DoNotOptimize(in.payload().size());
    }
    // Counting messages rather than iterations makes items per second comparable across batch
    // sizes: 1000 iterations at 64 bytes report 256000 messages.
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(size));
}

// The frames a port puts on the wire for the same message, moved by plain cppzmq: a copy
// from the application's buffers into fresh frames per send, as a port makes them.
void BM_plain(benchmark::State& state, Kind kind)
{
    const auto size = static_cast<size_t>(state.range(0));
    const int batch = batch_for(size);
    zmq::context_t sctx;
    zmq::context_t cctx;
    zmq::socket_t server(sctx, kind.server);
    server.bind("tcp://127.0.0.1:*");
    zmq::socket_t client(cctx, kind.client);
    client.connect(server.get(zmq::sockopt::last_endpoint));

    // Encoding happens once, outside the timed loop, so the plain figure covers only frame copies
    // and socket work.
    const Message model = make_message(size);
    const zmq::multipart_t model_parts = model.toparts();
    const zmq::message_t model_frame = model.encode();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // DEALER carries the message as multipart behind an empty delimiter frame, whereas
            // CLIENT sockets reject multipart and take the single encoded frame.
            if (kind.client == ZMQ_DEALER) {
                client.send(zmq::message_t{}, zmq::send_flags::sndmore);
                for (size_t p = 0; p < model_parts.size(); ++p) {
                    const auto& part = model_parts[p];
                    client.send(zmq::message_t(part.data(), part.size()),
                                p + 1 < model_parts.size() ? zmq::send_flags::sndmore
                                                           : zmq::send_flags::none);
                }
            }
            else {
                client.send(zmq::message_t(model_frame.data(), model_frame.size()),
                            zmq::send_flags::none);
            }
        }
        for (int i = 0; i < batch; ++i) {
            zmq::message_t part;
            // Reads to the last frame so that one pass consumes one message; ROUTER also prepends
            // a routing id frame, while SERVER yields a single frame.
            do {
                if (!server.recv(part)) {
                    state.SkipWithError("recv failed");
                    return;
                }
            } while (part.more());
            benchmark::DoNotOptimize(part.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(size));
}

// Payload bytes, passed as the benchmark argument; they reach all three batch sizes: 256, 256, 32
// and 8.
const std::vector<int64_t> sizes = {64, 1024, 65536, 1 << 20};

void register_all()
{
    const std::pair<const char*, Kind> kinds[] = {{"ROUTER_DEALER", router_dealer},
                                                  {"SERVER_CLIENT", server_client}};
    for (const auto& [name, kind] : kinds) {
        for (const auto size : sizes) {
            // Side by side: plain then port for each case.
            benchmark::RegisterBenchmark((std::string("plain/") + name).c_str(), BM_plain, kind)
                ->Arg(size)
                ->UseRealTime();
            benchmark::RegisterBenchmark((std::string("port/") + name).c_str(), BM_port, kind)
                ->Arg(size)
                ->UseRealTime();
        }
    }
}

// The ratio table: every port run beside the plain run of the same case.
void print_ratios(const qel_test::RatioReporter& reporter)
{
    std::printf("\n%-16s %10s %14s %14s %10s %8s\n", "case", "bytes", "plain msg/s",
                "port msg/s", "port MB/s", "ratio");
    for (const auto& name : reporter.order()) {
        if (name.rfind("port/", 0) != 0) {
            continue;
        }
        const auto rest = name.substr(5);
        const auto rate = reporter.rate(name);
        const auto plain = reporter.rate("plain/" + rest);
        // A case lacking either rate, for example when a filter selected only one side, gets no
        // row.
        if (!rate || !plain) {
            continue;
        }
        const auto slash = rest.find('/');
        // The size is the text between the first two slashes: in "ROUTER_DEALER/65536/real_time"
        // they sit at 13 and 19, giving five characters, "65536".
        const auto bytes = std::stod(rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1));
        std::printf("%-16s %10.0f %14.0f %14.0f %10.1f %8.2f\n", rest.substr(0, slash).c_str(),
                    bytes, *plain, *rate, *rate * bytes / 1e6, *rate / *plain);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    qel_test::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
