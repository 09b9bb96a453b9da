// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The MDP frame checks that decide what the broker, client and worker may act on.
#include "domo/codec.hpp"

#include "domo_test_util.hpp"

#include <gtest/gtest.h>

using namespace qel::domo::codec;
using domotest::cmd;
using domotest::frames_t;
using domotest::to_multipart;

namespace {

// Headers of the two sides of the protocol. The broker check accepts both, while the worker and
// client checks each accept one and are given the other as a bad case.
const std::string C = "MDPC01";
const std::string W = "MDPW01";

}  // namespace

// Each row is one whole message as the broker's check sees it, with the sender's address already
// taken off. The row gives the expected verdict and its reason.
TEST(DomoCodec, broker_input_table)
{
    struct Case {
        frames_t frames;
        broker_msg_e kind;
        // Only short_msg rows carry a reason; invalid and unknown_command are expected to leave it
        // empty, just like the accepted kinds.
        std::string why;
    };
    // Headers match whole, so "MDPC0" and "MDPC011" are both invalid. A request needs a body
    // frame, though it may be empty. Names starting with "mmi." are let through without one,
    // except "mmi.service", which needs the name asked about; "mmi" without the dot is an ordinary
    // service. A REPLY needs an address and an empty delimiter but may have no body. Command 2
    // travels from broker to worker, so here it is unknown, and so is a two-byte command whose
    // first byte is 1.
    const std::vector<Case> cases = {
        {{}, broker_msg_e::invalid, ""},
        {{""}, broker_msg_e::invalid, ""},
        {{"MDPC0"}, broker_msg_e::invalid, ""},
        {{"MDPC011"}, broker_msg_e::invalid, ""},
        {{"MDPW02", cmd(1), "echo"}, broker_msg_e::invalid, ""},
        {{C}, broker_msg_e::short_msg, "client request without service"},
        {{C, "echo"}, broker_msg_e::short_msg, "client request without body"},
        {{C, "echo", ""}, broker_msg_e::client_request, ""},
        {{C, "echo", "a", "b", "c"}, broker_msg_e::client_request, ""},
        {{C, "mmi.service"}, broker_msg_e::short_msg, "mmi.service without the name asked about"},
        {{C, "mmi.service", "echo"}, broker_msg_e::client_request, ""},
        {{C, "mmi.other"}, broker_msg_e::client_request, ""},
        {{C, "mmi."}, broker_msg_e::client_request, ""},
        {{C, "mmi"}, broker_msg_e::short_msg, "client request without body"},
        {{W}, broker_msg_e::short_msg, "worker message without command"},
        {{W, cmd(1)}, broker_msg_e::short_msg, "READY without service"},
        {{W, cmd(1), "echo"}, broker_msg_e::ready, ""},
        {{W, cmd(1), ""}, broker_msg_e::ready, ""},
        {{W, cmd(3)}, broker_msg_e::short_msg, "REPLY without client address"},
        {{W, cmd(3), "addr"}, broker_msg_e::short_msg, "REPLY without delimiter"},
        {{W, cmd(3), "addr", "x", "body"}, broker_msg_e::short_msg, "REPLY delimiter not empty"},
        {{W, cmd(3), "addr", ""}, broker_msg_e::reply, ""},
        {{W, cmd(3), "addr", "", "b1", "b2"}, broker_msg_e::reply, ""},
        {{W, cmd(4)}, broker_msg_e::heartbeat, ""},
        {{W, cmd(4), "extra"}, broker_msg_e::heartbeat, ""},
        {{W, cmd(5)}, broker_msg_e::disconnect, ""},
        {{W, cmd(2), "addr", "", "b"}, broker_msg_e::unknown_command, ""},
        {{W, cmd(0)}, broker_msg_e::unknown_command, ""},
        {{W, ""}, broker_msg_e::unknown_command, ""},
        {{W, std::string("\001\001")}, broker_msg_e::unknown_command, ""},
    };
    for (const auto& c : cases) {
        // The message is a temporary that is gone after this statement, so the reason in the
        // verdict must not point into its frames. Rows have no names; the printed frames tell
        // which one failed.
        const BrokerVerdict v = check_broker_input(to_multipart(c.frames));
        EXPECT_EQ(v.kind, c.kind) << ::testing::PrintToString(c.frames);
        EXPECT_EQ(std::string(v.why), c.why) << ::testing::PrintToString(c.frames);
    }
}

