#include "qel/domo/client.hpp"

#include "domo_codec.hpp"
#include "domo_routing.hpp"
#include "qel/domo/protocol.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <vector>

namespace qel::domo {

Client::Client(zmq::socket_t& sock, std::string broker_address)
    : m_sock(sock), m_address(std::move(broker_address)), m_timeout(HEARTBEAT_INTERVAL)
{
    const auto routing = client_routing(sock);
    if (!routing) {
        throw std::runtime_error("client must be given DEALER or CLIENT socket");
    }
    really_recv = routing->recv;
    really_send = routing->send;
    m_poller.add(m_sock, zmq::event_flags::pollin);
    connect_to_broker(false);
}

Client::~Client() = default;

void Client::connect_to_broker(bool reconnect)
{
    if (reconnect) {
        m_sock.disconnect(m_address);
    }
    m_sock.set(zmq::sockopt::linger, 0);
    m_sock.connect(m_address);
    spdlog::debug("qel::domo::Client connect to {}", m_address);
}

void Client::send(std::string service, zmq::multipart_t& request)
{
    request.pushstr(service);
    request.pushstr(mdp::client::ident);
    spdlog::debug("qel::domo::Client send request for {}", service);
    really_send(m_sock, request, zmq::send_flags::none);
}

void Client::recv(zmq::multipart_t& reply)
{
    std::vector<zmq::poller_event<>> events(1);
    if (m_poller.wait_all(events, m_timeout) == 0) {
        const char* text = interrupted() ? "qel::domo::Client interupted on recv"
                                         : "qel::domo::Client timeout";
        spdlog::error("{}", text);
        throw std::runtime_error(text);
    }
    zmq::multipart_t mmsg;
    try {
        really_recv(m_sock, mmsg, zmq::recv_flags::none);
    }
    catch (const zmq::error_t&) {
        throw;
    }
    catch (const std::exception& err) {
        // A CLIENT frame that does not unpack is as unreadable as a short reply.
        spdlog::error("qel::domo::Client undecodable reply: {}", err.what());
        throw std::runtime_error(std::string("qel::domo::Client undecodable reply: ") +
                                 err.what());
    }
    if (const char* fault = codec::client_reply_fault(mmsg)) {
        spdlog::error("{}", fault);
        throw std::runtime_error(fault);
    }
    mmsg.pop();  // "MDPC01"
    mmsg.pop();  // the service name
    reply = std::move(mmsg);
}

}  // namespace qel::domo
