// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The credit-based flow protocol: labels, the protocol context, the engines and the
// application's Flow handle.
//
// A flow opens with a BOT exchange that settles direction and credit, moves DAT from the
// giving end ("extract") to the taking end ("inject") while the taker pays credit back in
// PAY, and closes with an EOT exchange. Every flow message carries its type, direction and
// credit as JSON in the label (keys "flow", "direction", "credit") and each end numbers the
// messages it sends 0, 1, 2, ... in the sequence number. The protocol is written down in
// docs/flow.md. Everything here is single-threaded.
#include "qel/error.hpp"
#include "qel/message.hpp"
#include "qel/util.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace qel {

namespace core {
class Deadline;
}

namespace flow {

enum class msgtype_e : int { unknown = 0, bot = 1, dat = 2, pay = 3, eot = 4 };
enum class direction_e : int { unknown = 0, inject = 1, extract = 2 };

// Accessor of the flow keys of one message's label. Parses the label once; setters work on
// a copy that is written back (compact, keys sorted) on commit() or destruction. Reading
// never fails; a label that is empty or not a JSON object reads as having no flow keys.
// Must not outlive the message; never copied.
class QEL_API Label {
  public:
    explicit Label(Message& msg);
    // Commits; a failing write is logged, never thrown.
    ~Label();
    Label(const Label&) = delete;
    Label& operator=(const Label&) = delete;

    // Writes the object back if a setter ran since the last commit; otherwise the label
    // text stays byte for byte as it was.
    void commit();

    msgtype_e msgtype() const;
    direction_e direction() const;
    // -1 when absent, not a number, or outside the range of int.
    int credit() const;

    // unknown removes the key. Removing a key from a non-object label, or setting one on a
    // label that is a JSON value other than an object or null, throws the JSON type error.
    void msgtype(msgtype_e t);
    void direction(direction_e d);
    // A negative credit removes the key.
    void credit(int c);

    // "<flow mt:BOT dir:INJECT cred:4>"
    std::string str() const;

  private:
    Message& m_msg;
    json m_fobj;
    bool m_dirty{false};
};

// Misuse by this end: an operation in the wrong state, a message the machine refuses to send.
class QEL_API local_error : public virtual std::logic_error {
  public:
    explicit local_error(const std::string& what);
    explicit local_error(const char* what);
    ~local_error() override;
};

// The peer broke the protocol.
class QEL_API remote_error : public virtual std::runtime_error {
  public:
    explicit remote_error(const std::string& what);
    ~remote_error() override;
};

// A flow message could not be sent within the flow's time-out: no peer took it (none
// connected, the peer is gone, or its queue stayed full). The machine has already counted
// the message, so the flow cannot go on. The text names the port's targets. A qel::timeout_error,
// so one catch serves every time-out of the library.
class QEL_API timeout_error : public qel::timeout_error {
  public:
    explicit timeout_error(const std::string& what);
    ~timeout_error() override;
};

// The peer sent EOT while this end was exchanging DAT or PAY; answer with eotack().
class QEL_API end_of_transmission : public virtual std::out_of_range {
  public:
    explicit end_of_transmission(const std::string& what);
    ~end_of_transmission() override;
};

}  // namespace flow

// The protocol's rules as seen by the state machine: counters, the checks made on each
// message (guards) and the bookkeeping done when a message passes (actions). Guards change
// nothing; actions never throw on protocol messages.
class FlowLabelCache;

class QEL_API FlowFSM {
  public:
    FlowFSM(flow::direction_e d, int credit);
    virtual ~FlowFSM();

    // For diagnostics.
    virtual std::string name() const = 0;
    // Decides the flow's total credit from the peer's BOT offer (-1: none).
    virtual int accept_credit(int offer_credit) = 0;

    bool giver() const { return m_dir == flow::direction_e::extract; }

