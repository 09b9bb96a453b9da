// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "domo/table.hpp"

#include "core/bounds.hpp"
#include "core/keys.hpp"
#include "qel/domo/protocol.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace qel::domo {

namespace {

using codec::broker_msg_e;
using core::peer_bytes;

// A service name for a log line: it came from a peer.
using shown = core::peer_text;

// Carries a request from client to worker and the reply back by moving frame lists between
// records. handle() checks a message and hands it on: client_process queues requests,
// worker_process registers workers and passes replies, and both lead to service_dispatch, which
// pairs idle workers with waiting requests. The maps own services and workers, while the lists
// between them hold raw pointers, so a record has to leave its lists before it is erased.
// heartbeat_pass and flush_held do the work that depends on time or on room in a client's pipe,
// and run only when called.
zmq::multipart_t worker_command(const char* command)
{
    zmq::multipart_t mmsg;
    mmsg.addstr(mdp::worker::ident);
    mmsg.addstr(command);
    return mmsg;
}

// What a message counts against a byte bound: its bytes, and a frame object per frame.
std::size_t message_cost(const zmq::multipart_t& mmsg)
{
    std::size_t cost = 0;
    for (const auto& frame : mmsg) cost += frame.size() + bounds::DOMO_FRAME_COST;
    return cost;
}

// A name shorter than four characters, even an empty one, compares unequal and does not throw.
bool is_internal(const std::string& name) { return name.compare(0, 4, "mmi.") == 0; }

}  // namespace


// The clock and the owner are kept by reference, so both must outlive the table; the options are
// copied.
BrokerTable::BrokerTable(const BrokerOptions& options, const core::Clock& clock, TableOwner& owner)
    : m_options(options),
      m_hb_expiry(options.heartbeat_interval * HEARTBEAT_LIVENESS),
      m_clock(clock),
      m_owner(owner),
      m_counters(std::make_unique<metrics::BrokerCounters>())
{
}

BrokerTable::~BrokerTable() = default;

std::size_t BrokerTable::held_bytes(const remote_identity_t& client) const
{
    const auto it = m_held.find(client);
    return it == m_held.end() ? 0 : it->second.bytes;
}

std::size_t BrokerTable::idle_workers() const
{
    std::size_t n = 0;
    for (const auto& entry : m_workers) n += entry.second->idle ? 1 : 0;
    return n;
}

void BrokerTable::handle(zmq::multipart_t& mmsg, const remote_identity_t& sender)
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
    // The remaining kinds all carry the worker header. Popping it leaves the command frame in
    // front, where worker_process expects it.
    default:
        spdlog::debug("qel::domo::Broker process worker");
        mmsg.pop();
        worker_process(sender, verdict.kind, mmsg);
        return;
    }
}

void BrokerTable::heartbeat_pass()
{
    const time_point_t now = clock_now();
    // The pointers are copied out first because worker_delete erases from m_workers, which would
    // invalidate an iterator walking it. Each turn deletes at most its own worker, so the pointers
    // still to come stay valid.
    std::vector<Worker*> all;
    all.reserve(m_workers.size());
    for (const auto& entry : m_workers) all.push_back(entry.second.get());
    for (Worker* wrk : all) {
        // The expiry instant itself counts as expired: with expiry 5000, a pass at 4999 keeps the
        // worker and one at 5000 deletes it.
        if (wrk->idle && wrk->expiry <= now) {
            spdlog::debug("qel::domo::Broker deleting expired worker: {}", peer_bytes{wrk->identity});
            m_counters->workers_lost.add();
            worker_delete(wrk, false);
            continue;
        }
        // A busy worker is judged by how long it has held its request, not by its expiry. A
        // time-out of zero turns this test off.
        if (!wrk->idle && m_options.busy_timeout.count() > 0 &&
            now - wrk->busy_since >= m_options.busy_timeout) {
            // This has to precede worker_delete, since it reads the worker's client and its
            // service's name, and both records may be gone afterwards.
            worker_lost(*wrk, "held it longer than the busy time-out");
            m_counters->workers_lost.add();
            worker_delete(wrk, true);
            continue;
        }
        // Busy workers too (MDP/0.1 allows a heartbeat at any time after READY): it is how
        // a worker whose connection is gone comes to light.
        spdlog::debug("qel::domo::Broker heartbeat to worker");
        zmq::multipart_t hb = worker_command(mdp::worker::heartbeat);
        if (m_owner.send(wrk->identity, hb) == sent_e::unroutable) {
            if (wrk->idle) {
                spdlog::debug("qel::domo::Broker deleting departed worker: {}",
                              peer_bytes{wrk->identity});
            } else {
                worker_lost(*wrk, "is gone");
            }
            m_counters->workers_lost.add();
            worker_delete(wrk, false);
        }
        // would_block: the worker is not reading (busy); it has heartbeats enough queued.
    }
    // Runs after the workers are dealt with, so a service that lost its last worker above can be
    // released in this same pass once its old requests are gone.
    expire_requests(now);
}

