// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A hand-driven ZRE peer for tests: its own mailbox, a DEALER to the node under test,
// raw beacons. It does only what the test tells it, so it can also misbehave.
#include "qel/zre.hpp"
#include "discovery/zre/codec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qel_test {

using namespace std::chrono_literals;

// The next event of the node within timeout.
inline std::optional<qel::zre::Event> next_event(qel::zre::Agent& node,
                                                 std::chrono::milliseconds timeout)
{
    zmq_pollitem_t item = {node.socket()->handle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, static_cast<long>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    return node.recv_event();
}

// Waits for an event of this type (and peer, when given), skipping others.
inline std::optional<qel::zre::Event> expect_event(qel::zre::Agent& node, qel::zre::event_e type,
                                                   const std::string& uuid = "",
                                                   std::chrono::milliseconds timeout = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        auto ev = next_event(node, std::max(left, std::chrono::milliseconds(1)));
        if (ev && ev->type == type && (uuid.empty() || ev->peer_uuid == uuid)) {
            return ev;
        }
    }
    return std::nullopt;
}

inline void send_datagram(const std::string& bytes, std::uint16_t port = 5670,
                          const char* to = "127.255.255.255")
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &sin.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sin),
             sizeof sin);
    ::close(fd);
}

class FakePeer {
  public:
    FakePeer()
    {
        m_router.set(zmq::sockopt::linger, 0);
        m_router.bind("tcp://127.0.0.1:*");
        endpoint = m_router.get(zmq::sockopt::last_endpoint);
        port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    std::string text() const { return qel::zre::uuid_text(uuid); }

    // A DEALER to the node's mailbox, identified as this peer or by `identity`.
    void connect(const std::string& node_ep, std::optional<std::string> identity = std::nullopt)
    {
        m_dealer = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::dealer);
        m_dealer->set(zmq::sockopt::linger, 0);
        if (!identity) {
            identity = std::string(1, '\x01') +
                       std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size());
        }
        m_dealer->set(zmq::sockopt::routing_id, *identity);
        m_dealer->connect(node_ep);
        seq = 0;
    }

    // Closes our connection to the node's mailbox, as a network blip or a crash does.
    void disconnect() { m_dealer.reset(); }

    // A new connection from the same identity, as after a network blip: the sequence
    // goes on where it was.
    void reconnect(const std::string& node_ep)
    {
        const std::uint16_t kept = seq;
        connect(node_ep);
        seq = kept;
    }

    // Sends with the next sequence number.
    void send(qel::zre::Message msg)
    {
        msg.sequence = ++seq;
        send_body(qel::zre::encode(msg));
    }
    void send(qel::zre::msgid_e id)
    {
        qel::zre::Message m;
        m.id = id;
        send(m);
    }
    void send_body(const std::string& body, bool more = false)
    {
        m_dealer->send(zmq::buffer(body), more ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }

    void hello(const std::string& name, const qel::headerset_t& headers = {},
               std::optional<std::string> ep = std::nullopt)
    {
        seq = 0;
        qel::zre::Message h;
        h.id = qel::zre::msgid_e::hello;
        h.endpoint = ep ? *ep : endpoint;
        h.name = name;
        h.headers = headers;
        send(h);
    }

    void beacon(std::uint16_t p, std::uint16_t beacon_port = 5670)
    {
        send_datagram(qel::zre::encode_beacon(qel::zre::Beacon{uuid, p}), beacon_port);
    }

    // The next message the node sent to our mailbox, with the sender's identity.
    std::optional<qel::zre::Message> recv(std::chrono::milliseconds timeout,
                                          std::string* identity = nullptr)
    {
        zmq_pollitem_t item = {m_router.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, static_cast<long>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        zmq::multipart_t parts(m_router);
        if (parts.size() < 2) {
            return std::nullopt;
        }
        if (identity) {
            *identity = parts[0].to_string();
        }
        const auto d = qel::zre::decode(parts[1].to_string_view());
        if (d.error != qel::decode_e::ok) {
            return std::nullopt;
        }
        return d.msg;
    }

    // Waits for a message of this id, skipping others.
    std::optional<qel::zre::Message> expect(qel::zre::msgid_e id,
                                            std::chrono::milliseconds timeout = 3000ms)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            auto m = recv(std::max(left, std::chrono::milliseconds(1)));
            if (m && m->id == id) {
                return m;
            }
        }
        return std::nullopt;
    }

    qel::zre::raw_uuid_t uuid{qel::zre::random_uuid()};
    std::string endpoint;
    std::uint16_t port{0};
    std::uint16_t seq{0};

  private:
    zmq::context_t m_ctx{1};
    zmq::socket_t m_router{m_ctx, zmq::socket_type::router};
    std::unique_ptr<zmq::socket_t> m_dealer;
};

}  // namespace qel_test
