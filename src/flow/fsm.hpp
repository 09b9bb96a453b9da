// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The flow protocol's state machine behind a plain interface, so that Boost.MSM (slow to
// compile) stays inside flow/fsm.cpp.
#include "qel/flow.hpp"

#include <memory>
#include <string>

namespace qel {

// Events. They hold references to the caller's message, which must outlive process_event.
struct BeginFlow {};
struct SendMsg {
    Message& msg;
};
struct RecvMsg {
    Message& msg;
};
struct FlushPay {
    Message& msg;
};

// flowsm_main with its sub-machines flowsm_giving and flowsm_taking, bound to one context
// for its whole life. A refused event changes nothing.
class FlowSM {
  public:
    // States of the main machine; a sub-machine counts as one.
    enum class state_e { IDLE, BOTSEND, BOTRECV, READY, flowsm_giving, flowsm_taking, ACKFIN, FINACK, FIN };

    // Starts in IDLE. ctx must outlive the machine.
    explicit FlowSM(FlowFSM& ctx);
    ~FlowSM();
    FlowSM(const FlowSM&) = delete;
    FlowSM& operator=(const FlowSM&) = delete;

    // True when a transition took the event.
    bool process_event(const BeginFlow& ev);
    bool process_event(const SendMsg& ev);
    bool process_event(const RecvMsg& ev);
    bool process_event(const FlushPay& ev);

    bool is(state_e s) const;
    // BROKE, GENEROUS, RICH or HANDSOUT inside a sub-machine, else the main state.
    std::string state_name() const;

  private:
    struct Machine;
    std::unique_ptr<Machine> m_sm;
};

}  // namespace qel