time_point_t BrokerTable::clock_now() const { return std::chrono::floor<time_unit_t>(m_clock.now()); }

void BrokerTable::expire_requests(time_point_t now)
{
    if (m_options.request_max_age.count() <= 0) return;
    std::vector<Service*> emptied;
    std::uint64_t expired = 0;
    for (const auto& entry : m_services) {
        Service* srv = entry.second.get();
        // The queue is oldest first, so the first request young enough ends the scan. With a limit
        // of 1000 ms and ages 1500, 1000 and 999, the first two are dropped and the third stays.
        while (!srv->requests.empty() && now - srv->requests.front().at >= m_options.request_max_age) {
            // The total is lowered before count_queue copies it into the gauge, and the cost is
            // saved before pop_front destroys the entry.
            m_queued_bytes -= srv->requests.front().cost;
            const auto cost = static_cast<std::int64_t>(srv->requests.front().cost);
            srv->requests.pop_front();
            count_queue(srv, -cost);
            ++expired;
        }
        // Only noted here, because service_release erases from m_services, which this loop is
        // walking.
        if (srv->requests.empty() && srv->nworkers == 0) emptied.push_back(srv);
    }
    for (Service* srv : emptied) service_release(srv);
    if (expired > 0) {
        m_stats.expired_requests += expired;
        m_counters->expired.add(expired);
        m_expire_log.log(spdlog::level::warn,
                         "qel::domo::Broker {} request(s) waited longer than {} ms for a "
                         "worker and were dropped ({} so far)",
                         expired, m_options.request_max_age.count(), m_stats.expired_requests);
    }
}

// Finds or creates the record for a name. Returns null only when the table is full and every
// service has a worker, so callers must be ready to drop the message. The pointer stays good while
// the map grows, since the map holds the records through unique_ptr.
BrokerTable::Service* BrokerTable::service_require(const std::string& name)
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
        m_counters->dropped.add(victim->requests.size());
        // The queue has to be emptied by hand, because service_release leaves a service with
        // requests alone. The null service passed to count_queue refreshes the broker's gauge
        // only, as the victim's own counters go with its record.
        for (const auto& q : victim->requests) m_queued_bytes -= q.cost;
        victim->requests.clear();
        count_queue(nullptr, 0);
        service_release(victim);
    }
    auto srv = std::make_unique<Service>();
    srv->name = name;
    srv->counters = std::make_unique<metrics::ServiceCounters>(name);
    Service* raw = srv.get();
    m_services.emplace(name, std::move(srv));
    // A new service has no worker yet, so it joins the back of the eviction list until a READY
    // takes it off.
    service_unserved(raw, true);
    spdlog::debug("qel::domo::Broker registering new service: {}", shown{name});
    return raw;
}

void BrokerTable::service_unserved(Service* srv, bool unserved)
{
    // Makes repeated calls harmless: without it a service could be listed twice, or erased through
    // an iterator that is no longer valid.
    if (unserved == srv->unserved) return;
    if (unserved) {
        srv->unserved_pos = m_unserved.insert(m_unserved.end(), srv);
    } else {
        m_unserved.erase(srv->unserved_pos);
    }
    srv->unserved = unserved;
}

void BrokerTable::service_release(Service* srv)
{
    // Does nothing while a worker or a request remains, so callers may try it freely. Once it gets
    // past this line, srv is dangling for the caller.
    if (srv->nworkers != 0 || !srv->requests.empty()) return;
    service_unserved(srv, false);
    const std::string name = srv->name;  // the record owns the original
    m_services.erase(name);
}

