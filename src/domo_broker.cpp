// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/domo/broker.hpp"

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/deadline.hpp"
#include "security/allow_list.hpp"
#include "core/peer_log.hpp"
#include "security/refusals.hpp"
#include "core/routed.hpp"
#include "core/sliced.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"
#include "domo/actor.hpp"
#include "domo/table.hpp"
#include "qel/domo/protocol.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::domo {

namespace {

using core::peer_bytes;

static_assert(BrokerOptions{}.max_queued_bytes == bounds::DOMO_MAX_QUEUED_BYTES,
              "the public default and the bound stated in docs/majordomo.md differ");
static_assert(BrokerOptions{}.max_held_reply_bytes == bounds::DOMO_MAX_HELD_REPLY_BYTES,
              "the public default and the bound stated in docs/majordomo.md differ");

constexpr int libzmq_default_hwm = 1000;

// Messages handled between two attempts to send what is held for clients, while
// requests keep coming.
constexpr unsigned flush_every = 64;
// How long a wait lasts while replies are held: a client's pipe gives no sign when it
// has room again, so the broker looks this often.
constexpr time_unit_t held_retry{1};

// The broker's clock as its table sees it: the time serve() read once for the message it
// is handling, so a message's records need no clock reads of their own; the steady clock
// itself outside serve().
class PassClock final : public core::Clock {
  public:
    explicit PassClock(const core::Clock& clock) : m_clock(clock) {}
    time_point_t now() const override { return pass_now ? *pass_now : m_clock.now(); }
    // Reads the clock once for what follows.
    time_point_t read() { return *(pass_now = m_clock.now()); }

    std::optional<time_point_t> pass_now;

  private:
    const core::Clock& m_clock;
};

}  // namespace

struct Broker::Impl : TableOwner {
    Impl(zmq::socket_t& sock, const BrokerOptions& options, const core::Clock& steady)
        : clock(steady), routed(sock), table(options, clock, *this)
    {
        // Secure mode: each message's key is asked about (revocation); plain mode finds none.
        routed.track_keys(true);
    }

    sent_e send(const remote_identity_t& rid, zmq::multipart_t& mmsg) override
    {
        core::send_e res;
        try {
            res = routed.send(mmsg, rid, zmq::send_flags::dontwait);
        } catch (const zmq::error_t& err) {
            // A SERVER refuses an address that cannot be a routing id.
            if (err.num() != EINVAL) throw;
            return sent_e::bad_address;
        }
        switch (res) {
        case core::send_e::sent: return sent_e::sent;
        case core::send_e::would_block: return sent_e::would_block;
        default: return sent_e::unroutable;
        }
    }

    void received(core::recv_e res, zmq::multipart_t& mmsg, const remote_identity_t& sender)
    {
        // Secure mode: a key taken out of the allow list loses its workers within a pass
        // of this loop, and nothing it sends is taken (docs/security.md).
        const std::uint64_t revocations = core::revocations();
        if (revocations != revocations_seen) {
            revocations_seen = revocations;
            for (std::size_t n = table.drop_revoked(); n > 0; --n) core::count_revoked(core::revoked_e::sessions);
        }
        if (res == core::recv_e::message && !key_check.admitted(routed.last_key())) {
            core::count_revoked(core::revoked_e::messages);
            if (table.drop_worker(sender) > 0) core::count_revoked(core::revoked_e::sessions);
            QEL_PEER_WARN("qel::domo::Broker dropped a message from {}: its key {} was taken out of the allow list",
                          peer_bytes{sender}, core::short_key(routed.last_key().key));
            return;
        }
        if (res == core::recv_e::message) {
            table.set_sender_key(routed.last_key());
            table.handle(mmsg, sender);
        } else if (res == core::recv_e::undecodable) {
            QEL_PEER_WARN("qel::domo::Broker invalid message from {}: {}", peer_bytes{sender},
                          decode_text(routed.reason()));
        }
    }

    PassClock clock;
    core::Routed routed;
    BrokerTable table;
    core::KeyCheck key_check;
    std::uint64_t revocations_seen = 0;
};

Broker::Broker(zmq::socket_t& sock, const BrokerOptions& options)
    : m_sock(sock), m_options(options)
{
    const int stype = sock_type(sock);
    if (stype != ZMQ_SERVER && stype != ZMQ_ROUTER) {
        throw std::runtime_error("qel::domo::Broker requires SERVER or ROUTER socket");
    }
    m_impl = std::make_unique<Impl>(sock, options, core::steady_clock());
    if (m_sock.get(zmq::sockopt::last_endpoint).empty()) {
        prepare_socket(m_sock);
    } else if (m_sock.get(zmq::sockopt::sndhwm) == libzmq_default_hwm) {
        // Setting it now would reach no peer accepted through that bind, and libzmq may
        // fault on resetting the mark of a connection that is closing.
        spdlog::warn("qel::domo::Broker socket was bound before its send high-water mark was "
                     "raised: each peer's pipe holds {} messages whatever their size, beyond "
                     "the bytes the broker holds itself (call Broker::prepare_socket before "
                     "bind)",
                     libzmq_default_hwm);
    }
    if (stype == ZMQ_ROUTER) {
        // Without it a ROUTER drops a message to an unknown identity silently, and a
        // worker that died while busy would never be noticed; with it a full pipe says
        // EAGAIN, so replies are held instead of lost.
        core::apply(m_sock, core::profile::domo_router);
        spdlog::debug("qel::domo::Broker with ROUTER starting");
    } else {
        spdlog::debug("qel::domo::Broker with SERVER starting");
    }
}

