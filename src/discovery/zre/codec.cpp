// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/codec.hpp"

#include "core/coding.hpp"

#include <random>

namespace qel::zre {

namespace {

// Turns beacons and mailbox messages into bytes and back, keeping no state between calls. encode()
// and decode() switch over the same message ids and must handle the fields of each in the same
// order, so a change to one needs its twin in the other. While decoding, the Reader holds on to
// its first fault, which lets decode() read straight through and ask error_of() once at the end.
// Refused input yields no partial result: nullopt for a beacon, an error beside a default Message
// for a frame.
constexpr std::uint8_t SIG0 = 0xAA;
constexpr std::uint8_t SIG1 = 0xA1;
constexpr std::uint8_t VERSION = 2;
// Two signature bytes, id, version and a 16-bit sequence: 2 + 1 + 1 + 2.
constexpr std::size_t HEADER_SIZE = 6;

using core::coding::Reader;
using core::coding::Writer;

// The reader's first fault as the decoder names it.
decode_e error_of(const Reader& r)
{
    switch (r.fault()) {
    case core::coding::fault_e::none: return decode_e::ok;
    case core::coding::fault_e::absurd_count: return decode_e::absurd_count;
    case core::coding::fault_e::truncated:
    // A refused read has no code of its own here and is reported as truncated.
    case core::coding::fault_e::refused: break;
    }
    return decode_e::truncated;
}

}  // namespace

// High nibble first, so 0x4F gives "4F"; parse_uuid() in gossip_mode.cpp reads this form back.
std::string uuid_text(const raw_uuid_t& uuid)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (const auto b : uuid) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

raw_uuid_t random_uuid()
{
    std::random_device rd;
    raw_uuid_t uuid{};
    // Each draw fills four bytes, so four draws make the 16.
    for (std::size_t i = 0; i < uuid.size(); i += 4) {
        const std::uint32_t r = rd();
        for (std::size_t j = 0; j < 4; ++j) {
            uuid[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
        }
    }
    // Six of the 128 random bits are overwritten: 0xA7 becomes 0x47 here, and 0xC5 becomes 0x85 on
    // the next line.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string encode_beacon(const Beacon& beacon)
{
    // The key's length alone picks the version; any length but 32 gives the 22-byte form, 3 + 1 +
    // 16 + 2.
    const bool v3 = beacon.public_key.size() == CURVE_KEY_SIZE;
    std::string out = "ZRE";
    out.push_back(v3 ? '\x03' : '\x01');
    out.append(reinterpret_cast<const char*>(beacon.uuid.data()), beacon.uuid.size());
    unsigned char port[2];
    // High byte first: port 8080 is sent as 1F 90.
    core::coding::put_be16(port, beacon.port);
    out.append(reinterpret_cast<const char*>(port), sizeof port);
    if (v3) out += beacon.public_key;
    return out;
}

std::optional<Beacon> decode_beacon(std::string_view bytes)
{
    // The size is tested first, which keeps the fixed offsets below within the data.
    if (bytes.size() != BEACON_SIZE || bytes.substr(0, 3) != "ZRE" || bytes[3] != '\x01') {
        return std::nullopt;
    }
    Beacon beacon;
    for (std::size_t i = 0; i < beacon.uuid.size(); ++i) {
        beacon.uuid[i] = static_cast<std::uint8_t>(bytes[4 + i]);
    }
    beacon.port = core::coding::get_be16(reinterpret_cast<const unsigned char*>(bytes.data()) + 20);
    return beacon;
}

std::optional<Beacon> decode_secure_beacon(std::string_view bytes)
{
    if (bytes.size() != BEACON_V3_SIZE || bytes[3] != '\x03') {
        return std::nullopt;
    }
    // With its version byte set back to 1, the front of the beacon is a version 1 beacon, so
    // decode_beacon() checks the "ZRE" prefix and reads uuid and port. The key is what follows,
    // bytes 22 to 53.
    std::string v1(bytes.substr(0, BEACON_SIZE));
    v1[3] = '\x01';
    auto beacon = decode_beacon(v1);
    if (beacon) beacon->public_key = std::string(bytes.substr(BEACON_SIZE));
    return beacon;
}

std::string encode(const Message& msg)
{
    Writer w;
    w.u8(SIG0);
    w.u8(SIG1);
    w.u8(static_cast<std::uint8_t>(msg.id));
    w.u8(VERSION);
    w.u16(msg.sequence);
    switch (msg.id) {
    case msgid_e::hello:
        w.str8(msg.endpoint);
        w.u32(static_cast<std::uint32_t>(msg.groups.size()));
        for (const auto& g : msg.groups) {
            w.str32(g);
        }
        w.u8(msg.status);
        w.str8(msg.name);
        w.u32(static_cast<std::uint32_t>(msg.headers.size()));
        for (const auto& [key, value] : msg.headers) {
            w.str8(key);
            w.str32(value);
        }
        break;
    case msgid_e::shout:
        w.str8(msg.group);
        break;
    case msgid_e::join:
    case msgid_e::leave:
        w.str8(msg.group);
        w.u8(msg.status);
        break;
    case msgid_e::elect:
    case msgid_e::leader:
        w.str8(msg.group);
        w.str8(msg.peer_id);
        break;
    // Nothing follows the header for these, so the body is 6 bytes long.
    case msgid_e::whisper:
    case msgid_e::ping:
    case msgid_e::ping_ok:
    case msgid_e::goodbye:
        break;
    }
    return w.take();
}

Decoded decode(std::string_view body)
{
    Decoded out;
    // With six bytes present the header reads below cannot run short. A frame wrong in several
    // ways gets the first error in the order signature, version, id.
    if (body.size() < HEADER_SIZE) {
        out.error = decode_e::short_header;
        return out;
    }
    Reader r(body);
    const std::uint8_t s0 = r.u8();
    const std::uint8_t s1 = r.u8();
    if (s0 != SIG0 || s1 != SIG1) {
        out.error = decode_e::bad_signature;
        return out;
    }
    const std::uint8_t id = r.u8();
    const std::uint8_t version = r.u8();
    if (version != VERSION) {
        out.error = decode_e::bad_version;
        return out;
    }
    // The enumerators run from 1 to 10 without a gap, so an id that passes here is a valid msgid_e
    // for the cast and has a case in the switch.
    if (id < 1 || id > 10) {
        out.error = decode_e::bad_id;
        return out;
    }
    Message& m = out.msg;
    m.id = static_cast<msgid_e>(id);
    m.sequence = r.u16();
    switch (m.id) {
    case msgid_e::hello: {
        m.endpoint = r.str8();
        // A group takes at least its 4-byte length, which lets the reader refuse an absurd count
        // before reserve() allocates for it.
        const std::size_t ngroups = r.count32(4);
        m.groups.reserve(ngroups);
        for (std::size_t i = 0; i < ngroups && r.ok(); ++i) {
            m.groups.push_back(r.str32());
        }
        m.status = r.u8();
        m.name = r.str8();
        // The least a header takes is 5 bytes: one for the key's length, four for the value's.
        const std::size_t nheaders = r.count32(5);
        for (std::size_t i = 0; i < nheaders && r.ok(); ++i) {
            std::string key = r.str8();
            std::string value = r.str32();
            // A pair cut off by the end of the frame is not stored; emplace() instead of
            // assignment is what keeps the first of two equal keys.
            if (r.ok()) {
                m.headers.emplace(std::move(key), std::move(value));
            }
        }
        break;
    }
    case msgid_e::shout:
        m.group = r.str8();
        break;
    case msgid_e::join:
    case msgid_e::leave:
        m.group = r.str8();
        m.status = r.u8();
        break;
    case msgid_e::elect:
    case msgid_e::leader:
        m.group = r.str8();
        m.peer_id = r.str8();
        break;
    case msgid_e::whisper:
    case msgid_e::ping:
    case msgid_e::ping_ok:
    case msgid_e::goodbye:
        break;
    }
    out.error = error_of(r);
    // Left-over bytes count only after a clean read; otherwise the reader's fault stands as the
    // error.
    if (r.ok() && r.left() != 0) {
        out.error = decode_e::trailing_bytes;
    }
    if (out.error != decode_e::ok) {
        out.msg = Message{};
    }
    return out;
}

}  // namespace qel::zre
