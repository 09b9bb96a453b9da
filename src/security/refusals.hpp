// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The peers a CURVE server of ours turns away before any key is seen: a plain (NULL or
// PLAIN mechanism) peer, or one whose handshake broke. libzmq drops them silently and the
// ZAP handler never hears of them (it logs refused keys), so a socket monitor does. A thread of
// its own reads it: the monitor's queue cannot be bounded without stalling libzmq's I/O
// thread, so it must not wait for a loop that is busy, and a flood of plain peers costs
// log lines only as the limiter lets them pass.
#include "security/curve.hpp"
#include "core/monitor.hpp"
#include "core/peer_log.hpp"
#include "core/refused.hpp"

#include <zmq.hpp>

#include <memory>
#include <string>

namespace qel::core {

class RefusalWatch {
  public:
    // Watches nothing.
    RefusalWatch() = default;
    // In secure mode (curve set), watches sock, a socket of ctx that will bind as a CURVE
    // server; made before its first bind, by the thread that owns sock. `who` opens each
    // line: "[WHO] refused a connection from ADDRESS on ENDPOINT: no CURVE handshake" (or
    // "broken CURVE handshake (ZMTP error CODE)"), a few lines a second at most, then
    // "N similar lines suppressed" once the next second opens.
    // Plain mode, or a monitor libzmq will not give: watches nothing (a debug line).
    RefusalWatch(zmq::context_t& ctx, zmq::socket_t& sock, const Curve* curve, std::string who);
    // Stops the monitor; by the thread that owns sock, before sock closes.
    ~RefusalWatch();
    RefusalWatch(const RefusalWatch&) = delete;
    RefusalWatch& operator=(const RefusalWatch&) = delete;

  private:
    struct State;
    std::unique_ptr<Monitor> m_monitor;
};

}  // namespace qel::core