Broker::~Broker() = default;

void Broker::prepare_socket(zmq::socket_t& sock)
{
    // A pipe bounded in messages is not bounded in bytes: keep it short, and let the
    // broker hold what does not fit, counted in bytes. A mark the caller chose is left
    // alone.
    if (sock.get(zmq::sockopt::sndhwm) == libzmq_default_hwm) {
        core::apply(sock, core::profile::domo_reply_queue);
    }
    // A peer's message is bounded in bytes and parts (docs/majordomo.md), unless the
    // caller chose a size bound of its own.
    if (core::max_message_bytes(sock) == -1) core::apply(sock, core::profile::domo_broker_input);
}

void Broker::stop() { m_stop.store(true); }

void Broker::start()
{
    (void)serve(nullptr);
}

Broker::served_e Broker::serve(zmq::socket_t* link)
{
    BrokerTable& table = m_impl->table;
    zmq::multipart_t mmsg;
    remote_identity_t sender;
    // One clock read per message: it times the wait, the table's records, the link and
    // the heartbeat alike (the handling of one message takes far less than a millisecond).
    PassClock& clock = m_impl->clock;
    struct Forget {
        PassClock& clock;
        ~Forget() { clock.pass_now.reset(); }
    } forget{clock};
    time_point_t now = clock.read();
    time_point_t heartbeat_at = now + m_options.heartbeat_interval;
    time_point_t link_at{};
    unsigned since_flush = 0;
    // The receive time-out is set only when it changes (while busy it stays one slice),
    // and the caller's is put back when serving ends.
    core::SliceTimeout timeo(m_sock, core::timeo_e::recv);
    while (true) {
        if (m_stop.exchange(false)) return served_e::stopped;
        if (stop_requested()) return served_e::interrupted;
        // One message, waited for at most until the next heartbeat pass and never longer
        // than a slice, so stop(), interruption and the link are seen in time; shorter
        // while replies are held, whose clients' pipes may have room again. The wait is
        // inside the receive: a message already queued costs no system call at all.
        time_unit_t until = heartbeat_at > now ? std::chrono::ceil<time_unit_t>(heartbeat_at - now)
                                               : time_unit_t{0};
        until = std::min(until, table.holding() ? held_retry : core::WAIT_SLICE);
        const bool wait = until.count() > 0;
        if (wait) timeo.set(until);
        core::recv_e res = core::recv_e::would_block;
        // A signal on this thread counts as nothing received; the flag is looked at below.
        (void)core::call_once([&] {
            res = m_impl->routed.recv(mmsg, sender, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait);
            return true;
        });
        if (res == core::recv_e::would_block && stop_requested()) return served_e::interrupted;
        now = clock.read();
        m_impl->received(res, mmsg, sender);
        if (res == core::recv_e::would_block && link != nullptr) {
            spdlog::debug("broker actor timeout");
        }
        if (table.holding() && (res == core::recv_e::would_block || ++since_flush >= flush_every)) {
            since_flush = 0;
            table.flush_held();
        }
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
            table.heartbeat_pass();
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
        core::recv_e res = core::recv_e::would_block;
        // A signal on this thread counts as nothing there; the caller looks at the flag.
        (void)core::call_once([&] {
            res = m_impl->routed.recv(mmsg, sender, zmq::recv_flags::dontwait);
            return true;
        });
        if (res == core::recv_e::would_block) break;
        ++handled;
        m_impl->received(res, mmsg, sender);
    }
    if (m_impl->table.holding()) m_impl->table.flush_held();
    return handled;
}

time_point_t Broker::now() { return core::steady_clock().now(); }

void Broker::proc_heartbeat(time_point_t heartbeat_at)
{
    if (now() < heartbeat_at) return;
    m_impl->table.heartbeat_pass();
}

const BrokerStats& Broker::stats() const { return m_impl->table.stats(); }

std::size_t Broker::queued_bytes() const { return m_impl->table.queued_bytes(); }

std::size_t Broker::held_bytes() const { return m_impl->table.held_bytes(); }

int BrokerOptions::context_io_threads() const
{
    if (io_threads < 1)
        throw std::invalid_argument("qel::domo broker: io_threads must be at least 1, not " +
                                    std::to_string(io_threads));
    return io_threads;
}

void broker_actor(zmq::socket_t& link, std::string address, int socktype)
{
    broker_actor_with(link, std::move(address), socktype, BrokerOptions{});
}

void broker_actor_with(zmq::socket_t& link, std::string address, int socktype,
                       const BrokerOptions& options, const Security& security)
{
    // Declared in reverse order of release: broker, socket, context.
    zmq::context_t ctx(options.context_io_threads());
    // Secure mode: the ZAP handler's socket lives in ctx until the broker's is closed.
    core::Admission admission = core::admit(ctx, security.curve_state());
    zmq::socket_t sock(ctx, socktype);
    core::apply(sock, core::profile::domo_broker, security.curve_state());
    core::before_bind(sock, core::profile::domo_broker, security.curve_state());
    // Plain peers refused by the CURVE server are logged; after sock in, before it out.
    const core::RefusalWatch refusals(ctx, sock, security.curve_state(), "broker");
    sock.bind(address);
    Broker broker(sock, options);

    link.send(zmq::message_t{}, zmq::send_flags::none);

    if (broker.serve(&link) == Broker::served_e::link) return;
    spdlog::debug("broker actor wait for end signal");
    actor::wait_end_signal(link);
}

}  // namespace qel::domo