// Pairs workers with requests until either side runs out. Each turn removes a worker from the
// waiting list, by giving it work or deleting it, so the loop ends.
void BrokerTable::service_dispatch(Service* srv)
{
    const time_point_t now = clock_now();
    while (!srv->waiting.empty() && !srv->requests.empty()) {
        // The most recently heard idle worker; among equals the one idle longest.
        auto chosen = srv->waiting.begin();
        // The strict comparison keeps the earlier entry on a tie: with expiries 700, 900, 900 the
        // second worker is chosen.
        for (auto it = std::next(chosen); it != srv->waiting.end(); ++it) {
            if ((*it)->expiry > (*chosen)->expiry) chosen = it;
        }
        Worker* wrk = *chosen;
        // The chosen worker has the latest expiry of all that wait, so if it has expired the
        // others have too, and the following turns delete them one by one.
        if (wrk->expiry <= now) {
            // Silent too long; the request stays for another worker.
            spdlog::debug("qel::domo::Broker deleting expired worker: {}", peer_bytes{wrk->identity});
            m_counters->workers_lost.add();
            // Cannot free srv even if this was its last worker: the loop condition found a request
            // queued, and service_release keeps a service that has one.
            worker_delete(wrk, false);
            continue;
        }
        Queued& q = srv->requests.front();
        // Index 2 is the client address in the layout header, 0x02, client, empty, body. It is
        // copied now because a successful send consumes the message.
        remote_identity_t client = q.msg[2].to_string();
        spdlog::debug("qel::domo::Broker send work");
        if (m_owner.send(wrk->identity, q.msg) != sent_e::sent) {
            // Gone (or not reading at all): the request stays queued, intact.
            spdlog::debug("qel::domo::Broker deleting unreachable worker: {}",
                          peer_bytes{wrk->identity});
            m_counters->workers_lost.add();
            worker_delete(wrk, false);
            continue;
        }
        // q refers into the queue, so its cost and arrival time are read before pop_front destroys
        // it.
        m_queued_bytes -= q.cost;
        const auto cost = static_cast<std::int64_t>(q.cost);
        wrk->request_at = q.at;
        srv->requests.pop_front();
        count_queue(srv, -cost);
        // From here waiting_pos is no longer valid; clearing idle below is what keeps
        // worker_delete from erasing through it.
        srv->waiting.erase(chosen);
        wrk->idle = false;
        wrk->busy_since = now;
        wrk->client = std::move(client);
    }
}

void BrokerTable::service_internal(const remote_identity_t& rid, const std::string& service_name,
                                   zmq::multipart_t& mmsg)
{
    // Looks only: a query makes no record.
    const char* status = "501";
    if (service_name == "mmi.service") {
        // The frame is there: check_broker_input refuses an mmi.service request of fewer than
        // three frames. A service that is known only by its queued requests, without a worker, is
        // answered 404.
        const std::string asked = mmsg.popstr();
        const auto it = m_services.find(asked);
        status = (it != m_services.end() && it->second->nworkers > 0) ? "200" : "404";
    }
    zmq::multipart_t rep;
    rep.addstr(mdp::client::ident);
    rep.addstr(service_name);
    rep.addstr(status);
    reply_to(rid, rep);
}

// Only counts and logs. The request is not queued again, since its message was consumed when it
// was sent to the worker.
void BrokerTable::worker_lost(const Worker& wrk, const char* why)
{
    ++m_stats.lost_requests;
    QEL_PEER_WARN("qel::domo::Broker worker {} of {} {}: the request of client {} is lost",
                  peer_bytes{wrk.identity}, shown{wrk.service->name}, why, peer_bytes{wrk.client});
}

// Removes a worker from its lists and the map, and with it a service left without workers or
// requests. Both wrk and its service may be dangling on return. A request held by a busy worker is
// not counted here; that is worker_lost's part.
void BrokerTable::worker_delete(Worker* wrk, bool disconnect)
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
    // Set before the decrement, because service_release below may destroy srv and its counters.
    // With one worker the gauge becomes 0, and the service then stays only if requests are queued.
    srv->counters->workers.set(srv->nworkers - 1);
    if (--srv->nworkers == 0) {
        service_unserved(srv, true);
        service_release(srv);
    }
}

std::size_t BrokerTable::drop_revoked()
{
    // Collected first for the same reason as in heartbeat_pass: deleting while walking m_workers
    // would break the iteration. Workers without a key are passed over.
    std::vector<Worker*> gone;
    for (const auto& [id, wrk] : m_workers) {
        if (!wrk->key.empty() && !core::still_admitted(wrk->key)) gone.push_back(wrk.get());
    }
    for (Worker* wrk : gone) {
        spdlog::info("qel::domo::Broker worker {} of {} dropped: its key {} was taken out of the allow list",
                     peer_bytes{wrk->identity}, shown{wrk->service->name}, core::short_key(wrk->key.key));
        worker_delete(wrk, true);
    }
    return gone.size();
}

std::size_t BrokerTable::drop_worker(const remote_identity_t& sender)
{
    const auto it = m_workers.find(sender);
    if (it == m_workers.end()) return 0;
    worker_delete(it->second.get(), true);
    return 1;
}

