// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Pure byte codec of ZGOSSIP, the tuple protocol of CZMQ's zgossip actor, which ZRE nodes
// use to find each other where broadcasts do not reach. One message is one frame. No
// sockets here; the layout is written down in docs/discovery.md.
#include "qel/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

namespace qel::gossip {

enum class msgid_e : std::uint8_t {
    hello = 1,
    publish = 2,
    ping = 3,
    pong = 4,
    invalid = 5,
};

const char* msgid_name(msgid_e id);

// Signature 0xAAA0, then the id, then the protocol version 1.
constexpr std::uint16_t SIGNATURE = 0xAAA0;
constexpr std::uint8_t VERSION = 1;
// A key travels with a one-byte length.
constexpr std::size_t MAX_KEY = 255;

struct Message {
    msgid_e id{msgid_e::ping};
    // PUBLISH only: the tuple. An empty value withdraws the key.
    std::string key;
    std::string value;
    // PUBLISH only: milliseconds; CZMQ sends 0 and reads nothing into it.
    std::uint32_t ttl{0};
};

// A decode ends in qel::decode_e (qel/error.hpp): ok, or why the frame was refused.

struct Decoded {
    decode_e error{decode_e::ok};
    Message msg;
};

// Empty when the message cannot travel: a key longer than 255 bytes.
std::string encode(const Message& msg);
// Never throws on any input. A value longer than max_value is refused before it is
// copied, so what one frame costs is bounded by the caller, not by the sender.
Decoded decode(std::string_view frame, std::size_t max_value);

// A secure node's tuple value, "ENDPOINT|Z85KEY" as Zyre's secure nodes publish it: the
// endpoint and the 40-character key; nothing when the value ends in no valid key.
std::optional<std::pair<std::string, std::string>> split_keyed(const std::string& value);

}  // namespace qel::gossip
