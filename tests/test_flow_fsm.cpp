// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Walks the three transition tables of the flow protocol: every row, and the refusals the
// protocol relies on, as (state, event, label, outcome, next state, counters) rows.
#include "flow/fsm.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

using namespace qel;
using flow::direction_e;

namespace {

// A context with the engine's credit rules but no port.
class Ctx : public FlowFSM {
  public:
    // Both arguments reach the flow machine through the base class, so the credit given here is
    // the total a script starts from. The server flag stays in this class, since the tests need it
    // just to pick a credit rule.
    Ctx(direction_e d, int credit, bool server) : FlowFSM(d, credit), m_server(server) {}
    std::string name() const override { return "T"; }
    // Settles the total when the peer's BOT arrives. A client takes the offer as it stands: 3 of
    // its own and an offer of 2 leave a total of 2. A server moves down but not up: 3 of its own
    // and an offer of 5 stay 3, and 4 against 10 stay 4.
    int accept_credit(int offer) override
    {
        if (!m_server) return m_total_credit = offer;
        // An offer of zero or less leaves the server's total alone, so a BOT without a usable
        // credit cannot shrink it to nothing.
        if (offer > 0 && offer < m_total_credit) m_total_credit = offer;
        return m_total_credit;
    }

  private:
    bool m_server;
};

// Selects which event type the test loop wraps around the step's message. A new value here needs a
// case in that switch, otherwise the step would send no event and read as refused.
enum class Ev { Begin, Send, Recv, Flush };

// The context's numbers expected once a step is done, refused steps included, which is why a
// refusal row repeats the numbers of the row before it.
struct Counters {
    // For a giver, credit is how many DATs it may still send; for a taker, it is what it holds and
    // can hand out with the next PAY. In these scripts it stays between 0 and total.
    int credit, total;
    // Last number used in either direction, not a count: both start at -1, so the first numbered
    // message is 0. The type has to be signed for that start value.
    std::int64_t send, recv;
};

// One event and what must follow from it. The two trailing fields have defaults, so most rows end
// after the counters; a row that needs just the remote identity writes nullptr for out_label to
// reach it.
struct Step {
    const char* row;    // the table row that must take the event; "" for a refusal
    // The machine is carried over from step to step, so this has to equal the previous row's next
    // state, and IDLE in a script's first row.
    const char* from;   // state before
    Ev ev;
    const char* label;
    // The expected result of process_event. True does not imply that a counter moves: in ACKFIN a
    // late DAT is taken by main.14 and the numbers stay as they were.
    bool taken;
    const char* to;     // state after
    Counters after;
    // Null skips the check. It is set where a flush writes a label that differs from the one
    // passed in.
    const char* out_label = nullptr;  // label of the message after the event, when checked
    const char* remid = "";           // remote identity of a received message
};

// One context and one machine live through all the steps, so their order matters. Inserting or
// removing a numbered message shifts the send or recv value in the rows after it.
struct Script {
    const char* name;
    direction_e dir;
    int credit;
    bool server;
    std::vector<Step> steps;
};

// Labels as the wire carries them.
const char* const DAT = R"({"flow":"DAT"})";
// Keys in these texts are in alphabetical order with no spaces, the form a written label takes.
// PAY2 and PAY4 rely on it, because they are compared byte for byte with what a flush produced.
const char* const EOT = R"({"flow":"EOT"})";
const char* const PAY0 = R"({"credit":0,"flow":"PAY"})";
const char* const PAY1 = R"({"credit":1,"flow":"PAY"})";
const char* const PAY2 = R"({"credit":2,"flow":"PAY"})";
const char* const PAY3 = R"({"credit":3,"flow":"PAY"})";
const char* const PAY4 = R"({"credit":4,"flow":"PAY"})";
// A missing credit reads as -1, the same value the next text spells out, so the giver must refuse
// both instead of lowering its credit by one.
const char* const PAY_NONE = R"({"flow":"PAY"})";
const char* const PAY_NEG = R"({"credit":-1,"flow":"PAY"})";
// The largest int. With 1 credit held, 1 + 2147483647 no longer fits an int, so the refusal in
// GENEROUS must not depend on a wrapped sum that would look smaller than the total.
const char* const PAY_HUGE = R"({"credit":2147483647,"flow":"PAY"})";
const char* const BOT_X3 = R"({"credit":3,"direction":"extract","flow":"BOT"})";
const char* const BOT_I3 = R"({"credit":3,"direction":"inject","flow":"BOT"})";
const char* const BOT_I5 = R"({"credit":5,"direction":"inject","flow":"BOT"})";
const char* const BOT_I2 = R"({"credit":2,"direction":"inject","flow":"BOT"})";
const char* const BOT_X2 = R"({"credit":2,"direction":"extract","flow":"BOT"})";
const char* const BOT_X10 = R"({"credit":10,"direction":"extract","flow":"BOT"})";
const char* const BOT_I4 = R"({"credit":4,"direction":"inject","flow":"BOT"})";
const char* const BOT_NODIR = R"({"credit":3,"flow":"BOT"})";
const char* const BOT_ODD = R"({"credit":3,"direction":"sideways","flow":"BOT"})";
// A well-formed object without a message type. It is refused while the flow runs, yet FINACK takes
// it, since that state drops whatever arrives.
const char* const NOTYPE = R"({"note":"no flow key"})";

// Together the scripts must name each table row at least once, or the coverage check at the end of
// the test fails. Credit can be followed through the first one: a giver starts at 0, PAY 3 makes
// it 3, two DATs leave 1, PAY 2 brings it back to 3, and three more DATs end at 0 in BROKE. The
// taker mirrors this: it starts with 2, a flush pays both out and leaves 0, and two DATs bring it
// back to RICH, with a flush in between paying out the 1 regained so far.
const std::vector<Script> scripts = {
    {"giver client: BOT exchange, credit spending, EOT first", direction_e::extract, 3, false, {
        {"", "IDLE", Ev::Send, DAT, false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Recv, DAT, false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Recv, PAY3, false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Send, EOT, false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Recv, EOT, false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Send, PAY1, false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Send, BOT_I3, false, "IDLE", {0, 3, -1, -1}},   // not our direction
        {"", "IDLE", Ev::Recv, BOT_X3, false, "IDLE", {0, 3, -1, -1}},   // peer's = ours
        {"", "IDLE", Ev::Recv, BOT_NODIR, false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Begin, "", false, "IDLE", {0, 3, -1, -1}},
        {"", "IDLE", Ev::Flush, "", false, "IDLE", {0, 3, -1, -1}},
        {"main.1", "IDLE", Ev::Send, BOT_X3, true, "BOTSEND", {0, 3, 0, -1}},
        {"", "BOTSEND", Ev::Send, BOT_X3, false, "BOTSEND", {0, 3, 0, -1}},  // a second BOT
        {"", "BOTSEND", Ev::Recv, BOT_X3, false, "BOTSEND", {0, 3, 0, -1}},
        {"", "BOTSEND", Ev::Recv, BOT_NODIR, false, "BOTSEND", {0, 3, 0, -1}},
        {"", "BOTSEND", Ev::Recv, BOT_ODD, false, "BOTSEND", {0, 3, 0, -1}},
        {"", "BOTSEND", Ev::Recv, DAT, false, "BOTSEND", {0, 3, 0, -1}},
        {"", "BOTSEND", Ev::Begin, "", false, "BOTSEND", {0, 3, 0, -1}},
        {"", "BOTSEND", Ev::Recv, EOT, false, "BOTSEND", {0, 3, 0, -1}},
        {"", "BOTSEND", Ev::Recv, PAY3, false, "BOTSEND", {0, 3, 0, -1}},
        // The client adopts the server's credit; the giver starts with none.
        {"main.3", "BOTSEND", Ev::Recv, BOT_I3, true, "READY", {0, 3, 0, 0}},
        {"", "READY", Ev::Recv, BOT_I3, false, "READY", {0, 3, 0, 0}},
        {"", "READY", Ev::Send, DAT, false, "READY", {0, 3, 0, 0}},
        {"", "READY", Ev::Recv, PAY3, false, "READY", {0, 3, 0, 0}},
        {"", "READY", Ev::Flush, "", false, "READY", {0, 3, 0, 0}},
        {"", "READY", Ev::Send, EOT, false, "READY", {0, 3, 0, 0}},
        {"", "READY", Ev::Recv, EOT, false, "READY", {0, 3, 0, 0}},
        {"main.5", "READY", Ev::Begin, "", true, "BROKE", {0, 3, 0, 0}},
        {"", "BROKE", Ev::Begin, "", false, "BROKE", {0, 3, 0, 0}},
        {"", "BROKE", Ev::Send, DAT, false, "BROKE", {0, 3, 0, 0}},       // no credit
        {"", "BROKE", Ev::Recv, PAY4, false, "BROKE", {0, 3, 0, 0}},      // above the total
        {"", "BROKE", Ev::Recv, PAY_NONE, false, "BROKE", {0, 3, 0, 0}},
        {"", "BROKE", Ev::Recv, PAY_NEG, false, "BROKE", {0, 3, 0, 0}},
        {"", "BROKE", Ev::Recv, PAY_HUGE, false, "BROKE", {0, 3, 0, 0}},
        {"", "BROKE", Ev::Recv, DAT, false, "BROKE", {0, 3, 0, 0}},
        {"", "BROKE", Ev::Flush, "", false, "BROKE", {0, 3, 0, 0}},
        {"giving.1", "BROKE", Ev::Recv, PAY3, true, "GENEROUS", {3, 3, 0, 1}},
        {"giving.3", "GENEROUS", Ev::Send, DAT, true, "GENEROUS", {2, 3, 1, 1}},
        {"giving.3", "GENEROUS", Ev::Send, DAT, true, "GENEROUS", {1, 3, 2, 1}},
        {"", "GENEROUS", Ev::Recv, PAY3, false, "GENEROUS", {1, 3, 2, 1}},  // 1 + 3 > 3
        {"", "GENEROUS", Ev::Recv, PAY_HUGE, false, "GENEROUS", {1, 3, 2, 1}},
        {"", "GENEROUS", Ev::Send, PAY1, false, "GENEROUS", {1, 3, 2, 1}},  // the giver pays not
        {"", "GENEROUS", Ev::Recv, DAT, false, "GENEROUS", {1, 3, 2, 1}},
        {"", "GENEROUS", Ev::Send, NOTYPE, false, "GENEROUS", {1, 3, 2, 1}},
        {"giving.4", "GENEROUS", Ev::Recv, PAY2, true, "GENEROUS", {3, 3, 2, 2}},
        {"giving.3", "GENEROUS", Ev::Send, DAT, true, "GENEROUS", {2, 3, 3, 2}},
        {"giving.3", "GENEROUS", Ev::Send, DAT, true, "GENEROUS", {1, 3, 4, 2}},
        {"giving.2", "GENEROUS", Ev::Send, DAT, true, "BROKE", {0, 3, 5, 2}},
        {"", "BROKE", Ev::Send, DAT, false, "BROKE", {0, 3, 5, 2}},
        // A PAY of nothing opens GENEROUS without letting a DAT through.
        {"giving.1", "BROKE", Ev::Recv, PAY0, true, "GENEROUS", {0, 3, 5, 3}},
        {"", "GENEROUS", Ev::Send, DAT, false, "GENEROUS", {0, 3, 5, 3}},
        {"main.7", "GENEROUS", Ev::Send, EOT, true, "ACKFIN", {0, 3, 6, 3}},
        {"", "ACKFIN", Ev::Flush, "", false, "ACKFIN", {0, 3, 6, 3}},
        {"", "ACKFIN", Ev::Begin, "", false, "ACKFIN", {0, 3, 6, 3}},
        {"main.14", "ACKFIN", Ev::Recv, DAT, true, "ACKFIN", {0, 3, 6, 3}},
        {"main.14", "ACKFIN", Ev::Recv, PAY3, true, "ACKFIN", {0, 3, 6, 3}},
        {"main.15", "ACKFIN", Ev::Send, DAT, true, "ACKFIN", {0, 3, 6, 3}},
        {"main.16", "ACKFIN", Ev::Recv, EOT, true, "FIN", {0, 3, 6, 4}},
        {"", "FIN", Ev::Send, EOT, false, "FIN", {0, 3, 6, 4}},
        {"", "FIN", Ev::Recv, EOT, false, "FIN", {0, 3, 6, 4}},
        {"", "FIN", Ev::Send, DAT, false, "FIN", {0, 3, 6, 4}},
        {"", "FIN", Ev::Recv, PAY1, false, "FIN", {0, 3, 6, 4}},
        {"", "FIN", Ev::Begin, "", false, "FIN", {0, 3, 6, 4}},
        {"", "FIN", Ev::Flush, "", false, "FIN", {0, 3, 6, 4}},
    }},
    {"giver server: answers the BOT, peer closes first", direction_e::extract, 3, true, {
        {"", "IDLE", Ev::Recv, BOT_NODIR, false, "IDLE", {0, 3, -1, -1}, nullptr, "RID1"},
        {"", "IDLE", Ev::Recv, BOT_X3, false, "IDLE", {0, 3, -1, -1}, nullptr, "RID1"},
        // The server keeps its smaller credit and learns who the peer is.
        {"main.2", "IDLE", Ev::Recv, BOT_I5, true, "BOTRECV", {0, 3, -1, 0}, nullptr, "RID1"},
        {"", "BOTRECV", Ev::Recv, BOT_I5, false, "BOTRECV", {0, 3, -1, 0}, nullptr, "RID1"},
        {"", "BOTRECV", Ev::Send, BOT_I3, false, "BOTRECV", {0, 3, -1, 0}},
        {"", "BOTRECV", Ev::Send, DAT, false, "BOTRECV", {0, 3, -1, 0}},
        {"main.4", "BOTRECV", Ev::Send, BOT_X3, true, "READY", {0, 3, 0, 0}},
        {"main.5", "READY", Ev::Begin, "", true, "BROKE", {0, 3, 0, 0}},
        {"main.8", "BROKE", Ev::Recv, EOT, true, "FINACK", {0, 3, 0, 1}},
        {"", "FINACK", Ev::Flush, "", false, "FINACK", {0, 3, 0, 1}},
        {"", "FINACK", Ev::Begin, "", false, "FINACK", {0, 3, 0, 1}},
        {"main.12", "FINACK", Ev::Recv, PAY3, true, "FINACK", {0, 3, 0, 1}},
        {"main.12", "FINACK", Ev::Recv, NOTYPE, true, "FINACK", {0, 3, 0, 1}},
        {"main.11", "FINACK", Ev::Send, DAT, true, "FINACK", {0, 3, 0, 1}},
        {"main.13", "FINACK", Ev::Send, EOT, true, "FIN", {0, 3, 1, 1}},
        {"", "FIN", Ev::Send, EOT, false, "FIN", {0, 3, 1, 1}},
    }},
    {"giver client: EOT while BROKE", direction_e::extract, 3, false, {
        {"main.1", "IDLE", Ev::Send, BOT_X3, true, "BOTSEND", {0, 3, 0, -1}},
        {"main.3", "BOTSEND", Ev::Recv, BOT_I2, true, "READY", {0, 2, 0, 0}},
        {"main.5", "READY", Ev::Begin, "", true, "BROKE", {0, 2, 0, 0}},
        {"main.7", "BROKE", Ev::Send, EOT, true, "ACKFIN", {0, 2, 1, 0}},
        {"main.14", "ACKFIN", Ev::Recv, DAT, true, "ACKFIN", {0, 2, 1, 0}},
        {"main.16", "ACKFIN", Ev::Recv, EOT, true, "FIN", {0, 2, 1, 1}},
    }},
    {"taker client: pays and counts DAT back", direction_e::inject, 2, false, {
        {"main.1", "IDLE", Ev::Send, BOT_I2, true, "BOTSEND", {0, 2, 0, -1}},
        {"", "BOTSEND", Ev::Recv, BOT_I2, false, "BOTSEND", {0, 2, 0, -1}},
        // The taker starts holding the whole (adopted) credit.
        {"main.3", "BOTSEND", Ev::Recv, BOT_X2, true, "READY", {2, 2, 0, 0}},
        {"main.6", "READY", Ev::Begin, "", true, "RICH", {2, 2, 0, 0}},
        {"", "RICH", Ev::Recv, DAT, false, "RICH", {2, 2, 0, 0}},     // holds all its credit
        {"", "RICH", Ev::Send, DAT, false, "RICH", {2, 2, 0, 0}},     // the taker gives not
        {"", "RICH", Ev::Recv, PAY1, false, "RICH", {2, 2, 0, 0}},
        {"", "RICH", Ev::Begin, "", false, "RICH", {2, 2, 0, 0}},
        {"taking.1", "RICH", Ev::Flush, R"({"flow":"PAY"})", true, "HANDSOUT", {0, 2, 1, 0}, PAY2},
        {"", "HANDSOUT", Ev::Flush, R"({"flow":"PAY"})", false, "HANDSOUT", {0, 2, 1, 0}},
        {"", "HANDSOUT", Ev::Send, DAT, false, "HANDSOUT", {0, 2, 1, 0}},
        {"", "HANDSOUT", Ev::Recv, PAY1, false, "HANDSOUT", {0, 2, 1, 0}},
        {"", "HANDSOUT", Ev::Recv, NOTYPE, false, "HANDSOUT", {0, 2, 1, 0}},
        {"taking.3", "HANDSOUT", Ev::Recv, DAT, true, "HANDSOUT", {1, 2, 1, 1}},
        // flush_pay keeps foreign keys and overwrites a stale credit.
        {"taking.4", "HANDSOUT", Ev::Flush, R"({"credit":9,"note":"x"})", true, "HANDSOUT",
         {0, 2, 2, 1}, R"({"credit":1,"flow":"PAY","note":"x"})"},
        {"taking.3", "HANDSOUT", Ev::Recv, DAT, true, "HANDSOUT", {1, 2, 2, 2}},
        {"taking.2", "HANDSOUT", Ev::Recv, DAT, true, "RICH", {2, 2, 2, 3}},
        {"", "RICH", Ev::Recv, DAT, false, "RICH", {2, 2, 2, 3}},
        {"main.9", "RICH", Ev::Send, EOT, true, "ACKFIN", {2, 2, 3, 3}},
        {"main.16", "ACKFIN", Ev::Recv, EOT, true, "FIN", {2, 2, 3, 4}},
    }},
    {"taker server: settles 4 of 10, peer closes while HANDSOUT", direction_e::inject, 4, true, {
        {"", "IDLE", Ev::Recv, BOT_I4, false, "IDLE", {0, 4, -1, -1}, nullptr, "RID2"},
        {"main.2", "IDLE", Ev::Recv, BOT_X10, true, "BOTRECV", {4, 4, -1, 0}, nullptr, "RID2"},
        {"main.4", "BOTRECV", Ev::Send, BOT_I4, true, "READY", {4, 4, 0, 0}},
        {"", "READY", Ev::Flush, "", false, "READY", {4, 4, 0, 0}},
        {"main.6", "READY", Ev::Begin, "", true, "RICH", {4, 4, 0, 0}},
        // A label that is no object still makes a PAY.
        {"taking.1", "RICH", Ev::Flush, "[1]", true, "HANDSOUT", {0, 4, 1, 0}, PAY4},
        {"main.10", "HANDSOUT", Ev::Recv, EOT, true, "FINACK", {0, 4, 1, 1}, nullptr, "RID2"},
        {"main.11", "FINACK", Ev::Send, PAY1, true, "FINACK", {0, 4, 1, 1}},
        {"", "FINACK", Ev::Flush, "", false, "FINACK", {0, 4, 1, 1}},
        {"main.12", "FINACK", Ev::Recv, DAT, true, "FINACK", {0, 4, 1, 1}},
        {"main.13", "FINACK", Ev::Send, EOT, true, "FIN", {0, 4, 2, 1}},
    }},
};

// Maps a state name to the outer state that contains it. BROKE and GENEROUS are inner states of
// the giving machine, RICH and HANDSOUT of the taking one, so each pair shares a value and just
// the name tells them apart.
const std::map<std::string, FlowSM::state_e> main_states = {
    {"IDLE", FlowSM::state_e::IDLE},
    {"BOTSEND", FlowSM::state_e::BOTSEND},
    {"BOTRECV", FlowSM::state_e::BOTRECV},
    {"READY", FlowSM::state_e::READY},
    {"BROKE", FlowSM::state_e::flowsm_giving},
    {"GENEROUS", FlowSM::state_e::flowsm_giving},
    {"RICH", FlowSM::state_e::flowsm_taking},
    {"HANDSOUT", FlowSM::state_e::flowsm_taking},
    {"ACKFIN", FlowSM::state_e::ACKFIN},
    {"FINACK", FlowSM::state_e::FINACK},
    {"FIN", FlowSM::state_e::FIN},
};

// Checks the two views of the state against each other: state_name() gives the innermost name,
// is() answers for the outer state. In GENEROUS the name must be GENEROUS while is() holds for
// flowsm_giving.
void expect_state(const FlowSM& sm, const std::string& name)
{
    EXPECT_EQ(sm.state_name(), name);
    // A name missing from the map makes at() throw, so a misspelt state in a script fails the test
    // instead of passing unnoticed.
    const auto want = main_states.at(name);
    // Asks about each value from 0 to FIN, so that exactly one outer state may claim to be
    // current. This counts on FIN having the highest value; a state placed after it would not be
    // asked about.
    for (int s = 0; s <= static_cast<int>(FlowSM::state_e::FIN); ++s) {
        const auto st = static_cast<FlowSM::state_e>(s);
        EXPECT_EQ(sm.is(st), st == want) << "is(" << s << ") in " << name;
    }
}

// Far above any number the scripts reach (the highest is 6), so a message still carrying it was
// certainly not stamped.
constexpr qel::seqno_t untouched_seqno = 777;

// Replays each script on a new machine, comparing state, counters and message after each event,
// and gathers the names of the rows taken for a final comparison with the full list.
TEST(FlowFSM, tables_walk_every_row_and_refusal)
{
    std::set<std::string> covered;
    for (const auto& script : scripts) {
        // The machine works on this object, which is why the counters can be read from it after an
        // event. It is declared first so that it outlives the machine.
        Ctx ctx(script.dir, script.credit, script.server);
        FlowSM sm(ctx);
        int n = 0;
        for (const auto& st : script.steps) {
            SCOPED_TRACE(std::string(script.name) + ", step " + std::to_string(++n) + " (" +
                         st.from + " " + st.label + ")");
            expect_state(sm, st.from);
            Message msg("FLOW");
            msg.set_label(st.label);
            msg.set_seqno(static_cast<int>(untouched_seqno));
            msg.set_remote_id(st.remid);
            // Whether a message was numbered is judged by this counter, not by the result: main.11
            // and main.15 take a send without giving it a number.
            const auto before_send = ctx.send_seqno();
            bool taken = false;
            // The events must refer to msg and not to a copy, because the stamped number, identity
            // and label are read back from msg below.
            switch (st.ev) {
            case Ev::Begin: taken = sm.process_event(BeginFlow{}); break;
            case Ev::Send: taken = sm.process_event(SendMsg{msg}); break;
            case Ev::Recv: taken = sm.process_event(RecvMsg{msg}); break;
            case Ev::Flush: taken = sm.process_event(FlushPay{msg}); break;
            }
            // A mismatch does not stop the script, and the steps after it run from the wrong
            // state. When many steps fail, the first one reported is the one to look at.
            EXPECT_EQ(taken, st.taken);
            expect_state(sm, st.to);
            EXPECT_EQ(ctx.credit(), st.after.credit);
            EXPECT_EQ(ctx.total_credit(), st.after.total);
            EXPECT_EQ(ctx.send_seqno(), st.after.send);
            EXPECT_EQ(ctx.recv_seqno(), st.after.recv);
            if (st.ev == Ev::Send || st.ev == Ev::Flush) {
                // A numbering action stamps the next number and the peer's identity;
                // anything else leaves the message as it was.
                if (ctx.send_seqno() != before_send) {
                    // The first BOT moves the counter from -1 to 0 and must leave with number 0.
                    // In the server scripts its own identity was empty before the event, so
                    // finding RID1 on it shows that the context filled it in.
                    EXPECT_EQ(msg.seqno(), static_cast<qel::seqno_t>(ctx.send_seqno()));
                    EXPECT_EQ(msg.remote_id(), ctx.remid());
                }
                else {
                    // Holds for refusals and also for sends that are taken and dropped: a DAT sent
                    // in ACKFIN still carries 777 afterwards.
                    EXPECT_EQ(msg.seqno(), untouched_seqno);
                    EXPECT_EQ(msg.remote_id(), st.remid);
                }
            }
            if (st.ev == Ev::Recv) {
                // The incoming message says 777 while the recv counter goes 0, 1, 2, so receipt is
                // counted by the context and not read from the message.
                EXPECT_EQ(msg.seqno(), untouched_seqno);
            }
            if (st.out_label) {
                EXPECT_EQ(msg.label(), st.out_label);
            }
            if (!st.taken && st.ev != Ev::Begin && st.ev != Ev::Flush) {
                EXPECT_EQ(msg.label(), st.label);  // a refusal changes nothing
            }
            // process_event returns just a bool, so the row name comes from the script and not
            // from the machine. If the tables are renumbered, these names have to be changed by
            // hand.
            if (*st.row) {
                EXPECT_TRUE(st.taken) << st.row;
                covered.insert(st.row);
            }
        }
    }
    // The 16 main, 4 giving and 4 taking rows. Equality works both ways: a row no script takes
    // fails, and so does a script naming a row outside these ranges. A new table row needs a
    // higher bound here and a step that takes it.
    std::set<std::string> all;
    for (int i = 1; i <= 16; ++i) all.insert("main." + std::to_string(i));
    for (int i = 1; i <= 4; ++i) all.insert("giving." + std::to_string(i));
    for (int i = 1; i <= 4; ++i) all.insert("taking." + std::to_string(i));
    EXPECT_EQ(covered, all);
}

// Follows one identity from the received BOT to the answer and then the PAY, neither of which is
// given an identity by the test.
TEST(FlowFSM, server_remembers_peer_identity_and_stamps_it_on_sends)
{
    Ctx ctx(direction_e::inject, 4, true);
    FlowSM sm(ctx);
    Message bot("FLOW");
    bot.set_label(BOT_X10);
    // The explicit length is needed because the identity begins with zero bytes; built from the
    // bare literal, the string would end at the first one and be empty.
    bot.set_remote_id(std::string("\x00\x00\x00\x2a", 4));
    // ASSERT and not EXPECT, since the later events mean nothing unless this one brought the
    // machine to BOTRECV.
    ASSERT_TRUE(sm.process_event(RecvMsg{bot}));
    EXPECT_EQ(ctx.remid(), bot.remote_id());
    Message answer("FLOW");
    answer.set_label(BOT_I4);
    ASSERT_TRUE(sm.process_event(SendMsg{answer}));
    EXPECT_EQ(answer.remote_id(), bot.remote_id());
    ASSERT_TRUE(sm.process_event(BeginFlow{}));
    Message pay("FLOW");
    ASSERT_TRUE(sm.process_event(FlushPay{pay}));
    EXPECT_EQ(pay.remote_id(), bot.remote_id());
    // The BOT answer took number 0 and beginning the flow takes none, so the first PAY is 1.
    EXPECT_EQ(pay.seqno(), 1u);
}

TEST(FlowFSM, client_without_peer_identity_leaves_pay_identity_alone)
{
    // flush_pay stamps an identity only when it has one (client-like sockets have none).
    Ctx ctx(direction_e::inject, 2, false);
    FlowSM sm(ctx);
    Message bot("FLOW");
    bot.set_label(BOT_I2);
    ASSERT_TRUE(sm.process_event(SendMsg{bot}));
    // This answer carries no remote identity, so the client context has none to remember when the
    // flush comes.
    Message answer("FLOW");
    answer.set_label(BOT_X2);
    ASSERT_TRUE(sm.process_event(RecvMsg{answer}));
    ASSERT_TRUE(sm.process_event(BeginFlow{}));
    Message pay("FLOW");
    // A flush that stamped the context's empty identity regardless would wipe this text, which is
    // what the last check would catch.
    pay.set_remote_id("keep");
    ASSERT_TRUE(sm.process_event(FlushPay{pay}));
    EXPECT_EQ(pay.remote_id(), "keep");
}

}  // namespace

