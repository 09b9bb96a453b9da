#pragma once
// Majordomo (MDP/0.1) broker: routes client requests to idle workers by service name,
// with heartbeats to idle workers and the internal "mmi." services. Frames:
// docs/majordomo.md.
#include "qel/export.hpp"
#include "qel/util.hpp"

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qel::domo {

namespace codec {
enum class broker_msg_e;  // src/domo_codec.hpp
}

class QEL_API Broker {
public:
    // Keeps a reference to sock, a SERVER or ROUTER socket the caller has bound and
    // still owns. Throws std::runtime_error on any other socket kind.
    explicit Broker(zmq::socket_t& sock);
    // Drops every record; sends nothing and leaves the socket alone.
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Serves on the calling thread until interrupted(). Socket errors (EINTR among
    // them) leave it as zmq::error_t.
    void start();
    // Receives one message (blocking, unless a receive time-out is set on the socket)
    // and handles it. Malformed input is dropped with a warning.
    void proc_one();
    // Once the clock has reached heartbeat_at: purges expired idle workers and sends
    // HEARTBEAT to every idle one. Before that, does nothing.
    void proc_heartbeat(time_unit_t heartbeat_at);

private:
    struct Worker;

    struct Service {
        std::string name;
        std::deque<zmq::multipart_t> requests;  // already in REQUEST layout, oldest first
        std::list<Worker*> waiting;             // idle workers, in the order they became idle
        unsigned nworkers = 0;                  // registered workers, idle or busy
    };

    struct Worker {
        remote_identity_t identity;
        Service* service = nullptr;  // null until READY
        time_unit_t expiry{0};       // absolute, clock of now_ms()
    };

    using recv_fn = zmq::recv_result_t (*)(zmq::socket_t&, zmq::multipart_t&,
                                           remote_identity_t&, zmq::recv_flags);
    using send_fn = zmq::send_result_t (*)(zmq::socket_t&, zmq::multipart_t&,
                                           const remote_identity_t&, zmq::send_flags);

    void purge_workers();
    Service* service_require(const std::string& name);
    void service_dispatch(Service* srv);
    void service_internal(const remote_identity_t& rid, const std::string& service_name,
                          zmq::multipart_t& mmsg);
    Worker* worker_require(const remote_identity_t& identity);
    void worker_delete(Worker*& wrk, int disconnect);
    void worker_process(const remote_identity_t& sender, codec::broker_msg_e kind,
                        zmq::multipart_t& mmsg);
    void worker_waiting(Worker* wrk);
    void client_process(const remote_identity_t& client_id, zmq::multipart_t& mmsg);
    // Sends to a peer that may have gone or never existed: such sends are dropped with a
    // warning instead of ending the broker.
    void send_to(const remote_identity_t& rid, zmq::multipart_t& mmsg);

    recv_fn recv = nullptr;
    send_fn send = nullptr;
    zmq::socket_t& m_sock;
    time_unit_t m_hb_interval;
    time_unit_t m_hb_expiry;
    std::unordered_map<std::string, std::unique_ptr<Service>> m_services;
    std::unordered_map<remote_identity_t, std::unique_ptr<Worker>> m_workers;
    std::unordered_set<Worker*> m_waiting;
    std::size_t m_queued = 0;  // requests in all services' queues
};

// Actor: runs a broker on a socket of kind socktype (SERVER or ROUTER) bound to address,
// in a context of its own. Sends one empty message on link once bound (the ready signal)
// and ends on any message from link. After interrupted() it stops serving and waits for
// that message without limit. A failing bind or a wrong socktype throws before the ready
// signal.
QEL_API void broker_actor(zmq::socket_t& link, std::string address, int socktype);

}  // namespace qel::domo