    // Guards.
    bool check_recv_bot(Message& msg) const;
    bool check_send_bot(Message& msg) const;
    bool check_pay(Message& msg) const;
    bool check_dat(Message& msg) const;
    bool check_eot(Message& msg) const;

    // Actions.
    void recv_bot(Message& msg);
    void send_msg(Message& msg);
    void spend(Message& msg);
    void count_pay(Message& msg);
    void flush_pay(Message& msg);
    void count_dat(Message& msg);
    void count_eot(Message& msg);

    // What a Label reads from msg's label. Remembered by label text: a flow's labels
    // repeat, and parsing JSON for every guard would dominate small messages.
    struct label_info {
        flow::msgtype_e msgtype;
        flow::direction_e direction;
        int credit;
    };
    label_info read_label(const Message& msg) const;
    // Whether a Label committing msg's keys unchanged would give back the same text.
    bool label_is_canonical(const Message& msg) const;
    // Notes that msg's label, as just written by set_label_object, reads as info.
    void remember_label(const Message& msg, const label_info& info) const;

    flow::direction_e direction() const { return m_dir; }
    int total_credit() const { return m_total_credit; }
    int credit() const { return m_credit; }
    const remote_identity_t& remid() const { return m_remid; }
    std::int64_t send_seqno() const { return m_send_seqno; }
    std::int64_t recv_seqno() const { return m_recv_seqno; }

  protected:
    // While one engine operation works on a message, what its label reads: the guards and
    // actions that operation triggers take it from here instead of looking the label up
    // again. Only for a scope in which the label does not change.
    class HeldLabel {
      public:
        HeldLabel(const FlowFSM& fsm, const Message& msg, const label_info& info) : m_fsm(fsm)
        {
            m_fsm.m_held_msg = &msg;
            m_fsm.m_held_info = info;
        }
        ~HeldLabel() { m_fsm.m_held_msg = nullptr; }
        HeldLabel(const HeldLabel&) = delete;
        HeldLabel& operator=(const HeldLabel&) = delete;

      private:
        const FlowFSM& m_fsm;
    };

    flow::direction_e m_dir;
    int m_total_credit;
    // Giver: DAT it may still send. Taker: credit returned by DAT and not yet paid out.
    int m_credit{0};
    remote_identity_t m_remid{};
    // 64 bits: a long flow must not overflow its counters.
    std::int64_t m_send_seqno{-1};
    std::int64_t m_recv_seqno{-1};

  private:
    // What labels read, by label text (src/flow/label_cache.hpp).
    std::unique_ptr<FlowLabelCache> m_labels;
    mutable const Message* m_held_msg{nullptr};
    mutable label_info m_held_info{};
};

// The state machine (Boost.MSM), kept out of this header; see src/flow/fsm.hpp.
class FlowSM;
namespace metrics {
struct FlowCounters;
}

// One flow over one port. Every message sent or received is offered to the state machine
// first and transmitted or accepted only if a transition takes it. Failures raise
// flow::local_error, flow::remote_error, flow::timeout_error or flow::end_of_transmission
// with texts that start "[flow PORTNAME] [STATE] ".
//
// Every wait is bounded by `timeout` (empty: no limit) and ends in one of three ways:
//   ready        the operation goes on;
//   time-out     a receive that waited (bot's answer, put's wait for credit, get, eot's
//                wait for the answering EOT, recv) returns false, the state kept as it
//                was; a send that found no room (no peer connected, the peer gone, its
//                queue full) raises flow::timeout_error naming the port's targets, since
//                the machine has already counted the message. A PAY never waits for
//                room: one that cannot leave at once is owed, and get() goes on
//                receiving (which is what lets a vanished peer's pipe drain and the
//                peer be noticed) and retries it; when nothing comes from the giver for
//                the whole time-out, get() returns false like any receive wait, and
//                the PAY stays owed for the next call;
//   interrupted  qel::interrupted_error "interrupted while waiting for ..." from the port,
//                within 100 ms of interrupted() turning true.
// A peer that dies mid-flow therefore shows at the other end as a time-out within
// `timeout`: false from get/put/eot, or flow::timeout_error from a send (on a server-like
// port a vanished peer is reported at once by the port, naming it).
// On a server-like port, once the BOT named the peer, a message from another identity is
// refused with a rate-limited warning and the wait goes on; it never reaches the machine.
// A message from the peer that the machine refuses is a breach: flow::remote_error, on
// the giver (while it waits for or polls for PAY) as on the taker.
// The port must carry no other traffic while the flow runs.
class QEL_API FlowImp : public FlowFSM {
  public:
    FlowImp(portptr_t p, flow::direction_e dir, int credit, timeout_t tout);
    ~FlowImp() override;
    FlowImp(const FlowImp&) = delete;
    FlowImp& operator=(const FlowImp&) = delete;