namespace {

// Compares read_label, which may answer from memory, with a Label built directly from the same
// message. The two must agree whether a text is new, remembered or already pushed out.
TEST(FlowFSM, remembered_labels_read_as_a_label_reads_them)
{
    // More distinct texts than the memo keeps, twice over, interleaved.
    const char* texts[] = {DAT, EOT, PAY0, PAY_HUGE, BOT_X3, BOT_NODIR, "", "not json", "[1]",
                           R"({"credit":2.9,"flow":"PAY"})", R"({ "flow":"DAT" })", NOTYPE};
    Ctx ctx(direction_e::extract, 3, false);
    // The first round meets each text for the first time; the later ones come back after the other
    // texts have passed through, so both storing and replacing entries are exercised.
    for (int round = 0; round < 3; ++round) {
        for (const char* t : texts) {
            SCOPED_TRACE(t);
            Message m;
            m.set_label(t);
            const auto got = ctx.read_label(m);
            const flow::Label lab(m);
            EXPECT_EQ(got.msgtype, lab.msgtype());
            EXPECT_EQ(got.direction, lab.direction());
            EXPECT_EQ(got.credit, lab.credit());
            // Canonical: what a commit would write is the text itself.
            const auto obj = m.label_object();
            Message w;
            if (obj.is_object()) w.set_label_object(obj);
            // Being readable is not enough to be canonical. The DAT text with spaces inside its
            // braces reads as DAT, but writing it back drops the spaces, so it is not canonical.
            // Text that is no object must give false as well.
            EXPECT_EQ(ctx.label_is_canonical(m), obj.is_object() && w.label() == t);
        }
    }
}

}  // namespace
