// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The flow protocol's rules: the context's guards and actions, and the three transition
// tables on Boost.MSM's functor front end. The only translation unit that includes MSM.
#include "flow/fsm.hpp"
#include "flow/label_cache.hpp"

#include <boost/mpl/vector.hpp>
#include <boost/msm/back/state_machine.hpp>
#include <boost/msm/back/tools.hpp>
#include <boost/msm/front/functor_row.hpp>
#include <boost/msm/front/state_machine_def.hpp>

#include <array>

namespace qel {

using flow::direction_e;
using flow::Label;
using flow::msgtype_e;

// ---- context ----

FlowFSM::FlowFSM(direction_e d, int credit)
    : m_dir(d), m_total_credit(credit), m_labels(std::make_unique<FlowLabelCache>())
{
}

// Defined where FlowLabelCache is a complete type, which the unique_ptr needs in order to delete
// it.
FlowFSM::~FlowFSM() = default;

FlowFSM::label_info FlowFSM::read_label(const Message& msg) const
{
    // The match is by address, not by text, so m_held_info has to be kept in step with that
    // message's label.
    if (&msg == m_held_msg) return m_held_info;
    return m_labels->info(msg);
}

bool FlowFSM::label_is_canonical(const Message& msg) const
{
    return m_labels->canonical(msg);
}

// Can be const although the cache changes: the constness of the unique_ptr does not reach the
// object it points to.
void FlowFSM::remember_label(const Message& msg, const label_info& info) const
{
    m_labels->remember(msg, info);
}

// A received seqno of -1 means nothing has arrived yet, so a second BOT is refused. The peer must
// name the opposite direction: two ends that both inject, or both extract, cannot form a flow.
bool FlowFSM::check_recv_bot(Message& msg) const
{
    if (m_recv_seqno != -1) return false;
    const auto lab = read_label(msg);
    return lab.msgtype == msgtype_e::bot && lab.direction != direction_e::unknown &&
           lab.direction != m_dir;
}

// Our own BOT must be the first message sent and must state this end's own direction.
bool FlowFSM::check_send_bot(Message& msg) const
{
    if (m_send_seqno != -1) return false;
    const auto lab = read_label(msg);
    return lab.msgtype == msgtype_e::bot && lab.direction == m_dir;
}

// A missing or unreadable credit reads as -1 and is refused; 0 passes. With a total of 10 and 7 in
// hand, a PAY of 3 is accepted and one of 4 is not.
bool FlowFSM::check_pay(Message& msg) const
{
    const auto lab = read_label(msg);
    if (lab.msgtype != msgtype_e::pay) return false;
    // Widened: a hostile credit near INT_MAX must not overflow the sum.
    return lab.credit >= 0 && std::int64_t{m_credit} + lab.credit <= m_total_credit;
}

// Looks at the type alone; whether credit allows the DAT is decided by the credit guards paired
// with this one in the tables.
bool FlowFSM::check_dat(Message& msg) const
{
    return read_label(msg).msgtype == msgtype_e::dat;
}

bool FlowFSM::check_eot(Message& msg) const
{
    return read_label(msg).msgtype == msgtype_e::eot;
}

namespace {
// Message sequence numbers are set through an int; past its range the number on the wire
// starts again from 0 while our own counter keeps going (the peer counts, never compares).
void stamp_seqno(Message& msg, std::int64_t seqno)
{
    // The mask keeps the low 31 bits, so 2147483647 goes out as it is and 2147483648 goes out as
    // 0.
    msg.set_seqno(static_cast<int>(seqno & 0x7fffffff));
}
}  // namespace

// Counts first and stamps second: check_send_bot requires -1, so the BOT itself carries 0. The
// message is addressed to the id that recv_bot stored.
void FlowFSM::send_msg(Message& msg)
{
    ++m_send_seqno;
    stamp_seqno(msg, m_send_seqno);
    msg.set_remote_id(m_remid);
}

void FlowFSM::recv_bot(Message& msg)
{
    const auto lab = read_label(msg);
    const direction_e d = lab.direction;
    // The offered credit passes through accept_credit before use. If that yields 10, a taker
    // starts with 10 to hand out, and a giver starts with 0 and must wait for a PAY.
    const int cred = accept_credit(lab.credit);
    // The peer gives, so this end takes and starts holding the whole credit.
    m_credit = d == direction_e::extract ? cred : 0;
    // Moves the count from -1 to 0, which also makes check_recv_bot refuse any later BOT.
    ++m_recv_seqno;
    m_remid = msg.remote_id();
}

// Both table rows that run this require at least one credit, so the count cannot drop below 0.
void FlowFSM::spend(Message& msg)
{
    --m_credit;
    send_msg(msg);
}

// Runs after check_pay has accepted the same message, so the sum stays within m_total_credit and
// fits an int.
void FlowFSM::count_pay(Message& msg)
{
    ++m_recv_seqno;
    m_credit += read_label(msg).credit;
}

// Pays back all the credit held in one PAY and leaves none. The rows that call it require credit
// above 0, so no PAY of 0 is built here.
void FlowFSM::flush_pay(Message& msg)
{
    // The engine's own PAY: the text the JSON route below would write, built directly.
    if (msg.prefix().label == R"({"flow":"PAY"})") {
        // The label must be made while m_credit still holds the amount; it is cleared further
        // down. The test above is on the exact text, so a label with any extra key takes the JSON
        // route.
        msg.set_label(m_labels->pay_label(m_credit));
        ++m_send_seqno;
        stamp_seqno(msg, m_send_seqno);
        m_credit = 0;
        if (!m_remid.empty()) msg.set_remote_id(m_remid);
        return;
    }
    // Starting from the caller's label keeps its other keys; "flow" and "credit" are overwritten
    // below.
    json lobj = msg.label_object();
    // A label that is not an object cannot take the keys; the PAY then carries just them.
    if (!lobj.is_object()) lobj = json::object();
    lobj["flow"] = "PAY";
    lobj["credit"] = m_credit;
    msg.set_label_object(lobj);
    ++m_send_seqno;
    stamp_seqno(msg, m_send_seqno);
    m_credit = 0;
    // With no peer id known, the message keeps whatever remote id it already has.
    if (!m_remid.empty()) msg.set_remote_id(m_remid);
}

// Each DAT taken in returns one credit to this end, to be paid out again by the next flush_pay.
void FlowFSM::count_dat(Message&)
{
    ++m_recv_seqno;
    ++m_credit;
}

void FlowFSM::count_eot(Message&)
{
    ++m_recv_seqno;
}

// ---- machines ----

namespace {

namespace msmf = boost::msm::front;
namespace msmb = boost::msm::back;
using msmf::none;
using msmf::Row;

// Every state names itself for diagnostics.
struct Named {
    // The polymorphic base lets append_names reach any state through one pointer type,
    // sub-machines included, since machine_def passes it on to them.
    virtual ~Named() = default;
    virtual const char* name() const = 0;
};

template <class Def>
struct machine_def : msmf::state_machine_def<Def, Named> {
    // Exceptions reach the caller (MSM's own handler would report them as handled) and
    // events are never queued: nothing here re-enters the machine.
    using no_exception_thrown = int;
    using no_message_queue = int;
    // Refusal is an answer (false), not a fault.
    template <class Fsm, class Event>
    void no_transition(const Event&, Fsm&, int)
    {
    }
    // Guards and actions use this without a null check, so it must be set in all three machines
    // before the first event.
    FlowFSM* ctx{nullptr};
};

struct IDLE : msmf::state<Named> {
    const char* name() const override { return "IDLE"; }
};
struct BOTSEND : msmf::state<Named> {
    const char* name() const override { return "BOTSEND"; }
};
struct BOTRECV : msmf::state<Named> {
    const char* name() const override { return "BOTRECV"; }
};
struct READY : msmf::state<Named> {
    const char* name() const override { return "READY"; }
};
// This end has sent its EOT and waits for the peer's.
struct ACKFIN : msmf::state<Named> {
    const char* name() const override { return "ACKFIN"; }
};
// The peer's EOT has arrived and ours is still to be sent.
struct FINACK : msmf::state<Named> {
    const char* name() const override { return "FINACK"; }
};
// No row leaves this state, so any further event is refused.
struct FIN : msmf::state<Named> {
    const char* name() const override { return "FIN"; }
};
// The giver is out of credit: a DAT is refused here until a PAY arrives.
struct BROKE : msmf::state<Named> {
    const char* name() const override { return "BROKE"; }
};
// Entered on any accepted PAY, even one of 0; both DAT rows still check the credit, so after such
// a PAY a DAT is refused.
struct GENEROUS : msmf::state<Named> {
    const char* name() const override { return "GENEROUS"; }
};
// The taker has no DAT outstanding, so one that arrives now has no row and is refused.
struct RICH : msmf::state<Named> {
    const char* name() const override { return "RICH"; }
};
// The taker has paid out credit and still expects DATs for it.
struct HANDSOUT : msmf::state<Named> {
    const char* name() const override { return "HANDSOUT"; }
};

// Guards and actions forward to the context bound to the machine that owns the row.
template <bool (FlowFSM::*G)(Message&) const>
struct msg_guard {
    template <class Evt, class Fsm, class S, class T>
    bool operator()(const Evt& ev, Fsm& fsm, S&, T&) const
    {
        // fsm is the machine whose table holds the row, which is why each sub-machine needs its
        // own ctx.
        return (fsm.ctx->*G)(ev.msg);
    }
};
// Needs no message, so it also fits BeginFlow, which carries none.
template <bool (*G)(const FlowFSM&)>
struct ctx_guard {
    template <class Evt, class Fsm, class S, class T>
    bool operator()(const Evt&, Fsm& fsm, S&, T&) const
    {
        return G(*fsm.ctx);
    }
};
template <void (FlowFSM::*A)(Message&)>
struct msg_action {
    // MSM calls this after the row's guard has held, so a refused event leaves the context
    // untouched.
    template <class Evt, class Fsm, class S, class T>
    void operator()(const Evt& ev, Fsm& fsm, S&, T&) const
    {
        (fsm.ctx->*A)(ev.msg);
    }
};

bool is_giver(const FlowFSM& c) { return c.giver(); }
bool has_credit(const FlowFSM& c) { return c.credit() > 0; }
bool last_credit(const FlowFSM& c) { return c.credit() == 1; }
bool spare_credit(const FlowFSM& c) { return c.credit() > 1; }
// Tested before count_dat runs: with a total of 10 and 9 held, the DAT at hand is the last one
// due. The subtraction is done in 64 bits.
bool owed_one(const FlowFSM& c) { return std::int64_t{c.total_credit()} - c.credit() == 1; }

using check_send_bot = msg_guard<&FlowFSM::check_send_bot>;
using check_recv_bot = msg_guard<&FlowFSM::check_recv_bot>;
using check_pay = msg_guard<&FlowFSM::check_pay>;
using check_dat = msg_guard<&FlowFSM::check_dat>;
using check_eot = msg_guard<&FlowFSM::check_eot>;
using giver = ctx_guard<is_giver>;
using credit_gt_0 = ctx_guard<has_credit>;        // m_credit > 0
using credit_eq_1 = ctx_guard<last_credit>;       // m_credit = 1
using credit_gt_1 = ctx_guard<spare_credit>;      // m_credit > 1
using owed_eq_1 = ctx_guard<owed_one>;            // m_total_credit - m_credit = 1

using send_msg = msg_action<&FlowFSM::send_msg>;
using recv_bot = msg_action<&FlowFSM::recv_bot>;
using spend = msg_action<&FlowFSM::spend>;
using count_pay = msg_action<&FlowFSM::count_pay>;
using flush_pay = msg_action<&FlowFSM::flush_pay>;
using count_dat = msg_action<&FlowFSM::count_dat>;
using count_eot = msg_action<&FlowFSM::count_eot>;

// Guards have no side effects, so the cheap credit test can go first.
template <class A, class B>
struct And {
    template <class Evt, class Fsm, class S, class T>
    bool operator()(const Evt& e, Fsm& f, S& s, T& t) const
    {
        // When A fails, B is not evaluated, so a DAT without credit is refused before its label is
        // read.
        return A{}(e, f, s, t) && B{}(e, f, s, t);
    }
};
template <class G>
struct Not {
    template <class Evt, class Fsm, class S, class T>
    bool operator()(const Evt& e, Fsm& f, S& s, T& t) const
    {
        return !G{}(e, f, s, t);
    }
};

// Within one table no two rows with the same source and event can hold at once, so
// MSM's order of trying them does not matter.

struct flowsm_giving_ : machine_def<flowsm_giving_> {
    using initial_state = BROKE;
    const char* name() const override { return "flowsm_giving"; }
    // Guards see the credit before spend lowers it. From 3, the first DAT leaves 2 and the second
    // 1, both staying in GENEROUS; the third finds 1 and goes to BROKE.
    struct transition_table : boost::mpl::vector<
        //   source     event    target    action     guard
        Row< BROKE,     RecvMsg, GENEROUS, count_pay, check_pay                        >,
        Row< GENEROUS,  SendMsg, BROKE,    spend,     And<credit_eq_1, check_dat>      >,
        Row< GENEROUS,  SendMsg, GENEROUS, spend,     And<credit_gt_1, check_dat>      >,
        Row< GENEROUS,  RecvMsg, GENEROUS, count_pay, check_pay                        >
    > {};
};
using flowsm_giving = msmb::state_machine<flowsm_giving_>;

struct flowsm_taking_ : machine_def<flowsm_taking_> {
    using initial_state = RICH;
    const char* name() const override { return "flowsm_taking"; }
    // With a total of 3, all held, a flush pays 3 and leaves 0. The DATs then find 3, 2 and 1
    // owed, and the third returns to RICH. A flush halfway pays back what has come in so far.
    struct transition_table : boost::mpl::vector<
        //   source     event     target    action     guard
        Row< RICH,      FlushPay, HANDSOUT, flush_pay, credit_gt_0                     >,
        Row< HANDSOUT,  RecvMsg,  RICH,     count_dat, And<owed_eq_1, check_dat>       >,
        Row< HANDSOUT,  RecvMsg,  HANDSOUT, count_dat, And<Not<owed_eq_1>, check_dat>  >,
        Row< HANDSOUT,  FlushPay, HANDSOUT, flush_pay, credit_gt_0                     >
    > {};
};
using flowsm_taking = msmb::state_machine<flowsm_taking_>;

struct flowsm_main_ : machine_def<flowsm_main_> {
    explicit flowsm_main_(FlowFSM& c) { ctx = &c; }
    using initial_state = IDLE;
    const char* name() const override { return "flowsm_main"; }
    // An active sub-machine is offered the event first; its rows accept just PAY or DAT, so an EOT
    // falls through to the rows here. While closing, other messages are taken with no action, so
    // they are neither counted nor stamped.
    struct transition_table : boost::mpl::vector<
        //   source         event      target         action     guard
        Row< IDLE,          SendMsg,   BOTSEND,       send_msg,  check_send_bot        >,
        Row< IDLE,          RecvMsg,   BOTRECV,       recv_bot,  check_recv_bot        >,
        Row< BOTSEND,       RecvMsg,   READY,         recv_bot,  check_recv_bot        >,
        Row< BOTRECV,       SendMsg,   READY,         send_msg,  check_send_bot        >,
        Row< READY,         BeginFlow, flowsm_giving, none,      giver                 >,
        Row< READY,         BeginFlow, flowsm_taking, none,      Not<giver>            >,
        Row< flowsm_giving, SendMsg,   ACKFIN,        send_msg,  check_eot             >,
        Row< flowsm_giving, RecvMsg,   FINACK,        count_eot, check_eot             >,
        Row< flowsm_taking, SendMsg,   ACKFIN,        send_msg,  check_eot             >,
        Row< flowsm_taking, RecvMsg,   FINACK,        count_eot, check_eot             >,
        Row< FINACK,        SendMsg,   FINACK,        none,      Not<check_eot>        >,
        Row< FINACK,        RecvMsg,   FINACK,        none,      Not<check_eot>        >,
        Row< FINACK,        SendMsg,   FIN,           send_msg,  check_eot             >,
        Row< ACKFIN,        RecvMsg,   ACKFIN,        none,      Not<check_eot>        >,
        Row< ACKFIN,        SendMsg,   ACKFIN,        none,      Not<check_eot>        >,
        Row< ACKFIN,        RecvMsg,   FIN,           count_eot, check_eot             >
    > {};
};
using flowsm_main = msmb::state_machine<flowsm_main_>;

template <class Fsm, class State>
constexpr int state_id()
{
    // MSM derives the ids from the transition table, so changing rows can renumber the states;
    // asking for them at compile time keeps is() correct.
    return msmb::get_state_id<typename Fsm::stt, State>::type::value;
}

template <class Fsm>
void append_names(const Fsm& fsm, std::string& out)
{
    // One name per region, separated by commas; each table here has a single initial state and so
    // a single region.
    for (int r = 0; r < Fsm::nr_regions::value; ++r) {
        if (!out.empty()) out += ",";
        const Named* st = fsm.get_state_by_id(fsm.current_state()[r]);
        out += st ? st->name() : "?";
    }
}

}  // namespace

struct FlowSM::Machine {
    explicit Machine(FlowFSM& ctx) : sm(ctx)
    {
        // Sub-machines are built by MSM without arguments; bind them to the same context.
        sm.get_state<flowsm_giving&>().ctx = &ctx;
        sm.get_state<flowsm_taking&>().ctx = &ctx;
        // Started after both sub-machines are bound, so no guard can meet a null ctx.
        sm.start();
    }
    flowsm_main sm;
};

FlowSM::FlowSM(FlowFSM& ctx) : m_sm(std::make_unique<Machine>(ctx)) {}

// Defined here because Machine is incomplete in the header.
FlowSM::~FlowSM() = default;

namespace {
bool taken(msmb::HandledEnum h)
{
    // The result is a set of bits, with a separate one for a row refused by its guard, so the bit
    // is tested rather than the whole value.
    return (h & msmb::HANDLED_TRUE) != 0;
}
}  // namespace

// Has rows from READY alone, so a second BeginFlow is refused.
bool FlowSM::process_event(const BeginFlow& ev)
{
    return taken(m_sm->sm.process_event(ev));
}
bool FlowSM::process_event(const SendMsg& ev)
{
    return taken(m_sm->sm.process_event(ev));
}
bool FlowSM::process_event(const RecvMsg& ev)
{
    return taken(m_sm->sm.process_event(ev));
}
// Only flowsm_taking has rows for this event; a giver, or a flow not yet begun or already closing,
// gets false.
bool FlowSM::process_event(const FlushPay& ev)
{
    return taken(m_sm->sm.process_event(ev));
}

bool FlowSM::is(state_e s) const
{
    // Indexed by state_e, so the order must follow that enum exactly.
    static constexpr std::array<int, 9> ids{
        state_id<flowsm_main, IDLE>(),          state_id<flowsm_main, BOTSEND>(),
        state_id<flowsm_main, BOTRECV>(),       state_id<flowsm_main, READY>(),
        state_id<flowsm_main, flowsm_giving>(), state_id<flowsm_main, flowsm_taking>(),
        state_id<flowsm_main, ACKFIN>(),        state_id<flowsm_main, FINACK>(),
        state_id<flowsm_main, FIN>(),
    };
    return m_sm->sm.current_state()[0] == ids[static_cast<std::size_t>(s)];
}

// While a sub-machine is active the main machine would give just that machine's name, so the inner
// state is asked for instead.
std::string FlowSM::state_name() const
{
    const flowsm_main& sm = m_sm->sm;
    std::string out;
    if (is(state_e::flowsm_giving))
        append_names(sm.get_state<const flowsm_giving&>(), out);
    else if (is(state_e::flowsm_taking))
        append_names(sm.get_state<const flowsm_taking&>(), out);
    else
        append_names(sm, out);
    return out;
}

}  // namespace qel
