// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "domo/codec.hpp"

#include "qel/domo/protocol.hpp"

#include <cstring>

namespace qel::domo::codec {

// Sorts received messages by their frames alone. The broker and worker checks read the header,
// then the command or service frame, then count what that kind needs, and the first test that
// fails decides the verdict. A frame is indexed only once the count shows it exists, so a new test
// has to follow its own count check. Messages are taken as const and stay whole for the caller to
// take apart, and the reasons are string literals that nobody has to free.
bool frame_is(const zmq::message_t& frame, const char* constant) noexcept
{
    // Comparing the lengths first keeps memcmp inside the frame and makes a longer frame that
    // merely starts with the constant fail. strlen stops at a zero byte, so a constant cannot
    // contain one.
    const std::size_t n = std::strlen(constant);
    return frame.size() == n && std::memcmp(frame.data(), constant, n) == 0;
}

BrokerVerdict check_broker_input(const zmq::multipart_t& mmsg) noexcept
{
    const std::size_t n = mmsg.size();
    if (n == 0) {
        return {broker_msg_e::invalid, ""};
    }
    if (frame_is(mmsg[0], mdp::client::ident)) {
        if (n < 2) {
            return {broker_msg_e::short_msg, "client request without service"};
        }
        // Exactly two frames here, header and service; with a third frame, even an empty one, the
        // request passes.
        if (n < 3) {
            const zmq::message_t& service = mmsg[1];
            if (frame_is(service, "mmi.service")) {
                return {broker_msg_e::short_msg, "mmi.service without the name asked about"};
            }
            // A REQUEST without body reads as no request at the worker, which would stay
            // busy forever; the other "mmi." services need no body.
            if (service.size() < 4 || std::memcmp(service.data(), "mmi.", 4) != 0) {
                return {broker_msg_e::short_msg, "client request without body"};
            }
        }
        return {broker_msg_e::client_request, ""};
    }
    if (!frame_is(mmsg[0], mdp::worker::ident)) {
        return {broker_msg_e::invalid, ""};
    }
    if (n < 2) {
        return {broker_msg_e::short_msg, "worker message without command"};
    }
    const zmq::message_t& cmd = mmsg[1];
    if (frame_is(cmd, mdp::worker::ready)) {
        if (n < 3) {
            return {broker_msg_e::short_msg, "READY without service"};
        }
        return {broker_msg_e::ready, ""};
    }
    if (frame_is(cmd, mdp::worker::reply)) {
        if (n < 3) {
            return {broker_msg_e::short_msg, "REPLY without client address"};
        }
        if (n < 4) {
            return {broker_msg_e::short_msg, "REPLY without delimiter"};
        }
        // The frames are header, command, client address, delimiter, so index 3 exists only after
        // the n < 4 test.
        if (mmsg[3].size() != 0) {
            return {broker_msg_e::short_msg, "REPLY delimiter not empty"};
        }
        return {broker_msg_e::reply, ""};
    }
    if (frame_is(cmd, mdp::worker::heartbeat)) {
        return {broker_msg_e::heartbeat, ""};
    }
    if (frame_is(cmd, mdp::worker::disconnect)) {
        return {broker_msg_e::disconnect, ""};
    }
    return {broker_msg_e::unknown_command, ""};
}

WorkerVerdict check_worker_input(const zmq::multipart_t& mmsg) noexcept
{
    const std::size_t n = mmsg.size();
    if (n == 0 || !frame_is(mmsg[0], mdp::worker::ident)) {
        return {worker_msg_e::malformed, "not MDPW01"};
    }
    if (n < 2) {
        return {worker_msg_e::malformed, "no command"};
    }
    const zmq::message_t& cmd = mmsg[1];
    if (frame_is(cmd, mdp::worker::request)) {
        if (n < 3) {
            return {worker_msg_e::malformed, "REQUEST without client address"};
        }
        if (n < 4) {
            return {worker_msg_e::malformed, "REQUEST without delimiter"};
        }
        if (mmsg[3].size() != 0) {
            return {worker_msg_e::malformed, "REQUEST delimiter not empty"};
        }
        // A full REQUEST has five frames: header, 0x02, client address, empty, body. Unlike the
        // broker's check of a REPLY, a missing body is refused here.
        if (n < 5) {
            return {worker_msg_e::malformed, "REQUEST without body"};
        }
        return {worker_msg_e::request, ""};
    }
    if (frame_is(cmd, mdp::worker::heartbeat)) {
        return {worker_msg_e::heartbeat, ""};
    }
    if (frame_is(cmd, mdp::worker::disconnect)) {
        return {worker_msg_e::disconnect, ""};
    }
    return {worker_msg_e::unknown_command, ""};
}

// The service name only has to be present; it is not compared.
const char* client_reply_fault(const zmq::multipart_t& mmsg) noexcept
{
    if (mmsg.size() < 2) {
        return "qel::domo::Client reply too short";
    }
    if (!frame_is(mmsg[0], mdp::client::ident)) {
        return "qel::domo::Client reply not MDPC01";
    }
    return nullptr;
}

}  // namespace qel::domo::codec
