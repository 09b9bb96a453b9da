#include "qel/domo/broker.hpp"

#include "core/bounds.hpp"
#include "core/deadline.hpp"
#include "core/peer_log.hpp"
#include "core/routed.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"
#include "domo_actor.hpp"
#include "domo_codec.hpp"
#include "qel/domo/protocol.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qel::domo {

namespace {

using codec::broker_msg_e;
using core::peer_bytes;
using mono_t = std::chrono::milliseconds;

static_assert(BrokerOptions{}.max_queued_bytes == bounds::DOMO_MAX_QUEUED_BYTES,
              "the public default and the bound stated in docs/majordomo.md differ");

// Messages handled per wake-up before the heartbeat clock and the owner's pipe are looked
// at again: one wait per batch instead of one per message.
constexpr std::size_t drain_batch = 256;

constexpr int libzmq_default_hwm = 1000;

// A service name for a log line: printable ASCII, cut after 64 characters, since the name
// came from a peer.
struct shown {
    std::string_view name;
};

zmq::multipart_t worker_command(const char* command)
{
    zmq::multipart_t mmsg;
    mmsg.addstr(mdp::worker::ident);
    mmsg.addstr(command);
    return mmsg;
}

std::size_t request_cost(const zmq::multipart_t& mmsg)
{
    std::size_t cost = 0;
    for (const auto& frame : mmsg) cost += frame.size() + bounds::DOMO_FRAME_COST;
    return cost;
}

bool is_internal(const std::string& name) { return name.compare(0, 4, "mmi.") == 0; }

}  // namespace

}  // namespace qel::domo

template <>
struct fmt::formatter<qel::domo::shown> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const qel::domo::shown& s, FormatContext& ctx) const
    {
        constexpr std::size_t limit = 64;
        auto out = ctx.out();
        const std::size_t n = std::min(s.name.size(), limit);
        for (std::size_t i = 0; i < n; ++i) {
            const char c = s.name[i];
            *out++ = (c >= 0x20 && c < 0x7f) ? c : '?';
        }
        if (n < s.name.size()) out = fmt::format_to(out, "...({} bytes)", s.name.size());
        return out;
    }
};

