// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The flow engine (server and client variants) and the application's Flow handle.
#include "qel/flow.hpp"

#include "flow/fsm.hpp"
#include "qel/port.hpp"

#include "core/deadline.hpp"
#include "core/bounds.hpp"
#include "core/peer_log.hpp"
#include "core/sliced.hpp"
#include "core/wait.hpp"
#include "flow/counters.hpp"
#include "port/counters.hpp"

#include <algorithm>
#include <limits>

namespace qel {

using flow::direction_e;
using flow::end_of_transmission;
using flow::Label;
using flow::local_error;
using flow::msgtype_e;
using flow::remote_error;
using state_e = FlowSM::state_e;

namespace {

std::string quoted_label(const Message& msg)
{
    auto label = msg.label();
    if (label.size() > bounds::FLOW_QUOTED_LABEL) {
        const auto n = label.size();
        label.resize(bounds::FLOW_QUOTED_LABEL);
        label += "...(" + std::to_string(n) + " bytes)";
    }
    return label;
}

const char* msgtype_text(msgtype_e t)
{
    switch (t) {
    case msgtype_e::bot: return "BOT";
    case msgtype_e::dat: return "DAT";
    case msgtype_e::pay: return "PAY";
    case msgtype_e::eot: return "EOT";
    case msgtype_e::unknown: break;
    }
    return "message";
}

// How long a taker that owes a PAY reads before it tries the PAY again. libzmq gives no
// signal when a pipe that refused a write takes writes again, so the retry is timed.
constexpr time_unit_t owed_pay_retry{10};

}  // namespace

FlowImp::FlowImp(portptr_t p, direction_e dir, int credit, timeout_t tout)
    : FlowFSM(dir, credit), port(std::move(p)), timeout(tout), sm(std::make_unique<FlowSM>(*this)),
      m_counters(port->counters() ? std::make_unique<metrics::FlowCounters>(port->counters()->labels()) : nullptr)
{
}

void FlowImp::count(msgtype_e type)
{
    if (!m_counters) return;
    switch (type) {
    case msgtype_e::dat:
        m_counters->dats.add();
        if (giver()) m_counters->giver_sent_dat();
        break;
    case msgtype_e::pay:
        m_counters->pays.add();
        if (giver()) m_counters->giver_took_pay();
        break;
    case msgtype_e::eot: m_counters->ended(metrics::end_e::eot); break;
    default: break;
    }
    m_counters->credit_in_flight.set(m_total_credit - m_credit);
}

FlowImp::~FlowImp() = default;

std::string FlowImp::name() const
{
    return port->name();
}

std::string FlowImp::state_name() const
{
    return sm->state_name();
}

std::string FlowImp::str(const std::string& form) const
{
    return "[flow " + name() + "] [" + sm->state_name() + "] " + form;
}

std::string FlowImp::str(const std::string& form, const std::string& arg) const
{
    // Substituted by hand: arg is peer-supplied text and may hold braces.
    std::string text = form;
    const auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, arg);
    return str(text);
}

bool FlowImp::from_stranger(const Message& msg) const
{
    // Before the BOT named the peer, anyone may open the flow.
    if (m_recv_seqno < 0) return false;
    const auto id = msg.remote_id();
    if (id == m_remid) return false;
    QEL_PEER_WARN("[flow {}] refused a message from {}, not the flow's peer {}", name(),
                  core::peer_bytes{id}, core::peer_bytes{m_remid});
    return true;
}

void FlowImp::accept_received(Message& msg)
{
    const auto info = read_label(msg);
    const HeldLabel held(*this, msg, info);
    if (!sm->process_event(RecvMsg{msg}))
        throw remote_error(str("recv flow bad message {}", quoted_label(msg)));
    count(info.msgtype);
}

bool FlowImp::recv_from_peer(Message& msg, const timeout_t& wait)
{
    return recv_from_peer(msg, core::Deadline::from(wait));
}

bool FlowImp::recv_from_peer(Message& msg, const core::Deadline& deadline)
{
    while (true) {
        switch (port->recv_until(msg, deadline)) {
        case core::wait_e::ready:
            if (!from_stranger(msg)) return true;
            continue;
        case core::wait_e::timed_out:
            return false;
        case core::wait_e::interrupted:
            core::throw_wait(core::wait_e::interrupted, "a message on port " + name());
        }
    }
}

std::string FlowImp::send_target() const
{
    return is_serverish(port->socket()) ? fmt::format("peer {}", core::peer_bytes{m_remid})
                                        : port->targets();
}