void BrokerTable::worker_process(const remote_identity_t& sender, codec::broker_msg_e kind,
                                 zmq::multipart_t& mmsg)
{
    // check_broker_input has made sure the frames each command needs are there, so
    // nothing below is left half-done by a short message.
    const zmq::message_t command = mmsg.pop();
    const auto it = m_workers.find(sender);
    Worker* wrk = it == m_workers.end() ? nullptr : it->second.get();
    // For a REPLY or HEARTBEAT from a sender without a record, such as a worker already deleted as
    // expired. Quiet, because that peer may well be gone.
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
        // The key given to the last set_sender_key call, which therefore has to come before
        // handle() for this message.
        record->key = m_sender_key;
        wrk = record.get();
        m_workers.emplace(sender, std::move(record));
        // The first worker takes the service off the eviction list. This and the map entry must be
        // in place before worker_waiting, which may dispatch at once and delete the worker again
        // if the send fails.
        if (++srv->nworkers == 1) service_unserved(srv, false);
        srv->counters->workers.set(srv->nworkers);
        spdlog::debug("qel::domo::Broker registering new worker");
        worker_waiting(wrk);
        return;
    }
    case broker_msg_e::reply: {
        if (wrk == nullptr) {
            disconnect_stranger();
            return;
        }
        // What remains is client, empty, body. Pushing works from the front, so the service goes
        // on before the header, giving "MDPC01", service, body.
        const remote_identity_t client = mmsg.popstr();
        mmsg.pop();  // the empty delimiter
        mmsg.pushstr(wrk->service->name);
        mmsg.pushstr(mdp::client::ident);
        spdlog::debug("qel::domo::Broker reply to client");
        wrk->service->counters->replies.add();
        // request_at was copied from the queue entry, so the time spent queued is included: queued
        // at 100, dispatched at 400 and answered at 900 gives 800.
        m_counters->request_seconds.observe(clock_now() - wrk->request_at);
        reply_to(client, mmsg);
        // Comes last, since dispatching can delete wrk.
        worker_waiting(wrk);
        return;
    }
    case broker_msg_e::heartbeat:
        if (wrk == nullptr) {
            disconnect_stranger();
            return;
        }
        // Moves the expiry only. Nothing is dispatched, and a busy worker's busy_since stays as it
        // was, so heartbeats do not extend its busy time-out.
        wrk->expiry = clock_now() + m_hb_expiry;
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

void BrokerTable::worker_waiting(Worker* wrk)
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
    // Renewed before dispatching, which compares expiries and would delete a worker whose old one
    // had passed. wrk must not be used after service_dispatch.
    wrk->expiry = clock_now() + m_hb_expiry;
    service_dispatch(srv);
}

void BrokerTable::client_process(const remote_identity_t& client_id, zmq::multipart_t& mmsg)
{
    const std::string name = mmsg.popstr();
    if (is_internal(name)) {
        service_internal(client_id, name, mmsg);
        return;
    }
    // Turns the client's body frames into the worker's REQUEST, pushing from the back of the
    // envelope to its front: "MDPW01", 0x02, client address, empty, body.
    mmsg.pushmem(nullptr, 0);
    mmsg.pushstr(client_id);
    mmsg.pushstr(mdp::worker::request);
    mmsg.pushstr(mdp::worker::ident);
    const std::size_t cost = message_cost(mmsg);
    // Compares with the room left instead of adding, so the sum cannot overflow, and min keeps the
    // room from going below zero. With a bound of 1000 and 900 queued, a cost of 100 is accepted
    // and 101 is dropped. Tested before service_require, so a refused request creates no record
    // and evicts none.
    if (cost > m_options.max_queued_bytes - std::min(m_queued_bytes, m_options.max_queued_bytes)) {
        drop_request(name, "queue full");
        return;
    }
    Service* srv = service_require(name);
    if (srv == nullptr) {
        drop_request(name, "too many services");
        return;
    }
    // Built in place: every move of a frame list costs allocations of its own.
    Queued& queued = srv->requests.emplace_back();
    queued.msg = std::move(mmsg);
    queued.cost = cost;
    queued.at = clock_now();
    m_queued_bytes += cost;
    srv->counters->requests.add();
    count_queue(srv, static_cast<std::int64_t>(cost));
    // May send the request and pop it at once, so queued must not be used after this call.
    service_dispatch(srv);
}

// Reads the queue length and m_queued_bytes as they are now, so both have to be changed before the
// call. bytes adjusts only the service's own gauge.
void BrokerTable::count_queue(Service* srv, std::int64_t bytes)
{
    if (srv) {
        srv->counters->queue_requests.set(static_cast<std::int64_t>(srv->requests.size()));
        srv->counters->queue_bytes.add(bytes);
    }
    m_counters->queue_bytes.set(static_cast<std::int64_t>(m_queued_bytes));
}

