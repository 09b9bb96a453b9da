// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The protocol step of a ZRE agent: what one mailbox message does, given the state of
// its sender's record. A pure function over a table (rows: what arrived; columns: the
// record's state), so the whole conversation reads in one place and is tested row by row.
// The agent checks what the table cannot see (endpoints, bounds) before it acts.
#include "discovery/zre/codec.hpp"
#include "discovery/zre/table.hpp"

#include <cstdint>

namespace qel::zre {

// What arrived, as far as the step cares.
enum class input_e {
    hello,         // HELLO carrying sequence 1
    hello_resent,  // HELLO with any other sequence
    ping,          // in sequence
    goodbye,       // in sequence
    other,         // any other message in sequence (counted, otherwise unused)
    gap,           // not HELLO, and not the sequence we want
};
const char* input_name(input_e in);

// What the agent does.
enum class action_e {
    ignore,     // drop it; nothing changes
    greet_new,  // a peer that spoke first: new record and link, our HELLO, then ENTER
    greet,      // the greeting record said HELLO: ENTER
    restart,    // a present peer said HELLO again: forget it (EXIT), then as greet_new
    regreet,    // its answer to our HELLO: its sequence starts over; EXIT and ENTER only
                // if what it announces changed; no new link
    accept,     // count it: timers reset
    pong,       // count it and answer PING-OK
    leave,      // count it; the peer departs (EXIT)
    lost,       // messages were lost: forget the peer (EXIT)
};
const char* action_name(action_e a);

// `expected` is the sequence number the record wants next (its last + 1).
input_e classify(const Message& msg, std::uint16_t expected);

action_e step(input_e in, state_e state);

}  // namespace qel::zre
