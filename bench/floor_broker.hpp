// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2027 The qel developers
#pragma once
// bench_domo's floor: a broker thread that does next to nothing but libzmq's own work under
// BM_Saturate's load. It moves the same frames and the same number of messages each way as a
// Majordomo broker (client request in, request out to a worker, reply in, reply out to the
// client), for one service and with no records at all: no expiry, no bounds, no metrics,
// heartbeats only while idle. Each message is one blocking receive (the wait inside libzmq's
// receive) and each send a plain send, so what it costs per request is what libzmq's
// receives, sends and wake-ups cost, for a given number of I/O threads.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace floor_broker {

class Broker {
  public:
    explicit Broker(zmq::socket_t& sock) : m_sock(sock) {}

    // Serves until a message arrives on link (the actor's end signal), looked at while idle.
    void run(zmq::socket_t& link)
    {
        m_sock.set(zmq::sockopt::rcvtimeo, static_cast<int>(idle_check.count()));
        auto heartbeat_at = std::chrono::steady_clock::now() + heartbeat_interval;
        while (true) {
            zmq::multipart_t msg;
            if (!msg.recv(m_sock)) {
                zmq::pollitem_t item{link.handle(), 0, ZMQ_POLLIN, 0};
                if (zmq::poll(&item, 1, std::chrono::milliseconds(0)) > 0) return;
                if (std::chrono::steady_clock::now() >= heartbeat_at) {
                    for (const zmq::message_t& w : m_idle) to_worker(w, "\x04", nullptr);
                    heartbeat_at = std::chrono::steady_clock::now() + heartbeat_interval;
                }
                continue;
            }
            if (msg.size() < 4) continue;
            zmq::message_t sender = msg.pop();
            msg.pop();  // empty delimiter
            const zmq::message_t header = msg.pop();
            if (is(header, "MDPC01"))
                from_client(std::move(sender), msg);
            else if (is(header, "MDPW01"))
                from_worker(std::move(sender), msg);
        }
    }

  private:
    static constexpr std::chrono::milliseconds heartbeat_interval{2500};
    static constexpr std::chrono::milliseconds idle_check{100};

    static bool is(const zmq::message_t& frame, const char* text)
    {
        const std::size_t n = std::strlen(text);
        return frame.size() == n && std::memcmp(frame.data(), text, n) == 0;
    }

    // msg: the client's address, empty, body (a queued request), or null for a command.
    void to_worker(const zmq::message_t& worker, const char* command, zmq::multipart_t* msg)
    {
        zmq::multipart_t out;
        if (msg) out = std::move(*msg);
        out.pushstr(command);
        out.pushstr("MDPW01");
        out.pushmem(nullptr, 0);
        out.pushmem(worker.data(), worker.size());
        out.send(m_sock);
    }

    // msg: service, body.
    void from_client(zmq::message_t sender, zmq::multipart_t& msg)
    {
        const zmq::message_t service = msg.pop();
        if (is(service, "mmi.service")) {
            zmq::multipart_t out;
            out.pushstr(m_registered > 0 ? "200" : "404");
            out.push(zmq::message_t(service.data(), service.size()));
            out.pushstr("MDPC01");
            out.pushmem(nullptr, 0);
            out.push(std::move(sender));
            out.send(m_sock);
            return;
        }
        m_service.rebuild(service.data(), service.size());
        msg.pushmem(nullptr, 0);
        msg.push(std::move(sender));
        if (m_idle.empty()) {
            m_queue.push_back(std::move(msg));
            return;
        }
        to_worker(m_idle.back(), "\x02", &msg);
        m_idle.pop_back();
    }

    // msg: command, then for a reply the client's address, empty, body.
    void from_worker(zmq::message_t sender, zmq::multipart_t& msg)
    {
        if (msg.empty()) return;
        const zmq::message_t command = msg.pop();
        if (is(command, "\x01")) {
            ++m_registered;
        }
        else if (is(command, "\x03") && msg.size() >= 2) {
            zmq::message_t client = msg.pop();
            msg.pop();  // empty
            msg.push(zmq::message_t(m_service.data(), m_service.size()));
            msg.pushstr("MDPC01");
            msg.pushmem(nullptr, 0);
            msg.push(std::move(client));
            msg.send(m_sock);
        }
        else {
            return;  // heartbeats and the rest: nothing to do
        }
        if (m_queue.empty()) {
            m_idle.push_back(std::move(sender));
            return;
        }
        to_worker(sender, "\x02", &m_queue.front());
        m_queue.pop_front();
    }

    zmq::socket_t& m_sock;
    std::vector<zmq::message_t> m_idle;
    std::deque<zmq::multipart_t> m_queue;
    zmq::message_t m_service;
    int m_registered = 0;
};

// As an Actor's function: binds a ROUTER at address on a context with io_threads I/O
// threads and serves until the end signal.
inline void broker_actor(zmq::socket_t& link, std::string address, int socktype, int io_threads)
{
    zmq::context_t ctx(io_threads);
    zmq::socket_t sock(ctx, socktype);
    sock.set(zmq::sockopt::linger, 0);
    sock.set(zmq::sockopt::sndhwm, 100000);
    sock.set(zmq::sockopt::rcvhwm, 100000);
    sock.bind(address);
    Broker broker(sock);
    link.send(zmq::message_t{}, zmq::send_flags::none);
    broker.run(link);
}

}  // namespace floor_broker
