#pragma once
// Majordomo (MDP/0.1) client: sends requests to a service through a broker and waits a
// bounded time for each reply. One request and one reply at a time; replies are not
// matched to requests, and nothing is retried.
#include "qel/export.hpp"
#include "qel/util.hpp"

#include <string>

namespace qel::domo {

class QEL_API Client {
public:
    // Keeps a reference to sock (a CLIENT or DEALER socket the caller owns), sets its
    // linger to 0 and connects it to broker_address. Throws std::runtime_error on any
    // other socket kind, before connecting.
    Client(zmq::socket_t& sock, std::string broker_address);
    // Leaves the socket connected; it is the caller's.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the body frames of request to service. request is what is sent: afterwards it
    // is empty (DEALER) or still holds its frames behind the header (CLIENT).
    void send(std::string service, zmq::multipart_t& request);
    // Waits up to 2500 ms for the next reply and replaces reply with its body frames.
    // Throws std::runtime_error "qel::domo::Client timeout" (or "qel::domo::Client
    // interupted on recv" once interrupted()) when none comes, and a runtime error as well
    // for a reply that is not "MDPC01", service, body. The client stays usable.
    void recv(zmq::multipart_t& reply);

private:
    using recv_fn = zmq::recv_result_t (*)(zmq::socket_t&, zmq::multipart_t&, zmq::recv_flags);
    using send_fn = zmq::send_result_t (*)(zmq::socket_t&, zmq::multipart_t&, zmq::send_flags);

    void connect_to_broker(bool reconnect);

    zmq::socket_t& m_sock;
    std::string m_address;
    time_unit_t m_timeout;
    recv_fn really_recv = nullptr;
    send_fn really_send = nullptr;
    zmq::poller_t<> m_poller;  // made once: a poller per recv would cost a syscall pair
};

}  // namespace qel::domo