void BrokerTable::drop_request(const std::string& service, const char* why)
{
    ++m_stats.dropped_requests;
    m_counters->dropped.add();
    m_drop_log.log(spdlog::level::warn,
                   "qel::domo::Broker {}, request for {} dropped ({} dropped so far; {} "
                   "bytes queued, bound {})",
                   why, shown{service}, m_stats.dropped_requests, m_queued_bytes,
                   m_options.max_queued_bytes);
}

void BrokerTable::reply_to(const remote_identity_t& client, zmq::multipart_t& mmsg)
{
    // If replies are already held, a new one must go behind them, even if the pipe has room again,
    // or the client would get them out of order.
    auto held = m_held.find(client);
    if (held == m_held.end()) {
        // Nothing waits before it: straight out, if the pipe has room.
        const sent_e res = m_owner.send(client, mmsg);
        if (res == sent_e::sent) return;
        if (res != sent_e::would_block) {
            ++m_stats.undeliverable_replies;
            log_unsent(client, res);
            return;
        }
    }
    const std::size_t cost = message_cost(mmsg);
    const std::size_t now_held = held == m_held.end() ? 0 : held->second.bytes;
    // A reply larger than the whole bound is dropped even when nothing is held. The entry is
    // created only after this test, so m_held has no empty entries and holding() can rely on that.
    if (cost > m_options.max_held_reply_bytes - std::min(now_held, m_options.max_held_reply_bytes)) {
        drop_reply(client, cost, now_held);
        return;
    }
    if (held == m_held.end()) held = m_held.emplace(client, Held{}).first;
    held->second.replies.emplace_back(std::move(mmsg), cost);
    held->second.bytes += cost;
    m_held_bytes += cost;
}

void BrokerTable::drop_reply(const remote_identity_t& client, std::size_t cost, std::size_t held)
{
    ++m_stats.dropped_replies;
    m_reply_drop_log.log(spdlog::level::warn,
                         "qel::domo::Broker client {} is not reading: reply of {} bytes "
                         "dropped ({} dropped so far; {} bytes held for it, bound {})",
                         peer_bytes{client}, cost, m_stats.dropped_replies, held,
                         m_options.max_held_reply_bytes);
}

void BrokerTable::flush_held()
{
    for (auto it = m_held.begin(); it != m_held.end();) {
        Held& held = it->second;
        sent_e res = sent_e::sent;
        while (!held.replies.empty()) {
            // A full pipe ends the turn for this client only; the loop goes on with the next one.
            res = m_owner.send(it->first, held.replies.front().first);
            if (res != sent_e::sent) break;
            // The cost was stored with the reply because the message is consumed by the send and
            // could not be measured now.
            held.bytes -= held.replies.front().second;
            m_held_bytes -= held.replies.front().second;
            held.replies.pop_front();
        }
        // The failed reply is still in the queue and counts too: with three held, the first sent
        // and the second unroutable, two are added.
        if (res != sent_e::sent && res != sent_e::would_block) {
            // Gone: nothing held for it can arrive any more.
            m_stats.undeliverable_replies += held.replies.size();
            log_unsent(it->first, res);
            m_held_bytes -= held.bytes;
            held.replies.clear();
        }
        it = held.replies.empty() ? m_held.erase(it) : std::next(it);
    }
}

// Unlike reply_to, keeps nothing for later: a message that cannot go out now is lost to the peer.
bool BrokerTable::send_to(const remote_identity_t& rid, zmq::multipart_t& mmsg, bool quiet)
{
    // Never waits for a peer: one that stops reading must not stall everyone else.
    const sent_e res = m_owner.send(rid, mmsg);
    if (res == sent_e::sent) return true;
    if (!quiet) log_unsent(rid, res);
    return false;
}

void BrokerTable::log_unsent(const remote_identity_t& rid, sent_e res)
{
    switch (res) {
    case sent_e::bad_address:
        QEL_PEER_WARN("qel::domo::Broker cannot send to {}: not a peer address, message dropped",
                      peer_bytes{rid});
        return;
    case sent_e::unroutable:
        QEL_PEER_WARN("qel::domo::Broker cannot send to {}: peer gone, message dropped",
                      peer_bytes{rid});
        return;
    // Reached for would_block; callers pass no outcome that was a success.
    default:
        QEL_PEER_WARN("qel::domo::Broker cannot send to {}: peer not reading, message dropped",
                      peer_bytes{rid});
        return;
    }
}

}  // namespace qel::domo