void FlowImp::transmit(Message& msg)
{
    core::send_e sent = core::send_e::would_block;
    switch (port->send_until(msg, core::Deadline::from(timeout), sent)) {
    case core::wait_e::ready:
        if (sent == core::send_e::sent) return;
        throw std::runtime_error(port->peer_gone(msg.remote_id()));
    case core::wait_e::timed_out:
        throw flow::timeout_error(str("timed out sending {}: no peer took it (" + send_target() + ")",
                                msgtype_text(read_label(msg).msgtype)));
    case core::wait_e::interrupted:
        break;
    }
    core::throw_wait(core::wait_e::interrupted, port->send_awaited(msg.remote_id()));
}

bool FlowImp::send_pay_now(Message& pay)
{
    core::send_e sent = core::send_e::would_block;
    if (port->send_until(pay, core::Deadline::in(time_unit_t{0}), sent) != core::wait_e::ready)
        return false;
    // A peer that is unknown or gone can be paid no more, but what it sent before it
    // left is still queued here.
    if (sent == core::send_e::unroutable) m_peer_gone = port->peer_gone(pay.remote_id());
    else count(msgtype_e::pay);
    return true;
}

bool FlowImp::retry_owed_pay()
{
    if (!m_pay_owed) return true;
    if (!send_pay_now(m_owed_pay)) return false;
    m_pay_owed = false;
    m_owed_credit = 0;
    return true;
}

bool FlowImp::recv_left(Message& dat)
{
    if (!recv_from_peer(dat, core::Deadline::in(time_unit_t{0}))) throw std::runtime_error(m_peer_gone);
    accept_received(dat);
    return true;
}

bool FlowImp::recv_owing(Message& dat)
{
    const auto deadline = core::Deadline::from(timeout);
    while (m_pay_owed) {
        const time_unit_t slice = std::min(deadline.remaining(), owed_pay_retry);
        if (recv_from_peer(dat, core::Deadline::in(slice))) {
            accept_received(dat);
            return true;
        }
        if (retry_owed_pay()) break;
        // Nothing came from the giver for the whole time-out: it fell silent, and that is
        // why its pipe refuses the PAY (one closing after the giver left does, until the
        // I/O thread has ended it), not the other way round. The PAY stays owed.
        if (deadline.expired()) return false;
    }
    if (!m_peer_gone.empty()) return recv_left(dat);
    if (!recv_from_peer(dat, deadline)) return false;
    accept_received(dat);
    return true;
}

bool FlowImp::send(Message& msg)
{
    const auto type = read_label(msg).msgtype;
    if (type == msgtype_e::unknown)
        throw local_error(str("send flow message type unknown"));
    if (!sm->process_event(SendMsg{msg})) throw local_error(str("send invalid: {}", quoted_label(msg)));
    transmit(msg);
    count(type);
    return true;
}

bool FlowImp::recv(Message& msg)
{
    if (!recv_from_peer(msg, timeout)) return false;
    accept_received(msg);
    return true;
}

bool FlowImp::bot(Message& botmsg)
{
    if (m_send_seqno != -1) throw local_error(str("bot send attempt with already open flow"));
    if (m_recv_seqno != -1) throw local_error(str("bot recv attempt with already open flow"));
    if (!sm->is(state_e::IDLE)) throw local_error(str("bot handshake outside of flow IDLE state"));
    if (!bot_handshake(botmsg)) return false;
    if (m_send_seqno != 0) throw remote_error(str("bot handshake send failed"));
    if (m_recv_seqno != 0) throw remote_error(str("bot handshake recv failed"));
    if (!sm->is(state_e::READY)) throw remote_error(str("bot handshake failed to reach READY state"));
    if (!sm->process_event(BeginFlow{}))
        throw local_error(str("bot handshake failed to reach FLOW state"));
    return true;
}

bool FlowImp::put(Message& dat)
{
    // A look that finds nothing costs system calls (libzmq's fork check and a poll); one
    // that finds a PAY costs none. So the giver looks at every put while PAYs keep coming,
    // and after a look that found none spends half its credit before it looks again:
    // credit comes in as soon as it is needed, and never later than a wait at zero.
    if (m_credit < m_total_credit && m_credit <= m_look_at)
        m_look_at = take_pending() ? std::numeric_limits<int>::max() : m_credit / 2;
    // Negative credit (a peer that settled none) cannot send either: wait like at zero.
    if (m_credit <= 0) {
        const metrics::Timed stalled(m_counters ? &m_counters->stalls : nullptr,
                                     m_counters ? &m_counters->stall_time : nullptr);
        Message scratch;
        if (!recv_from_peer(scratch, timeout)) return false;
        // A PAY adds credit; anything else the machine refuses is a breach.
        accept_received(scratch);
        if (sm->is(state_e::FINACK)) throw end_of_transmission(str("flow get received EOT"));
        // More PAYs may be queued behind it.
        m_look_at = std::numeric_limits<int>::max();
    }
    // A label that already says DAT in the form a commit writes needs no rewrite. Labels
    // that change with every message (a step number, say) are written once here and then
    // read from memory by send and the machine.
    const auto lab = read_label(dat);
    const label_info info{msgtype_e::dat, lab.direction, lab.credit};
    if (lab.msgtype != msgtype_e::dat || !label_is_canonical(dat)) {
        Label(dat).msgtype(msgtype_e::dat);
        remember_label(dat, info);
    }
    const HeldLabel held(*this, dat, info);
    return send(dat);
}

