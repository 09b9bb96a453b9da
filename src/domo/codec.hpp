// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Frame checks shared by the Majordomo broker, client and worker: pure functions on the
// frame list left once the routed receive has removed the envelope (docs/majordomo.md).
// They decide whether a message has the frames its header and command need, so the
// callers can drop what is short before they touch any record.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <cstddef>

namespace qel::domo::codec {

// True when the frame holds exactly the characters of the protocol constant.
bool frame_is(const zmq::message_t& frame, const char* constant) noexcept;

// What the broker makes of one received message.
enum class broker_msg_e {
    invalid,          // no frames, or a header that is neither "MDPC01" nor "MDPW01"
    short_msg,        // a known header or command without the frames it needs
    client_request,   // "MDPC01", service[, name asked about for "mmi.service"], body...
    ready,            // "MDPW01", 0x01, service
    reply,            // "MDPW01", 0x03, client address, empty, body...
    heartbeat,        // "MDPW01", 0x04
    disconnect,       // "MDPW01", 0x05
    unknown_command,  // "MDPW01", any other command frame
};

struct BrokerVerdict {
    broker_msg_e kind;
    const char* why;  // for short_msg: what is missing; otherwise ""
};

BrokerVerdict check_broker_input(const zmq::multipart_t& mmsg) noexcept;

// What a worker makes of one message from its broker.
enum class worker_msg_e {
    malformed,        // not "MDPW01", or without the frames its command needs
    request,          // "MDPW01", 0x02, client address, empty, body...
    heartbeat,
    disconnect,
    unknown_command,
};

struct WorkerVerdict {
    worker_msg_e kind;
    const char* why;  // for malformed: what is wrong; otherwise ""
};

WorkerVerdict check_worker_input(const zmq::multipart_t& mmsg) noexcept;

// The error text for a client reply that cannot be read, or nullptr when it is a reply:
// at least "MDPC01" and the service name.
const char* client_reply_fault(const zmq::multipart_t& mmsg) noexcept;

}  // namespace qel::domo::codec
