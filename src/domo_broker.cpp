#include "qel/domo/broker.hpp"

#include "domo_codec.hpp"
#include "qel/domo/protocol.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace qel::domo {

namespace {

using codec::broker_msg_e;
using codec::hex_view;

// Bounds on what peers can make the broker hold: requests queued over all services
// (a client flooding a service without workers), and service records (a client naming
// ever new services). Beyond them new requests and names are dropped with a warning.
constexpr std::size_t max_queued_requests = 1u << 16;
constexpr std::size_t max_services = 10000;

zmq::multipart_t worker_command(const char* command)
{
    zmq::multipart_t mmsg;
    mmsg.addstr(mdp::worker::ident);
    mmsg.addstr(command);
    return mmsg;
}

}  // namespace

Broker::Broker(zmq::socket_t& sock)
    : m_sock(sock), m_hb_interval(HEARTBEAT_INTERVAL), m_hb_expiry(HEARTBEAT_EXPIRY)
{
    const int stype = sock_type(sock);
    if (stype == ZMQ_SERVER) {
        recv = recv_server;
        send = send_server;
        spdlog::debug("qel::domo::Broker with SERVER starting");
    }
    else if (stype == ZMQ_ROUTER) {
        recv = recv_router;
        send = send_router;
        spdlog::debug("qel::domo::Broker with ROUTER starting");
    }
    else {
        throw std::runtime_error("qel::domo::Broker requires SERVER or ROUTER socket");
    }
}

Broker::~Broker() = default;

