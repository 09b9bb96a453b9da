// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/protocol.hpp"

namespace qel::zre {

namespace {

using A = action_e;

constexpr int STATES = 6;  // state_e in declaration order
constexpr int INPUTS = 6;  // input_e in declaration order

// Only a peer that said HELLO is listened to; a departed one not even then, until its
// departure has aged out (so a HELLO still in flight does not bring it back as a ghost).
constexpr action_e TABLE[INPUTS][STATES] = {
    //                 none          departed   greeting  ready       dead        answering
    /* hello        */ {A::greet_new, A::ignore, A::greet, A::restart, A::restart, A::regreet},
    /* hello_resent */ {A::ignore,    A::ignore, A::ignore, A::lost,   A::ignore,  A::lost},
    /* ping         */ {A::ignore,    A::ignore, A::ignore, A::pong,   A::ignore,  A::pong},
    /* goodbye      */ {A::ignore,    A::ignore, A::ignore, A::leave,  A::ignore,  A::leave},
    /* other        */ {A::ignore,    A::ignore, A::ignore, A::accept, A::ignore,  A::accept},
    /* gap          */ {A::ignore,    A::ignore, A::ignore, A::lost,   A::ignore,  A::lost},
};

}  // namespace

const char* input_name(input_e in)
{
    switch (in) {
    case input_e::hello: return "HELLO";
    case input_e::hello_resent: return "HELLO out of sequence";
    case input_e::ping: return "PING";
    case input_e::goodbye: return "GOODBYE";
    case input_e::other: return "other message";
    case input_e::gap: return "message out of sequence";
    }
    return "?";
}

const char* action_name(action_e a)
{
    switch (a) {
    case action_e::ignore: return "ignore";
    case action_e::greet_new: return "greet new";
    case action_e::greet: return "greet";
    case action_e::restart: return "restart";
    case action_e::regreet: return "regreet";
    case action_e::accept: return "accept";
    case action_e::pong: return "pong";
    case action_e::leave: return "leave";
    case action_e::lost: return "lost";
    }
    return "?";
}

input_e classify(const Message& msg, std::uint16_t expected)
{
    if (msg.id == msgid_e::hello) {
        return msg.sequence == 1 ? input_e::hello : input_e::hello_resent;
    }
    if (msg.sequence != expected) {
        return input_e::gap;
    }
    switch (msg.id) {
    case msgid_e::ping: return input_e::ping;
    case msgid_e::goodbye: return input_e::goodbye;
    default: return input_e::other;
    }
}

action_e step(input_e in, state_e state)
{
    return TABLE[static_cast<int>(in)][static_cast<int>(state)];
}

}  // namespace qel::zre
