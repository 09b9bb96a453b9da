// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Majordomo (MDP/0.1) broker: routes client requests to idle workers by service name,
// with heartbeats to every registered worker and the internal "mmi." services. Frames,
// bounds and timers: docs/majordomo.md.
#include "qel/export.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::domo {

// What a broker may hold and for how long. The defaults are the ones docs/majordomo.md
// states.
struct BrokerOptions {
    // Bytes all queued requests may hold together; each frame counts its bytes plus 64.
    // A request beyond it is dropped and counted.
    std::size_t max_queued_bytes = std::size_t{256} << 20;
    // A request waiting longer than this for a worker is dropped: its client has given up
    // long since (ours after its 2500 ms time-out). 0: no limit.
    time_unit_t request_max_age{60000};
    // A worker holding one request longer than this is told to disconnect and dropped;
    // the request is logged as lost. 0: no limit.
    time_unit_t busy_timeout{60000};
    // Period of the heartbeat pass; an idle worker silent for HEARTBEAT_LIVENESS periods
    // is deleted.
    time_unit_t heartbeat_interval = HEARTBEAT_INTERVAL;
    // Bytes of replies the broker holds for one client whose pipe is full (a client that
    // pipelines faster than it reads, or reads nothing); counted like queued requests.
    // They go out as its pipe takes them; a reply beyond it is dropped and counted.
    std::size_t max_held_reply_bytes = std::size_t{64} << 20;
    // I/O threads of the context the library makes for a broker (broker_actor_with, qel
    // broker); a Broker on the caller's socket runs on the caller's context. Every body
    // crosses the broker twice, so with one thread large bodies saturate it before four
    // workers are busy; with one, the broker thread spends less CPU per small request
    // (each send wakes one I/O thread, not two). docs/majordomo.md has the figures.
    int io_threads = 2;

    // io_threads for the context to make; throws std::invalid_argument below 1, with
    // which no connection could ever be made.
    QEL_API int context_io_threads() const;
};

// Counters since construction.
struct BrokerStats {
    std::uint64_t dropped_requests = 0;  // beyond the byte bound, or their service evicted
    std::uint64_t expired_requests = 0;  // waited longer than request_max_age
    std::uint64_t lost_requests = 0;     // their worker died or exceeded busy_timeout
    std::uint64_t dropped_replies = 0;   // beyond max_held_reply_bytes for their client
    std::uint64_t undeliverable_replies = 0;  // their client was gone or no peer address
};

class QEL_API Broker {
public:
    // Keeps a reference to sock, a SERVER or ROUTER socket the caller has bound and
    // still owns. On a ROUTER it sets ZMQ_ROUTER_MANDATORY, so a send to a peer that has
    // gone is seen (a worker that died while busy is deleted at the next heartbeat pass).
    // On a socket not bound yet, a send high-water mark still at libzmq's default (1000)
    // is lowered to 256 messages (as prepare_socket does): beyond those a peer's pipe is
    // full, and the broker holds the replies to a client itself, bounded in bytes
    // (docs/majordomo.md). A socket already bound with the default mark is logged at
    // warning: its peers' pipes hold 1000 messages each whatever their size, and the mark
    // cannot be changed for them any more.
    // Throws std::runtime_error on any other socket kind.
    explicit Broker(zmq::socket_t& sock, const BrokerOptions& options = {});
    // Sets a send high-water mark still at libzmq's default to the broker's own on a
    // socket that is to be a broker's (256 messages); call it before binding. libzmq gives
    // each connection the options its listener copied at bind time, so a mark set after the
    // bind does not reach the peers accepted through it. A mark the caller set is left
    // alone.
    static void prepare_socket(zmq::socket_t& sock);
    // Drops every record; sends nothing and leaves the socket alone.
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Serves on the calling thread until interrupted() or stop(). Both end it within one
    // wait slice (100 ms) and it returns normally: no socket error escapes on
    // interruption. Other socket errors leave it as zmq::error_t. It waits in blocking
    // receives (one system call pair per wake-up instead of a poll's several), so it sets
    // ZMQ_RCVTIMEO on the socket while it runs and puts the caller's value back after.
    void start();
    // Ends start() from any thread. A stop() before start() makes the next start()
    // return at once.
    void stop();
    // Waits for one message and handles it, then sends what the pipes of clients now
    // take of the replies held for them (malformed input is dropped with a
    // rate-limited warning). The wait lasts the receive time-out set on the socket
    // (ZMQ_RCVTIMEO), without limit when none is set: ready handles the message,
    // timed out or interrupted() returns having handled nothing.
    void proc_one();
    // The broker's clock: steady (only differences mean anything). The heartbeat_at of
    // proc_heartbeat is a point on it, so a wall-clock step neither skips nor repeats
    // heartbeat passes.
    static time_point_t now();
    // Once now() has reached heartbeat_at: deletes idle workers silent for
    // HEARTBEAT_LIVENESS intervals, drops workers busy longer than busy_timeout and
    // requests older than request_max_age, and sends HEARTBEAT to every other worker,
    // busy ones too; a worker that cannot be reached any more is deleted, and its request
    // in hand logged as lost. Before that time, does nothing.
    void proc_heartbeat(time_point_t heartbeat_at);
    // A span (now_ms()'s milliseconds since the epoch, say) is no point in time: a
    // heartbeat time read off the wall clock would never come.
    void proc_heartbeat(time_unit_t heartbeat_at) = delete;

    // Like every other call, on the broker's thread (or once start() has returned).
    const BrokerStats& stats() const;
    // Bytes the queued requests hold now, as counted against max_queued_bytes.
    std::size_t queued_bytes() const;
    // Bytes of replies held now for clients whose pipe was full, all clients together
    // (each is bounded by max_held_reply_bytes).
    std::size_t held_bytes() const;

    // Handles up to `limit` messages that are already queued on the socket, without
    // waiting; returns how many. The actor and start() drain with it after one wait.
    std::size_t proc_ready(std::size_t limit);

private:
    enum class served_e { stopped, interrupted, link };
    // The loop of start() and of the actor (which passes its pipe, looked at every slice).
    served_e serve(zmq::socket_t* link);
    friend void broker_actor_with(zmq::socket_t&, std::string, int, const BrokerOptions&,
                                  const Security&);

    struct Impl;  // the routed socket, the record table and its timers
    std::unique_ptr<Impl> m_impl;
    zmq::socket_t& m_sock;
    BrokerOptions m_options;
    std::atomic<bool> m_stop{false};
};

// Actor: runs a broker on a socket of kind socktype (SERVER or ROUTER) bound to address,
// in a context of its own. Sends one empty message on link once bound (the ready signal)
// and ends on any message from link. Once interrupted() it stops serving (no message of a
// peer is handled any more) and waits for that message, however long the owner takes;
// a signal landing on its thread does not end that wait. A failing bind or a wrong
// socktype throws before the ready signal.
QEL_API void broker_actor(zmq::socket_t& link, std::string address, int socktype);
// The same with options other than the defaults.
// In secure mode (security, by default the process's) the broker is a CURVE server
// admitting the allow list's keys; a broker on a socket of the caller's gets the same from
// Security::serve before its bind.
QEL_API void broker_actor_with(zmq::socket_t& link, std::string address, int socktype,
                               const BrokerOptions& options,
                               const Security& security = Security::standard());

}  // namespace qel::domo
