// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Plain-socket MDP peers for the Majordomo tests. They build and read the RFC 7 frames
// themselves (explicit empty delimiter on DEALER, cppzmq's multipart encoding on CLIENT)
// and use nothing of qel, so they stand for independent MDP/0.1 implementations.
#include "qel/actor.hpp"
#include "qel_test/free_endpoint.hpp"
#include "qel_test/log_capture.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace domotest {

using frames_t = std::vector<std::string>;

struct Family {
    int server_type;  // the broker's side
    int client_type;  // clients' and workers' side
    const char* name;
};

inline void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

inline const Family router_family{ZMQ_ROUTER, ZMQ_DEALER, "ROUTER"};
inline const Family server_family{ZMQ_SERVER, ZMQ_CLIENT, "SERVER"};

inline std::string family_name(const testing::TestParamInfo<Family>& info)
{
    return info.param.name;
}

inline bool wait_readable(zmq::socket_t& sock, int timeout_ms)
{
    zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, std::chrono::milliseconds(timeout_ms)) > 0;
}

inline zmq::multipart_t to_multipart(const frames_t& frames)
{
    zmq::multipart_t m;
    for (const auto& f : frames) m.addstr(f);
    return m;
}

inline frames_t to_frames(const zmq::multipart_t& m)
{
    frames_t out;
    for (const auto& f : m) out.push_back(f.to_string());
    return out;
}

inline std::string cmd(char c) { return std::string(1, c); }