void Broker::start()
{
    time_unit_t now = now_ms();
    time_unit_t heartbeat_at = now + m_hb_interval;
    zmq::poller_t<> poller;
    poller.add(m_sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(1);
    while (!interrupted()) {
        const time_unit_t timeout = heartbeat_at > now ? heartbeat_at - now : time_unit_t{0};
        if (poller.wait_all(events, timeout) > 0) {
            proc_one();
        }
        if (now_ms() >= heartbeat_at) {
            proc_heartbeat(heartbeat_at);
            heartbeat_at += m_hb_interval;
        }
        now = now_ms();
    }
}

void Broker::proc_one()
{
    zmq::multipart_t mmsg;
    remote_identity_t sender;
    zmq::recv_result_t res;
    try {
        res = recv(m_sock, mmsg, sender, zmq::recv_flags::none);
    }
    catch (const zmq::error_t&) {
        throw;
    }
    catch (const std::exception& err) {
        // A SERVER frame that does not unpack: the peer's fault, not the broker's.
        spdlog::warn("qel::domo::Broker dropping undecodable message from {}: {}",
                     hex_view{sender}, err.what());
        return;
    }
    if (!res || (sender.empty() && mmsg.empty())) {
        return;  // nothing arrived (a receive time-out on the socket)
    }
    const codec::BrokerVerdict verdict = codec::check_broker_input(mmsg);
    switch (verdict.kind) {
    case broker_msg_e::invalid:
        spdlog::warn("qel::domo::Broker invalid message from {}", hex_view{sender});
        return;
    case broker_msg_e::short_msg:
        spdlog::warn("qel::domo::Broker dropping short message from {}: {}",
                     hex_view{sender}, verdict.why);
        return;
    case broker_msg_e::client_request:
        spdlog::debug("qel::domo::Broker process client");
        mmsg.pop();
        client_process(sender, mmsg);
        return;
    default:
        spdlog::debug("qel::domo::Broker process worker");
        mmsg.pop();
        worker_process(sender, verdict.kind, mmsg);
        return;
    }
}

void Broker::proc_heartbeat(time_unit_t heartbeat_at)
{
    if (now_ms() < heartbeat_at) {
        return;
    }
    purge_workers();
    for (Worker* wrk : m_waiting) {
        spdlog::debug("qel::domo::Broker heartbeat to worker");
        zmq::multipart_t hb = worker_command(mdp::worker::heartbeat);
        send_to(wrk->identity, hb);
    }
}

void Broker::purge_workers()
{
    const time_unit_t now = now_ms();
    std::vector<Worker*> expired;
    for (Worker* wrk : m_waiting) {
        if (wrk->expiry <= now) {
            expired.push_back(wrk);
        }
    }
    for (Worker* wrk : expired) {
        spdlog::debug("qel::domo::Broker deleting expired worker: {}", hex_view{wrk->identity});
        worker_delete(wrk, 0);
    }
}

Broker::Service* Broker::service_require(const std::string& name)
{
    auto it = m_services.find(name);
    if (it != m_services.end()) {
        return it->second.get();
    }
    if (m_services.size() >= max_services) {
        spdlog::warn("qel::domo::Broker too many services, not registering: {}", name);
        return nullptr;
    }
    auto srv = std::make_unique<Service>();
    srv->name = name;
    Service* raw = srv.get();
    m_services.emplace(name, std::move(srv));
    spdlog::debug("qel::domo::Broker registering new service: {}", name);
    return raw;
}

void Broker::service_dispatch(Service* srv)
{
    purge_workers();
    while (!srv->waiting.empty() && !srv->requests.empty()) {
        // The most recently heard worker; max_element keeps the first of equals, which
        // is the one idle longest.
        const auto chosen = std::max_element(
            srv->waiting.begin(), srv->waiting.end(),
            [](const Worker* a, const Worker* b) { return a->expiry < b->expiry; });
        Worker* wrk = *chosen;
        spdlog::debug("qel::domo::Broker send work");
        send_to(wrk->identity, srv->requests.front());
        srv->requests.pop_front();
        --m_queued;
        m_waiting.erase(wrk);
        srv->waiting.erase(chosen);
    }
}

void Broker::service_internal(const remote_identity_t& rid, const std::string& service_name,
                              zmq::multipart_t& mmsg)
{
    const char* status = "501";
    if (service_name == "mmi.service") {
        const std::string asked = mmsg.popstr();
        const auto it = m_services.find(asked);
        status = (it != m_services.end() && it->second->nworkers > 0) ? "200" : "404";
    }
    zmq::multipart_t rep;
    rep.addstr(mdp::client::ident);
    rep.addstr(service_name);
    rep.addstr(status);
    send_to(rid, rep);
}

Broker::Worker* Broker::worker_require(const remote_identity_t& identity)
{
    auto it = m_workers.find(identity);
    if (it != m_workers.end()) {
        return it->second.get();
    }
    auto wrk = std::make_unique<Worker>();
    wrk->identity = identity;
    Worker* raw = wrk.get();
    m_workers.emplace(identity, std::move(wrk));
    spdlog::debug("qel::domo::Broker registering new worker");
    return raw;
}

void Broker::worker_delete(Worker*& wrk, int disconnect)
{
    if (disconnect != 0) {
        zmq::multipart_t dis = worker_command(mdp::worker::disconnect);
        send_to(wrk->identity, dis);
        spdlog::debug("qel::domo::Broker disconnect worker");
    }
    if (wrk->service != nullptr) {
        wrk->service->waiting.remove(wrk);
        --wrk->service->nworkers;
    }
    m_waiting.erase(wrk);
    const remote_identity_t identity = wrk->identity;  // the record owns the original
    m_workers.erase(identity);
    wrk = nullptr;
}

void Broker::worker_process(const remote_identity_t& sender, codec::broker_msg_e kind,
                            zmq::multipart_t& mmsg)
{
    // check_broker_input has made sure the frames each command needs are there, so
    // nothing below is left half-done by a short message.
    const zmq::message_t command = mmsg.pop();
    const bool known = m_workers.count(sender) != 0;
    if (kind == broker_msg_e::unknown_command) {
        const std::string bytes = command.to_string();
        spdlog::error("qel::domo::Broker invalid input message {}", hex_view{bytes});
        // A record made for it would be neither idle nor busy, and nothing would ever
        // remove it; so an unknown peer gets none.
        return;
    }
    Service* srv = nullptr;
    if (kind == broker_msg_e::ready && !known) {
        srv = service_require(mmsg.popstr());
        if (srv == nullptr) {
            return;  // refused before any worker record exists
        }
    }
    Worker* wrk = worker_require(sender);

    switch (kind) {
    case broker_msg_e::ready:
        if (known) {
            spdlog::error("qel::domo::Broker protocol error (double ready) from: {}",
                          hex_view{sender});
            worker_delete(wrk, 1);
            return;
        }
        wrk->service = srv;
        ++srv->nworkers;
        worker_waiting(wrk);
        return;
    case broker_msg_e::reply: {
        if (!known || wrk->service == nullptr) {
            worker_delete(wrk, 1);
            return;
        }
        const remote_identity_t client = mmsg.popstr();
        mmsg.pop();  // the empty delimiter
        mmsg.pushstr(wrk->service->name);
        mmsg.pushstr(mdp::client::ident);
        spdlog::debug("qel::domo::Broker reply to client");
        send_to(client, mmsg);
        worker_waiting(wrk);
        return;
    }
    case broker_msg_e::heartbeat:
        if (!known) {
            worker_delete(wrk, 1);
            return;
        }
        wrk->expiry = now_ms() + m_hb_expiry;
        return;
    case broker_msg_e::disconnect:
        worker_delete(wrk, 0);
        return;
    default:
        return;
    }
}

void Broker::worker_waiting(Worker* wrk)
{
    if (!m_waiting.insert(wrk).second) {
        // Already idle (a REPLY nobody asked for): keep one entry, at the back.
        wrk->service->waiting.remove(wrk);
    }
    wrk->service->waiting.push_back(wrk);
    wrk->expiry = now_ms() + m_hb_expiry;
    service_dispatch(wrk->service);
}

void Broker::client_process(const remote_identity_t& client_id, zmq::multipart_t& mmsg)
{
    const std::string name = mmsg.popstr();
    Service* srv = service_require(name);
    if (name.compare(0, 4, "mmi.") == 0) {
        service_internal(client_id, name, mmsg);
        return;
    }
    if (srv == nullptr) {
        return;  // too many services; already warned
    }
    if (m_queued >= max_queued_requests) {
        spdlog::warn("qel::domo::Broker queue full, request for {} dropped", name);
        return;
    }
    mmsg.pushmem(nullptr, 0);
    mmsg.pushstr(client_id);
    mmsg.pushstr(mdp::worker::request);
    mmsg.pushstr(mdp::worker::ident);
    srv->requests.push_back(std::move(mmsg));
    ++m_queued;
    service_dispatch(srv);
}

void Broker::send_to(const remote_identity_t& rid, zmq::multipart_t& mmsg)
{
    try {
        // Never wait for a peer: a SERVER would block on one whose queue is full, and one
        // client that stops reading would stall everyone else. A ROUTER drops such
        // messages itself.
        const zmq::send_result_t res = send(m_sock, mmsg, rid, zmq::send_flags::dontwait);
        if (!res || *res == 0) {
            spdlog::warn("qel::domo::Broker cannot send to {}: {}", hex_view{rid},
                         "peer not reading, message dropped");
        }
    }
    catch (const zmq::error_t& err) {
        // A SERVER refuses a routing id it does not know (EHOSTUNREACH) or one that
        // cannot be a routing id (EINVAL); anything else is the socket's own trouble.
        if (err.num() != EHOSTUNREACH && err.num() != EINVAL) {
            throw;
        }
        spdlog::warn("qel::domo::Broker cannot send to {}: {}", hex_view{rid}, err.what());
    }
    catch (const std::runtime_error& err) {
        spdlog::warn("qel::domo::Broker cannot send to {}: {}", hex_view{rid}, err.what());
    }
}

void broker_actor(zmq::socket_t& link, std::string address, int socktype)
{
    // Declared in reverse order of release: poller, broker, socket, context. Every body
    // crosses the broker twice (in and out), so two I/O threads: with one, large
    // pipelined bodies saturate it before four workers are busy.
    zmq::context_t ctx(2);
    zmq::socket_t sock(ctx, socktype);
    sock.set(zmq::sockopt::linger, 0);  // so the context can end while peers are gone
    sock.bind(address);
    Broker broker(sock);

    link.send(zmq::message_t{}, zmq::send_flags::none);

    time_unit_t now = now_ms();
    time_unit_t heartbeat_at = now + HEARTBEAT_INTERVAL;

    zmq::poller_t<> poller;
    poller.add(link, zmq::event_flags::pollin);
    poller.add(sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(2);
    const zmq::socket_ref link_ref(link);
    const zmq::socket_ref sock_ref(sock);

    while (!interrupted()) {
        const time_unit_t timeout = heartbeat_at > now ? heartbeat_at - now : time_unit_t{0};
        spdlog::debug("broker actor wait");
        const std::size_t nevents = poller.wait_all(events, timeout);
        for (std::size_t i = 0; i < nevents; ++i) {
            if (events[i].socket == sock_ref) {
                spdlog::debug("broker actor sock hit");
                broker.proc_one();
            }
            else if (events[i].socket == link_ref) {
                spdlog::debug("broker actor link hit");
                std::size_t size = 0;
                zmq::message_t msg;
                // The whole message, so no stray part is left on the owner's pipe.
                while (link.recv(msg, zmq::recv_flags::dontwait)) {
                    size += msg.size();
                    if (!msg.more()) {
                        break;
                    }
                }
                spdlog::debug("broker actor link msg: {}", size);
                return;
            }
        }
        if (nevents == 0) {
            spdlog::debug("broker actor timeout");
        }
        if (now_ms() >= heartbeat_at) {
            broker.proc_heartbeat(heartbeat_at);
            heartbeat_at += HEARTBEAT_INTERVAL;
        }
        now = now_ms();
    }

    zmq::message_t end;
    (void)link.recv(end, zmq::recv_flags::none);
}

}  // namespace qel::domo
