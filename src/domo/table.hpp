// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The record store of a Majordomo broker: services with their queued requests, workers
// idle and busy, the replies held for clients whose pipe is full, and the timers that
// expire workers and requests. It owns no socket and reads no clock of its own: every
// send goes through TableOwner, and time comes from the clock given at construction, so
// a record's whole life can be walked in a test without sockets (docs/majordomo.md).
#include "security/allow_list.hpp"
#include "core/clock.hpp"
#include "core/deadline.hpp"
#include "core/peer_log.hpp"
#include "domo/codec.hpp"
#include "domo/counters.hpp"
#include "qel/domo/broker.hpp"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace qel::domo {

// What one send to a peer came to.
enum class sent_e {
    sent,
    would_block,  // the peer's pipe is full
    unroutable,   // no such peer (gone, or never there)
    bad_address,  // not an address this socket kind can send to (SERVER: no routing id)
};

// The socket side, as the table sees it.
class TableOwner {
  public:
    virtual ~TableOwner() = default;
    // Sends without waiting. mmsg is consumed when sent and holds the message again
    // after any other outcome.
    virtual sent_e send(const remote_identity_t& rid, zmq::multipart_t& mmsg) = 0;
};

class BrokerTable {
  public:
    BrokerTable(const BrokerOptions& options, const core::Clock& clock, TableOwner& owner);
    ~BrokerTable();
    BrokerTable(const BrokerTable&) = delete;
    BrokerTable& operator=(const BrokerTable&) = delete;

    // One message from sender, envelope removed. Malformed input is dropped with a
    // rate-limited warning, before any record is touched.
    void handle(zmq::multipart_t& mmsg, const remote_identity_t& sender);
    // Deletes idle workers silent past their expiry, drops workers busy past the busy
    // time-out and requests past their age limit, and sends HEARTBEAT to every other
    // worker; one that cannot be reached is deleted.
    void heartbeat_pass();
    // Secure mode: deletes (with DISCONNECT) every worker whose key the allow list that
    // admitted it no longer admits, and the worker `sender` if there is one (its message
    // came with such a key); the number deleted.
    std::size_t drop_revoked();
    std::size_t drop_worker(const remote_identity_t& sender);
    // The key of the connection the next handled message came on (a READY keeps it).
    void set_sender_key(const core::PeerKey& key) { m_sender_key = key; }
    // Sends what is held for clients whose pipe was full, oldest first, as far as their
    // pipes take it now. Replies to a client that is gone are dropped and counted.
    void flush_held();

    const BrokerStats& stats() const { return m_stats; }
    std::size_t queued_bytes() const { return m_queued_bytes; }
    // Bytes of replies held for all clients, and for one, counted like queued requests.
    std::size_t held_bytes() const { return m_held_bytes; }
    std::size_t held_bytes(const remote_identity_t& client) const;
    bool holding() const { return !m_held.empty(); }
    // Workers known, and those of them idle.
    std::size_t workers() const { return m_workers.size(); }
    std::size_t idle_workers() const;

  private:
    struct Worker;
    struct Service;

    struct Queued {
        zmq::multipart_t msg;  // REQUEST layout
        std::size_t cost;      // bytes counted against the bound
        time_point_t at;       // when it was queued
    };

    struct Service {
        std::string name;
        std::deque<Queued> requests;  // oldest first
        std::list<Worker*> waiting;   // idle workers, in the order they became idle
        unsigned nworkers = 0;        // registered workers, idle or busy
        // Place in m_unserved while nworkers is 0.
        std::list<Service*>::iterator unserved_pos;
        bool unserved = false;
        std::unique_ptr<metrics::ServiceCounters> counters;  // docs/metrics.md
    };

    struct Worker {
        remote_identity_t identity;
        Service* service = nullptr;
        bool idle = false;
        std::list<Worker*>::iterator waiting_pos;  // valid while idle
        time_point_t expiry{};                     // for idle workers
        time_point_t busy_since{};                 // for busy workers
        time_point_t request_at{};                 // when its request came, for busy workers
        remote_identity_t client;                  // whose request it holds, when busy
        core::PeerKey key;                         // secure mode: its connection's key
    };

    // Replies for one client whose pipe was full, in the order they came.
    struct Held {
        std::deque<std::pair<zmq::multipart_t, std::size_t>> replies;  // with their cost
        std::size_t bytes = 0;
    };

    // The clock's now in whole milliseconds, so two workers made idle within one have
    // equal expiries, and the one idle first is chosen.
    time_point_t clock_now() const;
    void expire_requests(time_point_t now);
    Service* service_require(const std::string& name);
    void service_release(Service* srv);
    void service_unserved(Service* srv, bool unserved);
    void service_dispatch(Service* srv);
    void service_internal(const remote_identity_t& rid, const std::string& service_name,
                          zmq::multipart_t& mmsg);
    void worker_delete(Worker* wrk, bool disconnect);
    void worker_lost(const Worker& wrk, const char* why);
    void worker_process(const remote_identity_t& sender, codec::broker_msg_e kind,
                        zmq::multipart_t& mmsg);
    void worker_waiting(Worker* wrk);
    void client_process(const remote_identity_t& client_id, zmq::multipart_t& mmsg);
    void drop_request(const std::string& service, const char* why);
    // The queue's counters after `bytes` joined (or left, when negative) srv's queue.
    void count_queue(Service* srv, std::int64_t bytes);
    // A reply or an internal-service answer: sent at once when the client's pipe has
    // room and nothing is held for it, else held within the per-client bound, else
    // dropped and counted.
    void reply_to(const remote_identity_t& client, zmq::multipart_t& mmsg);
    void drop_reply(const remote_identity_t& client, std::size_t cost, std::size_t held);
    // Sends to a peer that may have gone or never existed; true when sent. A failure is
    // logged (rate-limited) unless quiet.
    bool send_to(const remote_identity_t& rid, zmq::multipart_t& mmsg, bool quiet = false);
    void log_unsent(const remote_identity_t& rid, sent_e res);

    BrokerOptions m_options;
    core::PeerKey m_sender_key;
    time_point_t::duration m_hb_expiry;
    const core::Clock& m_clock;
    TableOwner& m_owner;
    std::unordered_map<std::string, std::unique_ptr<Service>> m_services;
    std::unordered_map<remote_identity_t, std::unique_ptr<Worker>> m_workers;
    std::list<Service*> m_unserved;  // services without a worker, oldest first
    std::unordered_map<remote_identity_t, Held> m_held;
    std::size_t m_queued_bytes = 0;
    std::size_t m_held_bytes = 0;
    BrokerStats m_stats;
    std::unique_ptr<metrics::BrokerCounters> m_counters;  // docs/metrics.md
    // One line per second while requests or replies are dropped, each with the count.
    core::LogLimiter m_drop_log{1, time_unit_t{1000}};
    core::LogLimiter m_expire_log{1, time_unit_t{1000}};
    core::LogLimiter m_reply_drop_log{1, time_unit_t{1000}};
};

}  // namespace qel::domo