    // The port's name.
    std::string name() const override;
    virtual bool bot_handshake(Message& botmsg) = 0;

    // Opens the flow; false on a time-out.
    bool bot(Message& botmsg);
    // Giver: sends one DAT, waiting (once, up to timeout) for credit if it has none.
    bool put(Message& dat);
    // Taker: pays held credit (see set_pay_batch), then waits up to timeout for one DAT
    // into dat.
    bool get(Message& dat);
    // Giver: takes in one pending PAY without waiting; taker: pays out held credit once it
    // reaches the pay batch. Returns the credit held afterwards (on the taker, credit in a
    // PAY that could not leave yet counts as held).
    int pay();
    void recv_pay();
    void send_pay();
    // Sends an EOT: the answer to the peer's EOT, or the start of the close.
    bool eotack(Message& msg);
    // Sends an EOT and waits for the peer's; msg then holds the peer's EOT.
    bool eot(Message& msg);
    // Offers msg to the machine, then transmits it.
    bool send(Message& msg);
    // Receives into msg (up to timeout), then offers it to the machine.
    bool recv(Message& msg);

    // "[flow NAME] [STATE] " followed by form, with arg in place of its first "{}".
    std::string str(const std::string& form) const;
    std::string str(const std::string& form, const std::string& arg) const;
    // The current state's name, the sub-machine's state when one is active.
    std::string state_name() const;

    // Taker: hold returned credit until at least `credit` of it has come back (or the whole
    // total, when that is smaller), then pay it in one PAY. 1 pays whatever is held.
    // flow::local_error for a value below 1. No effect on a giver.
    void set_pay_batch(int credit);
    int pay_batch() const { return m_pay_batch; }

    // The flow's counters (docs/metrics.md), labelled with its port's node and name; none
    // for a flow on a port made while counting was off.
    metrics::FlowCounters* counters() { return m_counters.get(); }

    portptr_t port;
    // Every receive that waits uses it; empty waits without limit.
    timeout_t timeout;
    std::unique_ptr<FlowSM> sm;

  protected:
    // A message from another identity than the BOT's, on a server-like port: logged
    // (rate-limited) and to be ignored.
    bool from_stranger(const Message& msg) const;
    // Offers a message received from the peer to the machine; a refusal is a breach and
    // raises remote_error.
    void accept_received(Message& msg);
    // Receives the next message from the peer (strangers skipped) up to the deadline.
    bool recv_from_peer(Message& msg, const timeout_t& wait);
    bool recv_from_peer(Message& msg, const core::Deadline& deadline);
    // Transmits a message the machine already took; timeout_error when it cannot leave.
    void transmit(Message& msg);
    // What a send goes to, for error texts: the peer on server-like ports, else the
    // port's targets.
    std::string send_target() const;
    // Sends a PAY without waiting: false when it cannot leave now. A peer that is unknown
    // or gone takes no PAY; its error is kept (m_peer_gone) and the PAY counts as gone.
    bool send_pay_now(Message& pay);
    // Sends the PAY still owed, without waiting; true when none is owed any more.
    bool retry_owed_pay();
    // Once the peer is gone: the next message it sent before it left, or the port's error
    // for the gone peer when none is left.
    bool recv_left(Message& dat);
    // get()'s wait for DAT while a PAY is owed: reads in short slices and retries the PAY
    // between them, all within `timeout`; false when nothing came and the PAY still
    // cannot leave at the end (it stays owed).
    bool recv_owing(Message& dat);

