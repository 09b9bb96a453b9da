// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/domo/worker.hpp"

#include "core/clock.hpp"
#include "core/deadline.hpp"
#include "core/peer_log.hpp"
#include "core/routed.hpp"
#include "core/sliced.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"
#include "domo/actor.hpp"
#include "domo/codec.hpp"
#include "qel/domo/protocol.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace qel::domo {

using core::peer_bytes;
using codec::worker_msg_e;

// Everything here lasts as long as the worker, because each reconnect sends through routed and
// applies security and server_key again.
struct Worker::Impl {
    explicit Impl(zmq::socket_t& sock) : routed(sock) {}
    core::Routed routed;
    remote_identity_t none;  // client sockets have no peer to name
    Security security;
    std::string server_key;
};

Worker::Worker(zmq::socket_t& sock, std::string broker_address, std::string service)
    : Worker(sock, std::move(broker_address), std::move(service), std::string{})
{
}

// Registers with the broker before it returns, so a constructed worker may be sent requests at
// once. A wrong socket kind throws before anything is connected. m_heartbeat_at starts at zero
// here and gets its real value in connect_to_broker().
Worker::Worker(zmq::socket_t& sock, std::string broker_address, std::string service,
               std::string server_key, const Security& security)
    : m_sock(sock),
      m_address(std::move(broker_address)),
      m_service(std::move(service)),
      m_liveness(HEARTBEAT_LIVENESS),
      m_heartbeat(HEARTBEAT_INTERVAL),
      m_reconnect(HEARTBEAT_INTERVAL),
      m_heartbeat_at{}
{
    spdlog::debug("qel::domo::Worker constructing on {}", m_address);
    const int kind = sock_type(sock);
    if (kind != ZMQ_CLIENT && kind != ZMQ_DEALER) {
        throw std::runtime_error("worker must be given DEALER or CLIENT socket");
    }
    m_impl = std::make_unique<Impl>(sock);
    // The caller's security is kept when it is secure or when no server key was given. A server
    // key without secure settings gets Security::transient() instead.
    m_impl->security = security.secure() || server_key.empty() ? security : Security::transient();
    m_impl->server_key = std::move(server_key);
    // Comes last because it reads m_impl, the address, the service name and the heartbeat
    // interval.
    connect_to_broker(false);
}

// The socket belongs to the caller and must outlive the worker, since the connection is undone
// through it here. An exception leaving a destructor would end the process, so a failure is only
// logged.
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

void Worker::set_heartbeat(time_unit_t interval)
{
    // Moves the pending due time by the difference, so the new interval counts from the same start
    // as the old one. With a heartbeat due at 5000 ms, going from 2000 to 500 ms makes it due at
    // 3500 ms.
    m_heartbeat_at += interval - m_heartbeat;
    m_heartbeat = interval;
}

// Used by recv() before it reconnects to a silent broker; a disconnect command from the broker is
// answered without this pause.
void Worker::set_reconnect(time_unit_t pause) { m_reconnect = pause; }

// Only the ready command passes a service name. Unlike send(), there is no wait or retry: a
// command that does not go out is logged and dropped, and the caller is not told.
void Worker::send_command(const char* command, const std::string* service)
{
    zmq::multipart_t mmsg;
    mmsg.addstr(mdp::worker::ident);
    mmsg.addstr(command);
    if (service != nullptr) mmsg.addstr(*service);
    if (m_impl->routed.send(mmsg, m_impl->none) != core::send_e::sent) {
        spdlog::debug("qel::domo::Worker broker not reading, command not sent");
    }
}

void Worker::connect_to_broker(bool reconnect)
{
    if (reconnect) {
        spdlog::debug("qel::domo::Worker disconnect from {}", m_address);
        m_sock.disconnect(m_address);
    }
    const core::Curve* curve = m_impl->security.curve_state();
    // Options go on before the connect, since libzmq applies many of them only to connections made
    // afterwards.
    core::apply(m_sock, core::profile::domo_end, curve);
    core::before_connect(m_sock, core::profile::domo_end, curve, m_impl->server_key,
                         "the broker at " + m_address);
    m_sock.connect(m_address);
    spdlog::debug("qel::domo::Worker connect to {}", m_address);
    // Registration belongs to the connection, so each new one has to announce the service again.
    // The liveness count and the heartbeat time then start afresh, and silence on the old
    // connection does not count against the new one.
    send_command(mdp::worker::ready, &m_service);
    m_liveness = HEARTBEAT_LIVENESS;
    m_heartbeat_at = core::steady_clock().now() + m_heartbeat;
}