namespace qel::domo {

struct Broker::Impl {
    explicit Impl(zmq::socket_t& sock) : routed(sock) {}
    core::Routed routed;
    // One line per second while requests are dropped, each with the running count.
    core::LogLimiter drop_log{1, time_unit_t{1000}};
    core::LogLimiter expire_log{1, time_unit_t{1000}};
};

Broker::Broker(zmq::socket_t& sock, const BrokerOptions& options)
    : m_sock(sock),
      m_options(options),
      m_hb_expiry(options.heartbeat_interval * HEARTBEAT_LIVENESS)
{
    const int stype = sock_type(sock);
    if (stype != ZMQ_SERVER && stype != ZMQ_ROUTER) {
        throw std::runtime_error("qel::domo::Broker requires SERVER or ROUTER socket");
    }
    m_impl = std::make_unique<Impl>(sock);
    if (m_sock.get(zmq::sockopt::last_endpoint).empty()) {
        prepare_socket(m_sock);
    } else if (m_sock.get(zmq::sockopt::sndhwm) == libzmq_default_hwm) {
        // Raising it now would reach no peer accepted through that bind, and libzmq may
        // fault on resetting the mark of a connection that is closing.
        spdlog::warn("qel::domo::Broker socket was bound before its send high-water mark was "
                     "raised: a client that does not read gets {} replies at most (call "
                     "Broker::prepare_socket before bind)",
                     libzmq_default_hwm);
    }
    if (stype == ZMQ_ROUTER) {
        // Without it a ROUTER drops a message to an unknown identity silently, and a
        // worker that died while busy would never be noticed.
        core::apply(m_sock, core::profile::domo_router);
        spdlog::debug("qel::domo::Broker with ROUTER starting");
    } else {
        spdlog::debug("qel::domo::Broker with SERVER starting");
    }
}

Broker::~Broker() = default;

void Broker::prepare_socket(zmq::socket_t& sock)
{
    // Replies to a client that pipelines many requests before it reads wait in the
    // socket instead of being dropped; a high-water mark the caller chose is left alone.
    if (sock.get(zmq::sockopt::sndhwm) == libzmq_default_hwm) {
        core::apply(sock, core::profile::domo_reply_queue);
    }
    // A peer's message is bounded in bytes and parts (docs/majordomo.md), unless the
    // caller chose a size bound of its own.
    if (sock.get(zmq::sockopt::maxmsgsize) == -1) core::apply(sock, core::profile::domo_broker_input);
}

void Broker::stop() { m_stop.store(true); }

void Broker::start()
{
    (void)serve(nullptr);
}

Broker::served_e Broker::serve(zmq::socket_t* link)
{
    actor::RcvtimeoGuard timeout(m_sock);
    zmq::multipart_t mmsg;
    remote_identity_t sender;
    mono_t heartbeat_at = core::mono_ms() + m_options.heartbeat_interval;
    mono_t link_at{0};
    while (true) {
        if (m_stop.exchange(false)) return served_e::stopped;
        if (interrupted()) return served_e::interrupted;
        mono_t now = core::mono_ms();
        // Blocks for one message, at most until the next heartbeat pass and never longer
        // than a slice, so stop(), interruption and the link are seen in time. A wait in
        // the receive itself costs fewer system calls than a poll before it.
        const time_unit_t until = heartbeat_at > now ? heartbeat_at - now : time_unit_t{0};
        timeout.set(static_cast<int>(std::min(until, core::WAIT_SLICE).count()));
        core::recv_e res;
        try {
            res = m_impl->routed.recv(mmsg, sender, zmq::recv_flags::none);
        } catch (const zmq::error_t& err) {
            if (err.num() != EINTR) throw;
            res = core::recv_e::would_block;  // a signal on this thread: look at the flag
        }
        if (res == core::recv_e::message) {
            handle(mmsg, sender);
        } else if (res == core::recv_e::undecodable) {
            QEL_PEER_WARN("qel::domo::Broker invalid message from {}: {}", peer_bytes{sender},
                          m_impl->routed.reason());
        } else if (link != nullptr) {
            spdlog::debug("broker actor timeout");
        }
        now = core::mono_ms();
        if (link != nullptr && (res == core::recv_e::would_block || now >= link_at)) {
            // Once a slice at most while busy: the end signal is rare.
            link_at = now + core::WAIT_SLICE;
            zmq::pollitem_t item{link->handle(), 0, ZMQ_POLLIN, 0};
            if (core::wait_any(&item, 1, core::Deadline::in(time_unit_t{0})) == core::wait_e::ready) {
                spdlog::debug("broker actor link hit");
                spdlog::debug("broker actor link msg: {}", actor::read_link_message(*link));
                return served_e::link;
            }
        }
        if (now >= heartbeat_at) {
            heartbeat_pass();
            // By one interval, so a late pass is followed by catch-up passes.
            heartbeat_at += m_options.heartbeat_interval;
        }
    }
}

void Broker::proc_one()
{
    const int rcvtimeo = m_sock.get(zmq::sockopt::rcvtimeo);
    const core::Deadline deadline =
        rcvtimeo < 0 ? core::Deadline::never() : core::Deadline::in(time_unit_t{rcvtimeo});
    if (core::wait_socket(m_sock, ZMQ_POLLIN, deadline) != core::wait_e::ready) return;
    proc_ready(1);
}

std::size_t Broker::proc_ready(std::size_t limit)
{
    std::size_t handled = 0;
    zmq::multipart_t mmsg;
    remote_identity_t sender;
    while (handled < limit) {
        core::recv_e res;
        try {
            res = m_impl->routed.recv(mmsg, sender, zmq::recv_flags::dontwait);
        } catch (const zmq::error_t& err) {
            if (err.num() == EINTR) break;  // a signal on this thread; the caller looks
            throw;
        }
        if (res == core::recv_e::would_block) break;
        ++handled;
        if (res == core::recv_e::undecodable) {
            QEL_PEER_WARN("qel::domo::Broker invalid message from {}: {}", peer_bytes{sender},
                          m_impl->routed.reason());
            continue;
        }
        handle(mmsg, sender);
    }
    return handled;
}

void Broker::handle(zmq::multipart_t& mmsg, const remote_identity_t& sender)
{
    const codec::BrokerVerdict verdict = codec::check_broker_input(mmsg);
    switch (verdict.kind) {
    case broker_msg_e::invalid:
        QEL_PEER_WARN("qel::domo::Broker invalid message from {}", peer_bytes{sender});
        return;
    case broker_msg_e::short_msg:
        QEL_PEER_WARN("qel::domo::Broker dropping short message from {}: {}", peer_bytes{sender},
                      verdict.why);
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
    if (now_ms() < heartbeat_at) return;
    heartbeat_pass();
}

void Broker::heartbeat_pass()
{
    const mono_t now = core::mono_ms();
    std::vector<Worker*> all;
    all.reserve(m_workers.size());
    for (const auto& entry : m_workers) all.push_back(entry.second.get());
    for (Worker* wrk : all) {
        if (wrk->idle && wrk->expiry <= now) {
            spdlog::debug("qel::domo::Broker deleting expired worker: {}", peer_bytes{wrk->identity});
            worker_delete(wrk, false);
            continue;
        }
        if (!wrk->idle && m_options.busy_timeout.count() > 0 &&
            now - wrk->busy_since >= m_options.busy_timeout) {
            worker_lost(*wrk, "held it longer than the busy time-out");
            worker_delete(wrk, true);
            continue;
        }
        // Busy workers too (MDP/0.1 allows a heartbeat at any time after READY): it is how
        // a worker whose connection is gone comes to light.
        spdlog::debug("qel::domo::Broker heartbeat to worker");
        zmq::multipart_t hb = worker_command(mdp::worker::heartbeat);
        if (m_impl->routed.send(hb, wrk->identity) == core::send_e::unroutable) {
            if (wrk->idle) {
                spdlog::debug("qel::domo::Broker deleting departed worker: {}",
                              peer_bytes{wrk->identity});
            } else {
                worker_lost(*wrk, "is gone");
            }
            worker_delete(wrk, false);
        }
        // would_block: the worker is not reading (busy); it has heartbeats enough queued.
    }
    expire_requests(now);
}

void Broker::expire_requests(std::chrono::milliseconds now)
{
    if (m_options.request_max_age.count() <= 0) return;
    std::vector<Service*> emptied;
    std::uint64_t expired = 0;
    for (const auto& entry : m_services) {
        Service* srv = entry.second.get();
        while (!srv->requests.empty() && now - srv->requests.front().at >= m_options.request_max_age) {
            m_queued_bytes -= srv->requests.front().cost;
            srv->requests.pop_front();
            ++expired;
        }
        if (srv->requests.empty() && srv->nworkers == 0) emptied.push_back(srv);
    }
    for (Service* srv : emptied) service_release(srv);
    if (expired > 0) {
        m_stats.expired_requests += expired;
        m_impl->expire_log.log(spdlog::level::warn,
                               "qel::domo::Broker {} request(s) waited longer than {} ms for a "
                               "worker and were dropped ({} so far)",
                               expired, m_options.request_max_age.count(),
                               m_stats.expired_requests);
    }
}

Broker::Service* Broker::service_require(const std::string& name)
{
    const auto it = m_services.find(name);
    if (it != m_services.end()) return it->second.get();
    if (m_services.size() >= bounds::DOMO_MAX_SERVICES) {
        if (m_unserved.empty()) return nullptr;
        // Names no worker serves give way first, so made-up names never keep a real
        // service out.
        Service* victim = m_unserved.front();
        QEL_PEER_WARN("qel::domo::Broker too many services, evicting {} without a worker "
                      "({} request(s) dropped)",
                      shown{victim->name}, victim->requests.size());
        m_stats.dropped_requests += victim->requests.size();
        for (const auto& q : victim->requests) m_queued_bytes -= q.cost;
        victim->requests.clear();
        service_release(victim);
    }
    auto srv = std::make_unique<Service>();
    srv->name = name;
    Service* raw = srv.get();
    m_services.emplace(name, std::move(srv));
    service_unserved(raw, true);
    spdlog::debug("qel::domo::Broker registering new service: {}", shown{name});
    return raw;
}

void Broker::service_unserved(Service* srv, bool unserved)
{
    if (unserved == srv->unserved) return;
    if (unserved) {
        srv->unserved_pos = m_unserved.insert(m_unserved.end(), srv);
    } else {
        m_unserved.erase(srv->unserved_pos);
    }
    srv->unserved = unserved;
}

void Broker::service_release(Service* srv)
{
    if (srv->nworkers != 0 || !srv->requests.empty()) return;
    service_unserved(srv, false);
    const std::string name = srv->name;  // the record owns the original
    m_services.erase(name);
}

void Broker::service_dispatch(Service* srv)
{
    const mono_t now = core::mono_ms();
    while (!srv->waiting.empty() && !srv->requests.empty()) {
        // The most recently heard idle worker; among equals the one idle longest.
        auto chosen = srv->waiting.begin();
        for (auto it = std::next(chosen); it != srv->waiting.end(); ++it) {
            if ((*it)->expiry > (*chosen)->expiry) chosen = it;
        }
        Worker* wrk = *chosen;
        if (wrk->expiry <= now) {
            // Silent too long; the request stays for another worker.
            spdlog::debug("qel::domo::Broker deleting expired worker: {}", peer_bytes{wrk->identity});
            worker_delete(wrk, false);
            continue;
        }
        Queued& q = srv->requests.front();
        remote_identity_t client = q.msg[2].to_string();
        spdlog::debug("qel::domo::Broker send work");
        if (m_impl->routed.send(q.msg, wrk->identity) != core::send_e::sent) {
            // Gone (or not reading at all): the request stays queued, intact.
            spdlog::debug("qel::domo::Broker deleting unreachable worker: {}",
                          peer_bytes{wrk->identity});
            worker_delete(wrk, false);
            continue;
        }
        m_queued_bytes -= q.cost;
        srv->requests.pop_front();
        srv->waiting.erase(chosen);
        wrk->idle = false;
        wrk->busy_since = now;
        wrk->client = std::move(client);
    }
}

void Broker::service_internal(const remote_identity_t& rid, const std::string& service_name,
                              zmq::multipart_t& mmsg)
{
    // Looks only: a query makes no record.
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

void Broker::worker_lost(const Worker& wrk, const char* why)
{
    ++m_stats.lost_requests;
    QEL_PEER_WARN("qel::domo::Broker worker {} of {} {}: the request of client {} is lost",
                  peer_bytes{wrk.identity}, shown{wrk.service->name}, why, peer_bytes{wrk.client});
}

void Broker::worker_delete(Worker* wrk, bool disconnect)
{
    if (disconnect) {
        zmq::multipart_t dis = worker_command(mdp::worker::disconnect);
        send_to(wrk->identity, dis, true);
        spdlog::debug("qel::domo::Broker disconnect worker");
    }
    Service* srv = wrk->service;
    if (wrk->idle) srv->waiting.erase(wrk->waiting_pos);
    const remote_identity_t identity = wrk->identity;  // the record owns the original
    m_workers.erase(identity);
    if (--srv->nworkers == 0) {
        service_unserved(srv, true);
        service_release(srv);
    }
}

void Broker::worker_process(const remote_identity_t& sender, codec::broker_msg_e kind,
                            zmq::multipart_t& mmsg)
{
    // check_broker_input has made sure the frames each command needs are there, so
    // nothing below is left half-done by a short message.
    const zmq::message_t command = mmsg.pop();
    const auto it = m_workers.find(sender);
    Worker* wrk = it == m_workers.end() ? nullptr : it->second.get();
    auto disconnect_stranger = [&] {
        zmq::multipart_t dis = worker_command(mdp::worker::disconnect);
        send_to(sender, dis, true);
        spdlog::debug("qel::domo::Broker disconnect worker");
    };

    switch (kind) {
    case broker_msg_e::unknown_command: {
        const std::string bytes = command.to_string();
        // A record made for it would be neither idle nor busy, and nothing would ever
        // remove it; so an unknown peer gets none.
        QEL_PEER_ERROR("qel::domo::Broker invalid input message {}", peer_bytes{bytes});
        return;
    }
    case broker_msg_e::ready: {
        if (wrk != nullptr) {
            QEL_PEER_ERROR("qel::domo::Broker protocol error (double ready) from: {}",
                           peer_bytes{sender});
            worker_delete(wrk, true);
            return;
        }
        const std::string name = mmsg.popstr();
        Service* srv = service_require(name);
        if (srv == nullptr) {
            QEL_PEER_WARN("qel::domo::Broker too many services, not registering: {}", shown{name});
            return;
        }
        auto record = std::make_unique<Worker>();
        record->identity = sender;
        record->service = srv;
        wrk = record.get();
        m_workers.emplace(sender, std::move(record));
        if (++srv->nworkers == 1) service_unserved(srv, false);
        spdlog::debug("qel::domo::Broker registering new worker");
        worker_waiting(wrk);
        return;
    }
    case broker_msg_e::reply: {
        if (wrk == nullptr) {
            disconnect_stranger();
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
        if (wrk == nullptr) {
            disconnect_stranger();
            return;
        }
        wrk->expiry = core::mono_ms() + m_hb_expiry;
        return;
    case broker_msg_e::disconnect:
        if (wrk != nullptr) {
            if (!wrk->idle) worker_lost(*wrk, "disconnected");
            worker_delete(wrk, false);
        }
        return;
    default:
        return;
    }
}

void Broker::worker_waiting(Worker* wrk)
{
    Service* srv = wrk->service;
    if (wrk->idle) {
        // Already idle (a REPLY nobody asked for): keep one entry, at the back.
        srv->waiting.splice(srv->waiting.end(), srv->waiting, wrk->waiting_pos);
    } else {
        wrk->waiting_pos = srv->waiting.insert(srv->waiting.end(), wrk);
        wrk->idle = true;
        wrk->client.clear();
    }
    wrk->expiry = core::mono_ms() + m_hb_expiry;
    service_dispatch(srv);
}

void Broker::client_process(const remote_identity_t& client_id, zmq::multipart_t& mmsg)
{
    const std::string name = mmsg.popstr();
    if (is_internal(name)) {
        service_internal(client_id, name, mmsg);
        return;
    }
    mmsg.pushmem(nullptr, 0);
    mmsg.pushstr(client_id);
    mmsg.pushstr(mdp::worker::request);
    mmsg.pushstr(mdp::worker::ident);
    const std::size_t cost = request_cost(mmsg);
    if (cost > m_options.max_queued_bytes - std::min(m_queued_bytes, m_options.max_queued_bytes)) {
        drop_request(name, "queue full");
        return;
    }
    Service* srv = service_require(name);
    if (srv == nullptr) {
        drop_request(name, "too many services");
        return;
    }
    srv->requests.push_back(Queued{std::move(mmsg), cost, core::mono_ms()});
    m_queued_bytes += cost;
    service_dispatch(srv);
}

void Broker::drop_request(const std::string& service, const char* why)
{
    ++m_stats.dropped_requests;
    m_impl->drop_log.log(spdlog::level::warn,
                         "qel::domo::Broker {}, request for {} dropped ({} dropped so far; {} "
                         "bytes queued, bound {})",
                         why, shown{service}, m_stats.dropped_requests, m_queued_bytes,
                         m_options.max_queued_bytes);
}

bool Broker::send_to(const remote_identity_t& rid, zmq::multipart_t& mmsg, bool quiet)
{
    // Never waits for a peer: one that stops reading must not stall everyone else.
    core::send_e res;
    try {
        res = m_impl->routed.send(mmsg, rid, zmq::send_flags::dontwait);
    } catch (const zmq::error_t& err) {
        // A SERVER refuses an address that cannot be a routing id (EINVAL).
        if (err.num() != EINVAL) throw;
        if (!quiet) {
            QEL_PEER_WARN("qel::domo::Broker cannot send to {}: not a peer address, message "
                          "dropped",
                          peer_bytes{rid});
        }
        return false;
    }
    if (res == core::send_e::sent) return true;
    if (!quiet) {
        QEL_PEER_WARN("qel::domo::Broker cannot send to {}: {}", peer_bytes{rid},
                      res == core::send_e::unroutable ? "peer gone, message dropped"
                                                      : "peer not reading, message dropped");
    }
    return false;
}

void broker_actor(zmq::socket_t& link, std::string address, int socktype)
{
    broker_actor_with(link, std::move(address), socktype, BrokerOptions{});
}

void broker_actor_with(zmq::socket_t& link, std::string address, int socktype,
                       const BrokerOptions& options, const Security& security)
{
    // Declared in reverse order of release: broker, socket, context. Every body crosses
    // the broker twice (in and out), so two I/O threads: with one, large pipelined
    // bodies saturate it before four workers are busy.
    zmq::context_t ctx(2);
    // Secure mode: the ZAP handler's socket lives in ctx until the broker's is closed.
    core::Admission admission = core::admit(ctx, security.curve_state());
    zmq::socket_t sock(ctx, socktype);
    core::apply(sock, core::profile::domo_broker, security.curve_state());
    core::before_bind(sock, core::profile::domo_broker, security.curve_state());
    sock.bind(address);
    Broker broker(sock, options);

    link.send(zmq::message_t{}, zmq::send_flags::none);

    if (broker.serve(&link) == Broker::served_e::link) return;
    spdlog::debug("broker actor wait for end signal");
    actor::wait_end_signal(link);
}

}  // namespace qel::domo
