// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// qel.Peer: the discovery agent, closed by close() or a with block's end. Ports going
// online take one too (Port.online(peer)).
#include "qel/peer.hpp"

#include <memory>

namespace qel::python {

struct PyPeer {
    PyPeer(const nickname_t& nick, const headerset_t& headers, bool verbose, const Security& security);
    // The agent; std::runtime_error once closed.
    Peer& get();
    std::unique_ptr<Peer> peer;
};

}  // namespace qel::python