// Handles at most one message. request is filled only when a request came; after a timeout, an
// interruption, a heartbeat or a bad message it is left as it was, so the caller has to test it
// and call again, as work() does.
void Worker::recv(zmq::multipart_t& request)
{
    zmq::multipart_t mmsg;
    remote_identity_t unused;
    // What is queued already needs no wait: the echo actor calls here only once its own
    // poll has seen input, and a second poll would only add system calls per request.
    core::recv_e res = m_impl->routed.recv(mmsg, unused, zmq::recv_flags::dontwait);
    if (res == core::recv_e::would_block) {
        switch (core::wait_socket(m_sock, ZMQ_POLLIN, core::Deadline::in(m_heartbeat))) {
        case core::wait_e::interrupted:
            // Leaves before the liveness count below, so an interruption is not taken for a silent
            // broker.
            return;
        case core::wait_e::ready:
            res = m_impl->routed.recv(mmsg, unused, zmq::recv_flags::dontwait);
            break;
        case core::wait_e::timed_out:
            break;
        }
    }
    if (res == core::recv_e::would_block) {
        // One silent wait lasts up to one heartbeat interval. With a liveness of 3 the count goes
        // 2, 1, 0, and the third silent wait in a row reconnects; anything received in between
        // restores the full count.
        if (--m_liveness <= 0) {
            spdlog::debug("qel::domo::Worker disconnect from broker - retrying...");
            // Cut short by interruption; registering again costs nothing to wait for.
            (void)core::sleep_until(core::Deadline::in(m_reconnect));
            connect_to_broker(true);
        }
    }
    else {
        // Whatever came, it came over the broker connection: the broker is alive.
        m_liveness = HEARTBEAT_LIVENESS;
        if (res == core::recv_e::undecodable) {
            QEL_PEER_WARN("qel::domo::Worker dropping undecodable message: {}",
                          decode_text(m_impl->routed.reason()));
        } else {
            // A request returns at once, without the heartbeat step.
            if (handle(mmsg, request)) return;
        }
    }
    if (core::steady_clock().now() >= m_heartbeat_at) {
        send_command(mdp::worker::heartbeat);
        // Advances by one interval rather than from the current time, so missed heartbeats are
        // made up one per pass. Due at 1000 ms with an interval of 500 ms, a pass at 1700 ms sends
        // one and leaves the next due at 1500 ms, already past.
        m_heartbeat_at += m_heartbeat;
    }
}

// The echo actor's counterpart of recv(), with a wait of one slice at most. True means that
// something arrived, not that it was a request: a heartbeat or an unreadable message also gives
// true and leaves request untouched.
bool Worker::serve_step(zmq::multipart_t& request)
{
    zmq::multipart_t mmsg;
    remote_identity_t unused;
    core::recv_e res = core::recv_e::would_block;
    const auto outcome = core::recv_sliced(m_impl->routed, mmsg, unused,
                                           core::Deadline::in(core::WAIT_SLICE), res);
    if (outcome != core::wait_e::ready) return false;
    m_liveness = HEARTBEAT_LIVENESS;
    if (res == core::recv_e::undecodable) {
        QEL_PEER_WARN("qel::domo::Worker dropping undecodable message: {}", decode_text(m_impl->routed.reason()));
    } else if (handle(mmsg, request)) {
        return true;
    }
    if (core::steady_clock().now() >= m_heartbeat_at) {
        send_command(mdp::worker::heartbeat);
        m_heartbeat_at += m_heartbeat;
    }
    return true;
}

// Returns true only for a request, whose body frames are moved into request. For the frames
// "MDPW01", 0x02, address, empty, body, the address goes to m_reply_to and request holds just the
// body. The pops rely on the verdict having confirmed these frames.
bool Worker::handle(zmq::multipart_t& mmsg, zmq::multipart_t& request)
{
    const codec::WorkerVerdict verdict = codec::check_worker_input(mmsg);
    switch (verdict.kind) {
    case worker_msg_e::request:
        mmsg.pop();  // "MDPW01"
        mmsg.pop();  // command
        // Only one address is kept, so a request has to be answered before the next is received;
        // otherwise the reply would go to the later client.
        m_reply_to = mmsg.popstr();
        mmsg.pop();  // the empty delimiter
        request = std::move(mmsg);
        return true;
    case worker_msg_e::heartbeat:
        // Nothing to do: the caller restored the liveness count when the message arrived.
        return false;
    case worker_msg_e::disconnect:
        connect_to_broker(true);
        return false;
    case worker_msg_e::unknown_command: {
        const std::string command = mmsg[1].to_string();
        QEL_PEER_WARN("qel::domo::Worker invalid command: {}", peer_bytes{command});
        return false;
    }
    case worker_msg_e::malformed:
        QEL_PEER_WARN("qel::domo::Worker dropping malformed message: {}", verdict.why);
        return false;
    }
    return false;
}

