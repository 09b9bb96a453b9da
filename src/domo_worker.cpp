#include "qel/domo/worker.hpp"

#include "domo_codec.hpp"
#include "domo_routing.hpp"
#include "qel/domo/protocol.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <vector>

namespace qel::domo {

using codec::hex_view;
using codec::worker_msg_e;

Worker::Worker(zmq::socket_t& sock, std::string broker_address, std::string service)
    : m_sock(sock),
      m_address(std::move(broker_address)),
      m_service(std::move(service)),
      m_liveness(HEARTBEAT_LIVENESS),
      m_heartbeat(HEARTBEAT_INTERVAL),
      m_reconnect(HEARTBEAT_INTERVAL),
      m_heartbeat_at(0)
{
    spdlog::debug("qel::domo::Worker constructing on {}", m_address);
    const auto routing = client_routing(sock);
    if (!routing) {
        throw std::runtime_error("worker must be given DEALER or CLIENT socket");
    }
    really_recv = routing->recv;
    really_send = routing->send;
    m_poller.add(m_sock, zmq::event_flags::pollin);
    connect_to_broker(false);
}

Worker::~Worker()
{
    try {
        spdlog::debug("qel::domo::Worker destructing");
        m_sock.disconnect(m_address);
    }
    catch (const std::exception& err) {
        // The socket may already be closed or never have reached the broker.
        spdlog::debug("qel::domo::Worker disconnect on destruction failed: {}", err.what());
    }
}

void Worker::send_command(const char* command)
{
    zmq::multipart_t mmsg;
    mmsg.addstr(mdp::worker::ident);
    mmsg.addstr(command);
    really_send(m_sock, mmsg, zmq::send_flags::none);
}

void Worker::connect_to_broker(bool reconnect)
{
    if (reconnect) {
        spdlog::debug("qel::domo::Worker disconnect from {}", m_address);
        m_sock.disconnect(m_address);
    }
    m_sock.set(zmq::sockopt::linger, 0);
    m_sock.connect(m_address);
    spdlog::debug("qel::domo::Worker connect to {}", m_address);
    zmq::multipart_t ready;
    ready.addstr(mdp::worker::ident);
    ready.addstr(mdp::worker::ready);
    ready.addstr(m_service);
    really_send(m_sock, ready, zmq::send_flags::none);
    m_liveness = HEARTBEAT_LIVENESS;
    m_heartbeat_at = now_ms() + m_heartbeat;
}

bool Worker::take(zmq::multipart_t& mmsg, zmq::recv_flags flags, bool& decoded)
{
    try {
        const zmq::recv_result_t res = really_recv(m_sock, mmsg, flags);
        // EAGAIN: no result from a CLIENT, 0 from a DEALER (a CLIENT may take an empty
        // frame, which gives 0 as well).
        return really_recv == recv_client ? res.has_value() : (res && *res != 0);
    }
    catch (const zmq::error_t&) {
        throw;
    }
    catch (const std::exception& err) {
        spdlog::warn("qel::domo::Worker dropping undecodable message: {}", err.what());
        decoded = false;
        return true;
    }
}

void Worker::recv(zmq::multipart_t& request)
{
    zmq::multipart_t mmsg;
    bool decoded = true;
    // What is queued already needs no wait: the echo actor calls here only once its own
    // poller has seen input, and a second poll would only add system calls per request.
    bool arrived = take(mmsg, zmq::recv_flags::dontwait, decoded);
    if (!arrived) {
        std::vector<zmq::poller_event<>> events(1);
        arrived = m_poller.wait_all(events, m_heartbeat) != 0 &&
                  take(mmsg, zmq::recv_flags::none, decoded);
    }
    if (!arrived) {
        if (--m_liveness == 0) {
            spdlog::debug("qel::domo::Worker disconnect from broker - retrying...");
            sleep_ms(m_reconnect);
            connect_to_broker(true);
        }
    }
    else {
        // Whatever came, it came over the broker connection: the broker is alive.
        m_liveness = HEARTBEAT_LIVENESS;
        const codec::WorkerVerdict verdict =
            decoded ? codec::check_worker_input(mmsg)
                    : codec::WorkerVerdict{worker_msg_e::malformed, "undecodable"};
        switch (verdict.kind) {
        case worker_msg_e::request:
            mmsg.pop();  // "MDPW01"
            mmsg.pop();  // command
            m_reply_to = mmsg.popstr();
            mmsg.pop();  // the empty delimiter
            request = std::move(mmsg);
            return;
        case worker_msg_e::heartbeat:
            break;
        case worker_msg_e::disconnect:
            connect_to_broker(true);
            break;
        case worker_msg_e::unknown_command: {
            const std::string command = mmsg[1].to_string();
            spdlog::warn("qel::domo::Worker invalid command: {}", hex_view{command});
            break;
        }
        case worker_msg_e::malformed:
            if (decoded) {
                spdlog::warn("qel::domo::Worker dropping malformed message: {}", verdict.why);
            }
            break;
        }
    }
    if (now_ms() >= m_heartbeat_at) {
        send_command(mdp::worker::heartbeat);
        m_heartbeat_at += m_heartbeat;
    }
}

void Worker::send(zmq::multipart_t& reply)
{
    if (reply.empty()) {
        return;
    }
    reply.pushmem(nullptr, 0);
    reply.pushstr(m_reply_to);
    reply.pushstr(mdp::worker::reply);
    reply.pushstr(mdp::worker::ident);
    really_send(m_sock, reply, zmq::send_flags::none);
}

zmq::multipart_t Worker::work(zmq::multipart_t& reply)
{
    send(reply);
    while (!interrupted()) {
        zmq::multipart_t request;
        recv(request);
        if (!request.empty()) {
            return request;
        }
    }
    spdlog::info("qel::domo::Worker interupt received, killing worker");
    return {};
}

void echo_worker(zmq::socket_t& link, std::string address, int socktype)
{
    // Declared in reverse order of release: poller, worker, socket, context.
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    Worker worker(sock, address, "echo");
    spdlog::debug("worker echo created on {}", address);

    zmq::poller_t<> poller;
    poller.add(link, zmq::event_flags::pollin);
    poller.add(sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(2);
    const zmq::socket_ref link_ref(link);

    link.send(zmq::message_t{}, zmq::send_flags::none);
    spdlog::debug("worker echo starting");

    while (!interrupted()) {
        spdlog::debug("worker check link");
        const std::size_t nevents = poller.wait_all(events, time_unit_t{500});
        for (std::size_t i = 0; i < nevents; ++i) {
            if (events[i].socket == link_ref) {
                spdlog::debug("worker link hit");
                return;
            }
            spdlog::debug("worker echo work");
            zmq::multipart_t request;
            worker.recv(request);
            if (request.empty()) {
                spdlog::warn("worker echo got null request");
                break;
            }
            worker.send(request);
        }
    }
    spdlog::debug("worker echo wait for term");
    zmq::message_t end;
    (void)link.recv(end, zmq::recv_flags::none);
    spdlog::debug("worker echo wait for exit");
}

}  // namespace qel::domo
