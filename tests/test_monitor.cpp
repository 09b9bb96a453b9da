// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel/monitor.hpp, the public face of the library's monitor reader: what a program built
// on the library (the qel program's connection watch) sees of a connection.
#include "qel/monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// The callback collects events under a mutex while the test waits on a condition variable, then
// the test ends the connection after stop() and checks that the collection no longer grows.
TEST(SocketMonitor, a_connecting_socket_sees_its_handshake_with_both_ends)
{
    zmq::context_t ctx;
    zmq::socket_t server(ctx, zmq::socket_type::router);
    server.set(zmq::sockopt::linger, 0);
    server.bind("tcp://127.0.0.1:*");
    const std::string endpoint = server.get(zmq::sockopt::last_endpoint);

    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<qel::SocketEvent> seen;
    // The monitor is attached before connect(), so the first event cannot slip by unseen.
    qel::SocketMonitor monitor(ctx, client, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED,
                               [&](const qel::SocketEvent& ev) {
                                   const std::lock_guard<std::mutex> lock(mutex);
                                   seen.push_back(ev);
                                   changed.notify_all();
                               });
    client.connect(endpoint);
    // Reads seen without locking: wait_for() calls it with the mutex held.
    const auto handshake = [&] {
        for (const auto& ev : seen)
            if (ev.id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) return true;
        return false;
    };
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, handshake));
        EXPECT_EQ(seen.front().id, static_cast<std::uint64_t>(ZMQ_EVENT_CONNECTED));
        for (const auto& ev : seen) {
            EXPECT_EQ(ev.remote, endpoint);  // the peer's end
            // rfind() with position 0 matches a prefix only. The client's own port is picked by
            // the system, so the address is compared up to the colon.
            EXPECT_EQ(ev.local.rfind("tcp://127.0.0.1:", 0), 0u) << ev.local;
        }
    }
    monitor.stop();
    const std::size_t at_stop = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }();
    // Nothing arrives once stop() has returned, though the connection now ends.
    client.disconnect(endpoint);
    server.close();
    // A second stop() must be harmless, even with the sockets disconnected and closed.
    monitor.stop();
    // Gives a late event time to show up before the count is compared.
    std::this_thread::sleep_for(50ms);
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.size(), at_stop);
}

TEST(SocketMonitor, a_closed_socket_cannot_be_monitored)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, zmq::socket_type::dealer);
    sock.close();
    // The refusal has to come from the constructor, as the error of the underlying library, and
    // not as a monitor that stays silent.
    EXPECT_THROW(qel::SocketMonitor(ctx, sock, ZMQ_EVENT_CONNECTED, [](const qel::SocketEvent&) {}), zmq::error_t);
}