// Answers the client of the last request received. The envelope is pushed onto reply itself, last
// frame first, giving "MDPW01", the reply command, the address, an empty frame and then the body.
// An empty reply sends nothing.
void Worker::send(zmq::multipart_t& reply)
{
    if (reply.empty()) {
        return;
    }
    reply.pushmem(nullptr, 0);
    reply.pushstr(m_reply_to);
    reply.pushstr(mdp::worker::reply);
    reply.pushstr(mdp::worker::ident);
    // One deadline covers all the retries, not each wait: with an interval of 1 s and a liveness
    // of 3, the send is given up after 3 s.
    const core::Deadline deadline = core::Deadline::in(m_heartbeat * HEARTBEAT_LIVENESS);
    while (m_impl->routed.send(reply, m_impl->none) != core::send_e::sent) {
        const core::wait_e outcome = core::wait_socket(m_sock, ZMQ_POLLOUT, deadline);
        if (outcome != core::wait_e::ready) {
            core::throw_wait(outcome, "the broker to take a reply");
        }
    }
}

// Sends the reply to the previous request, then blocks until the next one. The first call passes
// an empty reply, as there is nothing to answer yet. An empty result means that a stop was
// requested.
zmq::multipart_t Worker::work(zmq::multipart_t& reply)
{
    try {
        send(reply);
    } catch (const std::runtime_error&) {
        // A send that fails during a stop is ignored, so the loop is skipped and the caller gets
        // the usual empty result. Other failures go on to the caller.
        if (!stop_requested()) throw;
    }
    while (!stop_requested()) {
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
    echo_worker_with(link, std::move(address), socktype, std::string{});
}

void echo_worker_with(zmq::socket_t& link, std::string address, int socktype,
                      std::string server_key, const Security& security)
{
    // Declared in reverse order of release: worker, socket, context.
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    // The worker's destructor still disconnects through sock, and closing the context waits for
    // its sockets, hence the order above.
    Worker worker(sock, address, "echo", std::move(server_key), security);
    spdlog::debug("worker echo created on {}", address);

    // Tells the owner that the worker is set up; it is sent after the constructor has connected
    // and registered.
    link.send(zmq::message_t{}, zmq::send_flags::none);
    spdlog::debug("worker echo starting");

    time_point_t link_at{};
    zmq::pollitem_t link_item{link.handle(), 0, ZMQ_POLLIN, 0};
    while (!interrupted()) {
        zmq::multipart_t request;
        // Receives block for a slice at most, so interruption and the owner's pipe, looked
        // at once a slice while requests keep coming, are seen in time.
        const bool arrived = worker.serve_step(request);
        const auto now = core::steady_clock().now();
        // A quiet pass looks at the pipe each time, a busy one once per slice. The zero deadline
        // makes this a check without waiting, so requests are not held up.
        if (!arrived || now >= link_at) {
            spdlog::debug("worker check link");
            link_at = now + core::WAIT_SLICE;
            if (core::wait_any(&link_item, 1, core::Deadline::in(time_unit_t{0})) ==
                core::wait_e::ready) {
                spdlog::debug("worker link hit");
                return;
            }
        }
        if (!arrived) continue;
        spdlog::debug("worker echo work");
        if (request.empty()) {
            // Every broker heartbeat comes this way, so the line is rate-limited.
            QEL_PEER_WARN("worker echo got null request");
            continue;
        }
        try {
            // The body goes back unchanged; send() adds the envelope with the address saved by
            // serve_step().
            worker.send(request);
        } catch (const std::runtime_error& err) {
            // The broker stopped reading for three heartbeat periods: this reply is given
            // up, the worker goes on (and registers again once the broker is silent).
            QEL_PEER_WARN("worker echo reply dropped: {}", err.what());
        }
    }
    spdlog::debug("worker echo wait for term");
    actor::wait_end_signal(link);
    spdlog::debug("worker echo wait for exit");
}

}  // namespace qel::domo
