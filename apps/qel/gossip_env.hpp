// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The gossip hubs the discovery commands were told of (QEL_GOSSIP_CONNECT), checked before
// a command starts, and probed when a command found nobody, so that its last line can say
// that no hub answered instead of only that nobody was found.
#include <string>
#include <vector>

namespace qel::cli {

// The hubs of QEL_GOSSIP_CONNECT (empty when unset). Throws std::runtime_error naming the
// variable and the entry when one is not tcp://HOST:PORT.
std::vector<std::string> gossip_hubs();

// When hubs are set and none accepts a TCP connection within a short while: the text
// "no gossip hub answered at HUB[, HUB...] (QEL_GOSSIP_CONNECT)"; else empty.
std::string unanswered_gossip_hubs();

}  // namespace qel::cli