  private:
    // Counts a DAT or PAY that passed (and the credit now in flight); an EOT ends the flow.
    void count(flow::msgtype_e type);
    // Giver: takes in one queued message (a PAY, or the peer's EOT) without waiting; true
    // when one was taken.
    bool take_pending();

    std::unique_ptr<metrics::FlowCounters> m_counters;
    int m_pay_batch{1};
    // A PAY the machine counted that could not leave yet, and the credit it carries.
    Message m_owed_pay;
    bool m_pay_owed{false};
    int m_owed_credit{0};
    // The port's error once a PAY found the peer gone; empty while it is there.
    std::string m_peer_gone;
    // Giver: put looks for a PAY when its credit is at or below this (see put).
    int m_look_at{std::numeric_limits<int>::max()};
};

// Server-like port (SERVER, ROUTER): answers the BOT; the smaller positive credit wins.
class QEL_API FlowImpServer : public FlowImp {
  public:
    using FlowImp::FlowImp;
    int accept_credit(int offer_credit) override;
    bool bot_handshake(Message& botmsg) override;
};

// Client-like port (CLIENT, DEALER): sends the BOT and adopts the server's credit.
class QEL_API FlowImpClient : public FlowImp {
  public:
    using FlowImp::FlowImp;
    int accept_credit(int offer_credit) override;
    bool bot_handshake(Message& botmsg) override;
};

// The server engine for a server-like socket, the client engine for a client-like one;
// otherwise flow::local_error "flow given port with unsupported socket type".
QEL_API std::unique_ptr<FlowImp> make_imp(portptr_t p, flow::direction_e dir, int credit,
                                          timeout_t timeout);

// The application's handle on one flow. The port's socket picks the engine (server-like
// sockets answer the BOT, client-like ones open it); the direction picks the role
// (extract gives DAT, inject takes it). Results and exceptions are the engine's.
// Typical giver: bot(), put()..., eot(). Typical taker: bot(), get() until it throws
// flow::end_of_transmission, eotack(). Movable; a moved-from Flow may only be destroyed
// or assigned to.
class QEL_API Flow {
  public:
    Flow(portptr_t p, flow::direction_e dir, int credit, timeout_t timeout);
    // Sends nothing.
    ~Flow();
    Flow(Flow&&) noexcept;
    Flow& operator=(Flow&&) noexcept;
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

    // Applies from the next receive that waits.
    void set_timeout(timeout_t timeout);
    // Taker: pay credit back only once at least `credit` has been returned by DAT, or the
    // whole settled credit when that is less, so a flow never stalls on it. Fewer PAY
    // messages, at the price of the giver waiting longer for credit. Default 1: pay
    // whatever is held at every get. flow::local_error below 1; no effect on a giver.
    void set_pay_batch(int credit);
    int pay_batch() const;
    int credit() const;
    int total_credit() const;

    // The argument-free forms use a local "FLOW" message with an empty label.
    bool bot();
    bool bot(Message& msg);
    bool eotack();
    bool eotack(Message& msg);
    bool eot();
    bool eot(Message& msg);
    bool put(Message& dat);
    bool get(Message& dat);
    int pay();
    bool recv(Message& msg);
    bool send(Message& msg);

  private:
    // The engine; flow::local_error on a moved-from Flow.
    FlowImp& engine() const;
    std::unique_ptr<FlowImp> imp;
};

}  // namespace qel
