// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Pure byte codec of ZRE version 2: the UDP beacon and the body frame of every mailbox
// message. No sockets here. The wire layout is written down in docs/zre.md.
#include "qel/error.hpp"
#include "qel/util.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::zre {

using raw_uuid_t = std::array<std::uint8_t, 16>;

// 32 upper-case hex digits, first byte first: the text form peers are named by.
std::string uuid_text(const raw_uuid_t& uuid);
// A random version-4 identifier.
raw_uuid_t random_uuid();

// ---- beacon ----

constexpr std::size_t BEACON_SIZE = 22;
// Version 3, a secure node's: the version 1 fields, then the 32-byte CURVE public key.
constexpr std::size_t BEACON_V3_SIZE = 54;
constexpr std::size_t CURVE_KEY_SIZE = 32;

struct Beacon {
    Beacon() = default;
    Beacon(const raw_uuid_t& id, std::uint16_t mailbox_port, std::string key = {})
        : uuid(id), port(mailbox_port), public_key(std::move(key))
    {
    }

    raw_uuid_t uuid{};
    // The sender's mailbox TCP port; 0 announces that the sender leaves.
    std::uint16_t port{0};
    // Empty: version 1; 32 bytes: version 3 with this public key.
    std::string public_key;
};

std::string encode_beacon(const Beacon& beacon);
// Empty unless exactly 22 bytes with "ZRE" and version 1: what a plain node hears.
std::optional<Beacon> decode_beacon(std::string_view bytes);
// Empty unless exactly 54 bytes with "ZRE" and version 3: what a secure node hears.
// As Zyre, each mode drops the other's beacons, so the two never meet.
std::optional<Beacon> decode_secure_beacon(std::string_view bytes);

// ---- mailbox messages ----

enum class msgid_e : std::uint8_t {
    hello = 1,
    whisper = 2,
    shout = 3,
    join = 4,
    leave = 5,
    ping = 6,
    ping_ok = 7,
    elect = 8,
    leader = 9,
    goodbye = 10,
};

// The body frame of one message; fields not carried by its id stay default.
// Content frames of WHISPER and SHOUT travel after the body and are not part of it.
struct Message {
    msgid_e id{msgid_e::ping};
    std::uint16_t sequence{0};
    std::string endpoint;              // HELLO
    std::vector<std::string> groups;   // HELLO
    std::uint8_t status{0};            // HELLO, JOIN, LEAVE
    std::string name;                  // HELLO
    headerset_t headers;               // HELLO
    std::string group;                 // SHOUT, JOIN, LEAVE, ELECT, LEADER
    std::string peer_id;               // ELECT (challenger), LEADER (leader)
};

// A decode ends in qel::decode_e (qel/error.hpp): ok, or why the frame was refused.

struct Decoded {
    decode_e error{decode_e::ok};
    Message msg;
};

// Short strings (endpoint, name, group, keys, ids) are cut to 255 bytes, as Zyre does;
// callers that cannot accept a cut key check it first.
std::string encode(const Message& msg);
// Never throws on any input; allocations are bounded by the frame's size.
// A repeated header key keeps its first value.
Decoded decode(std::string_view body);

}  // namespace qel::zre
