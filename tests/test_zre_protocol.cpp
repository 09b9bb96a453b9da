// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The protocol step of the ZRE agent, row by row.
#include "discovery/zre/protocol.hpp"

#include <gtest/gtest.h>

using qel::zre::action_e;
using qel::zre::input_e;
using qel::zre::Message;
using qel::zre::msgid_e;
using qel::zre::state_e;

TEST(ZreProtocol, StepTable)
{
    struct Row {
        input_e in;
        state_e state;
        action_e want;
    };
    const Row rows[] = {
        // HELLO is the only way in; a present peer saying it again has restarted.
        {input_e::hello, state_e::none, action_e::greet_new},
        {input_e::hello, state_e::greeting, action_e::greet},
        {input_e::hello, state_e::ready, action_e::restart},
        {input_e::hello, state_e::dead, action_e::restart},
        {input_e::hello, state_e::departed, action_e::ignore},
        {input_e::hello_resent, state_e::ready, action_e::lost},
        // Just after it entered, its HELLO answers ours: no new link, or both sides would
        // answer each other's HELLO with a new one for ever.
        {input_e::hello, state_e::answering, action_e::regreet},
        {input_e::hello_resent, state_e::answering, action_e::lost},
        {input_e::ping, state_e::answering, action_e::pong},
        {input_e::goodbye, state_e::answering, action_e::leave},
        {input_e::gap, state_e::answering, action_e::lost},
        {input_e::hello_resent, state_e::none, action_e::ignore},
        {input_e::hello_resent, state_e::greeting, action_e::ignore},
        // Only a peer that said HELLO is listened to.
        {input_e::ping, state_e::ready, action_e::pong},
        {input_e::goodbye, state_e::ready, action_e::leave},
        {input_e::other, state_e::ready, action_e::accept},
        {input_e::gap, state_e::ready, action_e::lost},
        {input_e::ping, state_e::none, action_e::ignore},
        {input_e::ping, state_e::greeting, action_e::ignore},
        {input_e::ping, state_e::dead, action_e::ignore},
        {input_e::goodbye, state_e::departed, action_e::ignore},
        {input_e::other, state_e::greeting, action_e::ignore},
        {input_e::gap, state_e::dead, action_e::ignore},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qel::zre::step(r.in, r.state), r.want)
            << qel::zre::input_name(r.in) << " in " << qel::zre::state_name(r.state) << ": got "
            << qel::zre::action_name(qel::zre::step(r.in, r.state));
    }
}

TEST(ZreProtocol, ClassifyReadsTheSequence)
{
    struct Row {
        msgid_e id;
        std::uint16_t seq;
        std::uint16_t expected;
        input_e want;
    };
    const Row rows[] = {
        {msgid_e::hello, 1, 9, input_e::hello},
        {msgid_e::hello, 2, 2, input_e::hello_resent},
        {msgid_e::ping, 5, 5, input_e::ping},
        {msgid_e::goodbye, 5, 5, input_e::goodbye},
        {msgid_e::whisper, 5, 5, input_e::other},
        {msgid_e::leader, 5, 5, input_e::other},
        {msgid_e::ping, 6, 5, input_e::gap},
        {msgid_e::ping_ok, 0, 0, input_e::other},  // after 65535 comes 0
        {msgid_e::ping_ok, 65535, 0, input_e::gap},
    };
    for (const auto& r : rows) {
        Message m;
        m.id = r.id;
        m.sequence = r.seq;
        EXPECT_EQ(qel::zre::classify(m, r.expected), r.want)
            << static_cast<int>(r.id) << " seq " << r.seq << " want " << r.expected;
    }
}
