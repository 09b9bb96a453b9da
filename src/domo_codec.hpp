#pragma once
// Frame checks shared by the Majordomo broker, client and worker: pure functions on the
// frame list left once the routed receive has removed the envelope (docs/majordomo.md).
// They decide whether a message has the frames its header and command need, so the
// callers can drop what is short before they touch any record.
#include <zmq.hpp>
#include <zmq_addon.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>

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

// Binary frames (identities, addresses, commands) for log lines: hex, cut after a bound
// so a hostile peer cannot inflate a log line. Formatted only when the line is written.
struct hex_view {
    const std::string& bytes;
};

inline constexpr std::size_t hex_view_limit = 32;

}  // namespace qel::domo::codec

template <>
struct fmt::formatter<qel::domo::codec::hex_view> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const qel::domo::codec::hex_view& h, FormatContext& ctx) const
    {
        auto out = ctx.out();
        const std::size_t n = std::min(h.bytes.size(), qel::domo::codec::hex_view_limit);
        for (std::size_t i = 0; i < n; ++i) {
            out = fmt::format_to(out, "{:02x}", static_cast<unsigned char>(h.bytes[i]));
        }
        if (n < h.bytes.size()) {
            out = fmt::format_to(out, "...({} bytes)", h.bytes.size());
        }
        if (h.bytes.empty()) {
            out = fmt::format_to(out, "(empty)");
        }
        return out;
    }
};