// The other direction: what a worker accepts from the broker. A wrong header and missing parts
// share one kind here, malformed, and the reason tells them apart.
TEST(DomoCodec, worker_input_table)
{
    struct Case {
        frames_t frames;
        worker_msg_e kind;
        std::string why;
    };
    // A REQUEST must have a body, unlike a REPLY at the broker: address and delimiter alone are
    // malformed, while one more frame, even an empty one, makes a request. An empty client address
    // passes. READY (1) and REPLY (3) are sent by workers, so a worker receiving them reports an
    // unknown command.
    const std::vector<Case> cases = {
        {{}, worker_msg_e::malformed, "not MDPW01"},
        {{C, "echo", "x"}, worker_msg_e::malformed, "not MDPW01"},
        {{"MDPW0"}, worker_msg_e::malformed, "not MDPW01"},
        {{W}, worker_msg_e::malformed, "no command"},
        {{W, cmd(2)}, worker_msg_e::malformed, "REQUEST without client address"},
        {{W, cmd(2), "addr"}, worker_msg_e::malformed, "REQUEST without delimiter"},
        {{W, cmd(2), "addr", "x", "b"}, worker_msg_e::malformed, "REQUEST delimiter not empty"},
        {{W, cmd(2), "addr", ""}, worker_msg_e::malformed, "REQUEST without body"},
        {{W, cmd(2), "addr", "", ""}, worker_msg_e::request, ""},
        {{W, cmd(2), "", "", "b1", "b2"}, worker_msg_e::request, ""},
        {{W, cmd(4)}, worker_msg_e::heartbeat, ""},
        {{W, cmd(5)}, worker_msg_e::disconnect, ""},
        {{W, cmd(1), "echo"}, worker_msg_e::unknown_command, ""},
        {{W, cmd(3)}, worker_msg_e::unknown_command, ""},
        {{W, ""}, worker_msg_e::unknown_command, ""},
    };
    for (const auto& c : cases) {
        const WorkerVerdict v = check_worker_input(to_multipart(c.frames));
        EXPECT_EQ(v.kind, c.kind) << ::testing::PrintToString(c.frames);
        EXPECT_EQ(std::string(v.why), c.why) << ::testing::PrintToString(c.frames);
    }
}

// The client's check returns the error text itself, or nullptr for a reply it accepts. The texts
// are the ones the client raises, so changing one breaks the client tests too.
TEST(DomoCodec, client_reply_table)
{
    // Two frames are the minimum: {C} is too short, while {C, "echo"} passes with an empty body.
    const std::vector<std::pair<frames_t, const char*>> cases = {
        {{}, "qel::domo::Client reply too short"},
        {{C}, "qel::domo::Client reply too short"},
        {{"MDPC02", "echo"}, "qel::domo::Client reply not MDPC01"},
        {{W, "echo", "x"}, "qel::domo::Client reply not MDPC01"},
        {{C, "echo"}, nullptr},
        {{C, "echo", "a", ""}, nullptr},
    };
    for (const auto& [frames, fault] : cases) {
        const char* got = client_reply_fault(to_multipart(frames));
        // Compares accepted against refused first; the texts are compared only when both sides
        // report a fault.
        EXPECT_EQ(got == nullptr, fault == nullptr) << ::testing::PrintToString(frames);
        if (got != nullptr && fault != nullptr) {
            EXPECT_STREQ(got, fault);
        }
    }
}

// A match needs equal length as well as equal bytes, so a text that is a prefix of the other fails
// in either direction.
TEST(DomoCodec, frame_is_compares_whole_frames)
{
    EXPECT_TRUE(frame_is(zmq::message_t(std::string("MDPW01")), "MDPW01"));
    EXPECT_FALSE(frame_is(zmq::message_t(std::string("MDPW01x")), "MDPW01"));
    EXPECT_FALSE(frame_is(zmq::message_t(std::string("MDPW0")), "MDPW01"));
    // A default-constructed message has size 0, so there is no first byte to compare with the
    // command.
    EXPECT_FALSE(frame_is(zmq::message_t(), "\001"));
    EXPECT_TRUE(frame_is(zmq::message_t(), ""));
}
