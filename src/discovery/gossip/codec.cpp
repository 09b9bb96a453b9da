// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/gossip/codec.hpp"

#include "core/coding.hpp"
#include "core/keys.hpp"

namespace qel::gossip {


// Turns a Message into one frame and back, and names the message ids. Both directions share one
// layout: signature, id and version in the first four bytes, then key, value and ttl for PUBLISH
// alone. decode() reads from front to back and stops at the first part that does not fit.
// split_keyed() works on a value already decoded, not on a frame.
const char* msgid_name(msgid_e id)
{
    switch (id) {
    case msgid_e::hello: return "HELLO";
    case msgid_e::publish: return "PUBLISH";
    case msgid_e::ping: return "PING";
    case msgid_e::pong: return "PONG";
    case msgid_e::invalid: return "INVALID";
    }
    return "?";
}

std::string encode(const Message& msg)
{
    core::coding::Writer w;
    w.u16(SIGNATURE);
    w.u8(static_cast<std::uint8_t>(msg.id));
    w.u8(VERSION);
    if (msg.id == msgid_e::publish) {
        if (msg.key.size() > MAX_KEY || msg.value.size() > 0xFFFFFFFFu) {
            return {};
        }
        w.str8(msg.key);
        w.str32(msg.value);
        w.u32(msg.ttl);
    }
    return w.take();
}

Decoded decode(std::string_view frame, std::size_t max_value)
{
    Decoded d;
    // Signature (2), id (1) and version (1) make four bytes, so the header reads below cannot run
    // short.
    if (frame.size() < 4) {
        d.error = decode_e::short_header;
        return d;
    }
    core::coding::Reader r(frame);
    if (r.u16() != SIGNATURE) {
        d.error = decode_e::bad_signature;
        return d;
    }
    const std::uint8_t id = r.u8();
    if (id < 1 || id > 5) {
        d.error = decode_e::bad_id;
        return d;
    }
    if (r.u8() != VERSION) {
        d.error = decode_e::bad_version;
        return d;
    }
    d.msg.id = static_cast<msgid_e>(id);
    if (d.msg.id == msgid_e::publish) {
        d.msg.key = r.str8();
        const std::uint32_t vlen = r.u32();
        if (!r.ok()) {
            d.error = decode_e::truncated;
            return d;
        }
        if (vlen > max_value) {
            // With max_value 100, a stated length of 500 is truncated when 20 bytes are left, and
            // value_too_long when 600 are.
            d.error = vlen > r.left() ? decode_e::truncated : decode_e::value_too_long;
            return d;
        }
        d.msg.value = r.bytes(vlen);
        d.msg.ttl = r.u32();
        if (!r.ok()) {
            d.error = decode_e::truncated;
            return d;
        }
    }
    if (r.left() != 0) {
        d.error = decode_e::trailing_bytes;
    }
    return d;
}

std::optional<std::pair<std::string, std::string>> split_keyed(const std::string& value)
{
    // The last bar counts, so the endpoint may hold one itself. In a value of 60 bytes it must
    // stand at index 19: 60 - 19 - 1 = 40.
    const auto bar = value.rfind('|');
    if (bar == std::string::npos || value.size() - bar - 1 != 40) {
        return std::nullopt;
    }
    std::string key = value.substr(bar + 1);
    if (!core::curve_key_of(key)) {
        return std::nullopt;
    }
    return std::make_pair(value.substr(0, bar), std::move(key));
}

}  // namespace qel::gossip