bool FlowImp::get(Message& dat)
{
    send_pay();
    if (!m_peer_gone.empty()) {
        recv_left(dat);
    }
    else if (m_pay_owed) {
        if (!recv_owing(dat)) return false;
    }
    else if (!recv(dat))
        return false;
    if (sm->is(state_e::FINACK)) throw end_of_transmission(str("flow get received EOT"));
    return true;
}

void FlowImp::recv_pay()
{
    if (m_credit == m_total_credit) return;
    (void)take_pending();
}

bool FlowImp::take_pending()
{
    // One receive that does not wait: it takes a queued message straight away, and asks
    // the socket's mailbox only when none is queued. A signal that interrupts it counts
    // as nothing there; the next wait sees it.
    Message scratch;
    if (!core::call_once([&] { return port->take(scratch); })) return false;
    if (from_stranger(scratch)) return true;
    accept_received(scratch);
    if (sm->is(state_e::FINACK)) throw end_of_transmission(str("flow pay received EOT"));
    return true;
}

void FlowImp::set_pay_batch(int credit)
{
    if (credit < 1) throw local_error(str("pay batch must be at least 1, not {}", std::to_string(credit)));
    m_pay_batch = credit;
}

void FlowImp::send_pay()
{
    // Credit returned since waits behind the PAY still owed.
    if (!retry_owed_pay()) return;
    if (m_credit <= 0) return;
    // Hold small returns back; a batch above the total waits for the whole credit, which is
    // always paid: a giver without credit and without DAT in flight cannot return any more.
    if (m_credit < std::min(m_pay_batch, m_total_credit)) return;
    Message pay;
    const int paid = m_credit;  // what flush_pay puts in the PAY
    // What a Label setting the type on an empty label writes.
    pay.set_label(R"({"flow":"PAY"})");
    // Refused (not the taker's machine, or nothing to pay): nothing goes out.
    if (!sm->process_event(FlushPay{pay})) return;
    // A PAY never waits for room. A SERVER refuses writes to a peer that left until its
    // unread messages are read, so a taker waiting here would read nothing and learn
    // nothing; it keeps the PAY owed and goes back to receiving instead (get retries it).
    if (send_pay_now(pay)) return;
    m_owed_pay = std::move(pay);
    m_pay_owed = true;
    m_owed_credit = paid;
}

int FlowImp::pay()
{
    if (giver())
        recv_pay();
    else
        send_pay();
    return m_credit + m_owed_credit;
}

bool FlowImp::eotack(Message& msg)
{
    Label(msg).msgtype(msgtype_e::eot);
    // The close makes credit moot: a PAY still owed gets one more try, then is given up.
    if (m_pay_owed && !retry_owed_pay()) {
        m_pay_owed = false;
        m_owed_credit = 0;
    }
    return send(msg);
}

bool FlowImp::eot(Message& msg)
{
    if (!eotack(msg)) return false;
    if (!sm->is(state_e::ACKFIN))
        throw remote_error(str("eot handshake failed to reach ACKFIN state"));
    // DAT and PAY still in flight are taken without effect.
    while (sm->is(state_e::ACKFIN))
        if (!recv(msg)) return false;
    if (!sm->is(state_e::FIN)) throw remote_error(str("eot handshake failed to reach FIN state"));
    return true;
}

// ---- server and client ----

int FlowImpServer::accept_credit(int offer_credit)
{
    if (offer_credit > 0 && offer_credit < m_total_credit) m_total_credit = offer_credit;
    return m_total_credit;
}

bool FlowImpServer::bot_handshake(Message& botmsg)
{
    if (!recv(botmsg)) return false;
    if (!sm->is(state_e::BOTRECV))
        throw local_error(str("bot server handshake failed to enter BOTRECV"));
    {
        Label lab(botmsg);
        lab.direction(lab.direction() == direction_e::inject ? direction_e::extract
                                                              : direction_e::inject);
        lab.credit(m_total_credit);
        lab.commit();
    }
    return send(botmsg);
}

