#pragma once
// Majordomo (MDP/0.1) worker: registers one service with a broker, takes requests, sends
// replies, heartbeats while it waits, and registers again when the broker falls silent
// for HEARTBEAT_LIVENESS windows or tells it to disconnect.
#include "qel/export.hpp"
#include "qel/util.hpp"

#include <string>

namespace qel::domo {

class QEL_API Worker {
public:
    // Keeps a reference to sock (a CLIENT or DEALER socket the caller owns), connects it
    // to broker_address and sends READY for service. Throws std::runtime_error on any
    // other socket kind.
    Worker(zmq::socket_t& sock, std::string broker_address, std::string service);
    // Disconnects the socket from the broker without telling it; the broker lets the
    // registration expire.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Sends reply (if it has frames) to the client of the last request, then waits for
    // the next request and returns its body; returns an empty message once interrupted().
    zmq::multipart_t work(zmq::multipart_t& reply);
    // One wait of at most 2500 ms and the handling of what came: a request's body
    // replaces request; anything else (heartbeat, disconnect, silence, a malformed
    // message, dropped with a warning) leaves request as it was.
    void recv(zmq::multipart_t& request);
    // Sends reply as REPLY to the client of the last request; an empty reply sends
    // nothing. reply is consumed (DEALER) or keeps its frames behind the header (CLIENT).
    void send(zmq::multipart_t& reply);

private:
    using recv_fn = zmq::recv_result_t (*)(zmq::socket_t&, zmq::multipart_t&, zmq::recv_flags);
    using send_fn = zmq::send_result_t (*)(zmq::socket_t&, zmq::multipart_t&, zmq::send_flags);

    void connect_to_broker(bool reconnect);
    void send_command(const char* command);
    // One routed receive into mmsg; true when a message was taken (an undecodable one
    // too, which clears decoded), false on EAGAIN.
    bool take(zmq::multipart_t& mmsg, zmq::recv_flags flags, bool& decoded);

    zmq::socket_t& m_sock;
    std::string m_address;
    std::string m_service;
    int m_liveness;
    time_unit_t m_heartbeat;
    time_unit_t m_reconnect;
    time_unit_t m_heartbeat_at;
    std::string m_reply_to;
    recv_fn really_recv = nullptr;
    send_fn really_send = nullptr;
    zmq::poller_t<> m_poller;  // made once, reused by every recv
};

// Actor serving the service "echo": every request body goes back unchanged. Runs a
// Worker on a socket of kind socktype (CLIENT or DEALER) connected to address, in a
// context of its own; sends one empty message on link once registered and ends on any
// message from link (left unread). After interrupted() it waits for that message.
QEL_API void echo_worker(zmq::socket_t& link, std::string address, int socktype);

}  // namespace qel::domo
