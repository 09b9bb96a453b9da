// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Majordomo (MDP/0.1) client: sends requests to a service through a broker and waits a
// bounded time for each reply. Requests may be pipelined; replies come back in the order
// the broker forwards them. A reply is only ever returned for a request of the current
// connection: after a time-out the client reconnects, so a reply that comes late is
// discarded instead of being taken for the answer to a later request.
#include "qel/export.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <memory>
#include <string>

namespace qel::domo {

class QEL_API Client {
public:
    // Keeps a reference to sock (a CLIENT or DEALER socket the caller owns), sets its
    // linger to 0 and connects it to broker_address. Throws std::runtime_error on any
    // other socket kind, before connecting.
    Client(zmq::socket_t& sock, std::string broker_address);
    // The same towards a CURVE broker whose public key (Z85) is server_key, with the key
    // pair of security (a transient one when that is plain and server_key is given). In
    // secure mode without server_key it throws std::runtime_error.
    Client(zmq::socket_t& sock, std::string broker_address, std::string server_key,
           const Security& security = Security::standard());
    // Leaves the socket connected; it is the caller's.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The reply time-out of recv (and the longest send waits for room); 2500 ms at first.
    void set_timeout(time_unit_t timeout);
    time_unit_t timeout() const { return m_timeout; }

    // Sends the body frames of request to service. request is consumed. When the socket
    // has no room (the broker is not reading), waits for it up to the time-out:
    //   ready: sent;
    //   timed out: throws qel::timeout_error "timed out waiting for the broker to take a
    //     request"; nothing was sent;
    //   interrupted(): throws qel::interrupted_error "interrupted while waiting for the
    //     broker to take a request"; nothing was sent.
    void send(std::string service, zmq::multipart_t& request);
    // Waits up to the time-out for the next reply and replaces reply with its body frames.
    //   ready: the reply;
    //   timed out: logs and throws qel::timeout_error "qel::domo::Client timeout", after
    //     reconnecting to the broker, which discards what the old connection held and
    //     leaves the broker no way to deliver its late replies here; requests still
    //     outstanding are given up;
    //   interrupted() (seen within 100 ms): logs and throws std::runtime_error
    //     "qel::domo::Client interupted on recv".
    // A reply that is not "MDPC01", service, body throws std::runtime_error too. No
    // socket error escapes on interruption. The client stays usable after each of them.
    void recv(zmq::multipart_t& reply);

private:
    void connect_to_broker(bool reconnect);

    struct Impl;
    std::unique_ptr<Impl> m_impl;  // the routed socket
    zmq::socket_t& m_sock;
    std::string m_address;
    time_unit_t m_timeout;
};

}  // namespace qel::domo