// Receives one message within the time: all its parts (multipart), or its one frame. The
// receive itself never blocks, so a poll that reported input which is gone by the time
// of the receive costs another poll, never a wait without end.
inline bool recv_within(zmq::socket_t& sock, bool multipart, int timeout_ms, zmq::multipart_t& out)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (!wait_readable(sock, static_cast<int>(std::max<long long>(0, left.count())))) return false;
        if (multipart) {
            // libzmq hands a message over whole: once its first part is there, all are.
            if (out.recv(sock, ZMQ_DONTWAIT)) return true;
        } else {
            zmq::message_t frame;
            if (sock.recv(frame, zmq::recv_flags::dontwait)) {
                out.clear();
                out.add(std::move(frame));
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

// Runs its action on every way out of a scope, a thrown exception or a failed ASSERT
// included. A thread that a test starts is told to end and joined in one: destroying a
// std::thread that is still joinable ends the whole program.
template <typename F>
class OnExit {
public:
    explicit OnExit(F action) : m_action(std::move(action)) {}
    ~OnExit() { m_action(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F m_action;
};

// gtest's parent waits for a death test's child without limit. The child ends itself
// (SIGALRM) after this long, so one that hangs fails its test instead of hanging the
// whole program.
inline void bound_child_life(unsigned seconds = 60) { ::alarm(seconds); }

// The client/worker end: DEALER or CLIENT.
class RawPeer {
public:
    RawPeer(zmq::context_t& ctx, int type, const std::string& endpoint)
        : RawPeer(ctx, type, endpoint, [](zmq::socket_t&) {})
    {
    }

    // before_connect sets options that only a connection made after them takes.
    RawPeer(zmq::context_t& ctx, int type, const std::string& endpoint,
            const std::function<void(zmq::socket_t&)>& before_connect)
        : m_type(type), sock(ctx, type)
    {
        sock.set(zmq::sockopt::linger, 0);
        // A send the socket cannot take fails the test instead of hanging it.
        sock.set(zmq::sockopt::sndtimeo, 3000);
        before_connect(sock);
        sock.connect(endpoint);
    }

    // MDP frames in their envelope.
    void send(const frames_t& frames)
    {
        if (m_type == ZMQ_DEALER) {
            frames_t parts{""};
            parts.insert(parts.end(), frames.begin(), frames.end());
            send_raw(parts);
        }
        else {
            const zmq::message_t packed = to_multipart(frames).encode();
            send_raw({packed.to_string()});
        }
    }

    // Parts exactly as given: DEALER message parts without delimiter, or CLIENT frames.
    void send_raw(const frames_t& parts)
    {
        if (m_type == ZMQ_DEALER) {
            EXPECT_TRUE(to_multipart(parts).send(sock)) << "the peer could not send";
        }
        else {
            for (const auto& p : parts) {
                EXPECT_TRUE(sock.send(zmq::buffer(p), zmq::send_flags::none).has_value())
                    << "the peer could not send";
            }
        }
    }

    // The next MDP message, envelope removed and checked, or nothing within the time.
    std::optional<frames_t> recv(int timeout_ms = 3000)
    {
        zmq::multipart_t m;
        if (!recv_within(sock, m_type == ZMQ_DEALER, timeout_ms, m)) return std::nullopt;
        if (m_type == ZMQ_DEALER) {
            frames_t parts = to_frames(m);
            EXPECT_FALSE(parts.empty());
            EXPECT_EQ(parts.front(), "") << "RFC 7 wants an empty delimiter first";
            if (!parts.empty()) parts.erase(parts.begin());
            return parts;
        }
        return to_frames(zmq::multipart_t::decode(m.front()));
    }

    int m_type;
    zmq::socket_t sock;
};

// The broker end: ROUTER or SERVER, bound to an ephemeral loopback port.
class RawServer {
public:
    struct Msg {
        std::string id;
        frames_t frames;
    };

    RawServer(zmq::context_t& ctx, int type) : m_type(type), sock(ctx, type)
    {
        sock.set(zmq::sockopt::linger, 0);
        // A send the socket cannot take fails the test instead of hanging it.
        sock.set(zmq::sockopt::sndtimeo, 3000);
        sock.bind("tcp://127.0.0.1:*");
        endpoint = sock.get(zmq::sockopt::last_endpoint);
    }

    std::optional<Msg> recv(int timeout_ms = 3000)
    {
        zmq::multipart_t m;
        if (!recv_within(sock, m_type == ZMQ_ROUTER, timeout_ms, m)) return std::nullopt;
        Msg msg;
        if (m_type == ZMQ_ROUTER) {
            frames_t parts = to_frames(m);
            EXPECT_GE(parts.size(), 2u);
            if (parts.size() < 2) return msg;
            msg.id = parts[0];
            EXPECT_EQ(parts[1], "") << "RFC 7 wants an empty delimiter after the identity";
            msg.frames.assign(parts.begin() + 2, parts.end());
            return msg;
        }
        const zmq::message_t& frame = m.front();
        const std::uint32_t rid = frame.routing_id();
        msg.id.assign(reinterpret_cast<const char*>(&rid), sizeof rid);
        msg.frames = to_frames(zmq::multipart_t::decode(frame));
        return msg;
    }

    void send(const std::string& id, const frames_t& frames)
    {
        if (m_type == ZMQ_ROUTER) {
            frames_t parts{id, ""};
            parts.insert(parts.end(), frames.begin(), frames.end());
            to_multipart(parts).send(sock);
            return;
        }
        EXPECT_TRUE(send_server(id, frames, zmq::send_flags::none)) << "the broker end could not send";
    }

    // Without waiting: false when the socket refuses, as it does towards a connection that
    // is closing (its pipe takes nothing more) or gone.
    bool try_send(const std::string& id, const frames_t& frames)
    {
        if (m_type == ZMQ_ROUTER) {
            frames_t parts{id, ""};
            parts.insert(parts.end(), frames.begin(), frames.end());
            return to_multipart(parts).send(sock, ZMQ_DONTWAIT);
        }
        try {
            return send_server(id, frames, zmq::send_flags::dontwait);
        } catch (const zmq::error_t& err) {
            if (err.num() == EHOSTUNREACH) return false;
            throw;
        }
    }

    bool send_server(const std::string& id, const frames_t& frames, zmq::send_flags flags)
    {
        zmq::message_t packed = to_multipart(frames).encode();
        std::uint32_t rid = 0;
        std::memcpy(&rid, id.data(), std::min(id.size(), sizeof rid));
        packed.set_routing_id(rid);
        return sock.send(packed, flags).has_value();
    }

    // ROUTER: the identity, then the parts as given (no delimiter). SERVER: each part
    // as one raw frame to the peer.
    void send_raw(const std::string& id, const frames_t& parts)
    {
        if (m_type == ZMQ_ROUTER) {
            frames_t all{id};
            all.insert(all.end(), parts.begin(), parts.end());
            to_multipart(all).send(sock);
            return;
        }
        for (const auto& p : parts) {
            zmq::message_t frame(p.data(), p.size());
            std::uint32_t rid = 0;
            std::memcpy(&rid, id.data(), std::min(id.size(), sizeof rid));
            frame.set_routing_id(rid);
            EXPECT_TRUE(sock.send(frame, zmq::send_flags::none).has_value())
                << "the broker end could not send";
        }
    }

    int m_type;
    zmq::socket_t sock;
    std::string endpoint;
};

// The shared helpers, under the names these tests use.
using qel::Actor;
using qel_test::free_tcp_endpoint;
using qel_test::LogCapture;

// Peer-input warnings are rate-limited per call site (a few lines a second), so a table of
// cases that trips one site quickly may find its line suppressed. Such a case runs once
// more after the window has passed; true when the line was written.
template <typename F>
bool logged(LogCapture& log, const std::string& text, F&& run)
{
    log.clear();
    run();
    if (log.contains(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log.clear();
    run();
    return log.contains(text);
}

}  // namespace domotest