int FlowImpClient::accept_credit(int offer_credit)
{
    m_total_credit = offer_credit;
    return offer_credit;
}

bool FlowImpClient::bot_handshake(Message& botmsg)
{
    {
        Label lab(botmsg);
        lab.msgtype(msgtype_e::bot);
        lab.direction(m_dir);
        lab.credit(m_total_credit);
        lab.commit();
    }
    if (!send(botmsg)) return false;
    if (!sm->is(state_e::BOTSEND))
        throw local_error(str("bot client handshake failed to enter BOTSEND"));
    return recv(botmsg);
}

// ---- facade ----

std::unique_ptr<FlowImp> make_imp(portptr_t p, direction_e dir, int credit, timeout_t timeout)
{
    if (p) {
        auto& sock = p->socket();
        if (is_serverish(sock))
            return std::make_unique<FlowImpServer>(std::move(p), dir, credit, timeout);
        if (is_clientish(sock))
            return std::make_unique<FlowImpClient>(std::move(p), dir, credit, timeout);
    }
    throw local_error("flow given port with unsupported socket type");
}

namespace {

// Runs one step of the flow and counts how the flow ended, if it did: a time-out (false,
// or timeout_error), a breach, the peer's EOT, or an interruption.
template <typename F>
bool watched(FlowImp& imp, F&& step)
{
    metrics::FlowCounters* c = imp.counters();
    if (!c) return step();
    try {
        const bool done = step();
        if (!done) c->ended(metrics::end_e::timeout);
        return done;
    }
    catch (const flow::timeout_error&) {
        c->ended(metrics::end_e::timeout);
        throw;
    }
    catch (const remote_error&) {
        c->ended(metrics::end_e::breach);
        throw;
    }
    catch (const end_of_transmission&) {
        c->ended(metrics::end_e::eot);
        throw;
    }
    catch (const std::runtime_error&) {
        if (stop_requested()) c->ended(metrics::end_e::interrupted);
        throw;
    }
}

// The control message of the argument-free forms; the engine writes the flow keys.
Message control_message()
{
    return Message("FLOW", level::MessageLevel::undefined);
}
}  // namespace

Flow::Flow(portptr_t p, direction_e dir, int credit, timeout_t timeout)
    : imp(make_imp(std::move(p), dir, credit, timeout))
{
}

Flow::~Flow() = default;
Flow::Flow(Flow&&) noexcept = default;
Flow& Flow::operator=(Flow&&) noexcept = default;

FlowImp& Flow::engine() const
{
    // A moved-from Flow must fail loudly rather than dereference nothing.
    if (!imp) throw local_error("flow has no engine (moved from)");
    return *imp;
}

void Flow::set_timeout(timeout_t timeout)
{
    engine().timeout = timeout;
}
void Flow::set_pay_batch(int credit)
{
    engine().set_pay_batch(credit);
}
int Flow::pay_batch() const
{
    return engine().pay_batch();
}
int Flow::credit() const
{
    return engine().credit();
}
int Flow::total_credit() const
{
    return engine().total_credit();
}
bool Flow::bot()
{
    auto msg = control_message();
    return bot(msg);
}
bool Flow::bot(Message& msg)
{
    FlowImp& imp = engine();
    return watched(imp, [&] { return imp.bot(msg); });
}
bool Flow::eotack()
{
    auto msg = control_message();
    return eotack(msg);
}
bool Flow::eotack(Message& msg)
{
    FlowImp& imp = engine();
    return watched(imp, [&] { return imp.eotack(msg); });
}
bool Flow::eot()
{
    auto msg = control_message();
    return eot(msg);
}
bool Flow::eot(Message& msg)
{
    FlowImp& imp = engine();
    return watched(imp, [&] { return imp.eot(msg); });
}
bool Flow::put(Message& dat)
{
    FlowImp& imp = engine();
    return watched(imp, [&] { return imp.put(dat); });
}
bool Flow::get(Message& dat)
{
    FlowImp& imp = engine();
    return watched(imp, [&] { return imp.get(dat); });
}
int Flow::pay()
{
    return engine().pay();
}
bool Flow::recv(Message& msg)
{
    FlowImp& imp = engine();
    return watched(imp, [&] { return imp.recv(msg); });
}
bool Flow::send(Message& msg)
{
    FlowImp& imp = engine();
    return watched(imp, [&] { return imp.send(msg); });
}

}  // namespace qel
