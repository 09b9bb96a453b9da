// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Majordomo (MDP/0.1) worker: registers one service with a broker, takes requests, sends
// replies, heartbeats while it waits, and registers again when the broker falls silent
// for HEARTBEAT_LIVENESS windows or tells it to disconnect.
#include "qel/export.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <memory>
#include <string>

namespace qel::domo {

class QEL_API Worker {
public:
    // Keeps a reference to sock (a CLIENT or DEALER socket the caller owns), connects it
    // to broker_address and sends READY for service. Throws std::runtime_error on any
    // other socket kind.
    Worker(zmq::socket_t& sock, std::string broker_address, std::string service);
    // The same towards a CURVE broker whose public key (Z85) is server_key, as
    // Client's constructor of that form.
    Worker(zmq::socket_t& sock, std::string broker_address, std::string service,
           std::string server_key, const Security& security = Security::standard());
    // Disconnects the socket from the broker without telling it; the broker lets the
    // registration expire.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The poll window and heartbeat period (2500 ms at first) and the pause before
    // registering again after HEARTBEAT_LIVENESS silent windows (2500 ms at first).
    void set_heartbeat(time_unit_t interval);
    void set_reconnect(time_unit_t pause);

    // Sends reply (if it has frames) to the client of the last request, then waits for
    // the next request and returns its body. Each wait is recv's; once stop_requested()
    // (interrupted(), or the thread's ScopedInterruptCheck) it logs "qel::domo::Worker
    // interupt received, killing worker" and returns an empty message (within 100 ms of
    // the flag). No socket error escapes on interruption.
    zmq::multipart_t work(zmq::multipart_t& reply);
    // One wait of at most the heartbeat period and the handling of what came:
    //   ready: a request's body replaces request; anything else (heartbeat, disconnect,
    //     a malformed message, dropped with a warning) leaves request as it was;
    //   timed out: counts one silent window; after HEARTBEAT_LIVENESS of them pauses for
    //     the reconnect pause (cut short by interruption) and registers again;
    //   interrupted(): returns at once, request left as it was.
    void recv(zmq::multipart_t& request);
    // Sends reply as REPLY to the client of the last request; an empty reply sends
    // nothing. reply is consumed. When the socket has no room (the broker is not
    // reading) it waits for it up to HEARTBEAT_LIVENESS heartbeat periods:
    //   ready: sent;
    //   timed out: throws qel::timeout_error "timed out waiting for the broker to take a
    //     reply";
    //   interrupted(): throws qel::interrupted_error "interrupted while waiting for the
    //     broker to take a reply".
    void send(zmq::multipart_t& reply);

private:
    void connect_to_broker(bool reconnect);
    // Commands are never waited for: when the broker does not read, a heartbeat more or
    // less makes no difference, and READY goes out with the next connection.
    void send_command(const char* command, const std::string* service = nullptr);
    // Acts on one message from the broker; true when it was a request, whose body then
    // replaces request.
    bool handle(zmq::multipart_t& mmsg, zmq::multipart_t& request);
    // The echo actor's step: a wait of one slice (100 ms) inside blocking receives (a
    // wait inside the receive costs fewer system calls than a poll before it). What came
    // is handled as recv() handles it, heartbeat step included; false when nothing came,
    // which counts no silent window (the actor never counts down on its own).
    bool serve_step(zmq::multipart_t& request);
    friend void echo_worker_with(zmq::socket_t&, std::string, int, std::string, const Security&);

    struct Impl;
    std::unique_ptr<Impl> m_impl;  // the routed socket
    zmq::socket_t& m_sock;
    std::string m_address;
    std::string m_service;
    int m_liveness;
    time_unit_t m_heartbeat;
    time_unit_t m_reconnect;
    time_point_t m_heartbeat_at;  // on the steady clock
    std::string m_reply_to;
};

// Actor serving the service "echo": every request body goes back unchanged. Runs a
// Worker on a socket of kind socktype (CLIENT or DEALER) connected to address, in a
// context of its own; sends one empty message on link once registered and ends on any
// message from link (left unread). Once interrupted() it stops serving and waits for
// that message, however long the owner takes; a signal landing on its thread does not
// end that wait.
QEL_API void echo_worker(zmq::socket_t& link, std::string address, int socktype);
// The same towards a CURVE broker whose public key (Z85) is server_key.
QEL_API void echo_worker_with(zmq::socket_t& link, std::string address, int socktype,
                              std::string server_key, const Security& security = Security::standard());

}  // namespace qel::domo
