// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/gossip/codec.hpp"

namespace qel::gossip {

namespace {

void put4(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

class Reader {
  public:
    explicit Reader(std::string_view in) : m_in(in) {}
    std::size_t left() const { return m_in.size() - m_pos; }
    bool u8(std::uint8_t& v)
    {
        if (left() < 1) {
            return false;
        }
        v = static_cast<std::uint8_t>(m_in[m_pos++]);
        return true;
    }
    bool u32(std::uint32_t& v)
    {
        if (left() < 4) {
            return false;
        }
        v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | static_cast<std::uint8_t>(m_in[m_pos++]);
        }
        return true;
    }
    bool bytes(std::string& out, std::size_t n)
    {
        if (left() < n) {
            return false;
        }
        out.assign(m_in.substr(m_pos, n));
        m_pos += n;
        return true;
    }

  private:
    std::string_view m_in;
    std::size_t m_pos{0};
};

}  // namespace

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

const char* decode_error_name(decode_error_e err)
{
    switch (err) {
    case decode_error_e::ok: return "ok";
    case decode_error_e::short_header: return "short header";
    case decode_error_e::bad_signature: return "bad signature";
    case decode_error_e::bad_id: return "bad message id";
    case decode_error_e::bad_version: return "bad version";
    case decode_error_e::truncated: return "truncated";
    case decode_error_e::value_too_long: return "value too long";
    case decode_error_e::trailing_bytes: return "trailing bytes";
    }
    return "?";
}

std::string encode(const Message& msg)
{
    std::string out;
    out.push_back(static_cast<char>(SIGNATURE >> 8));
    out.push_back(static_cast<char>(SIGNATURE & 0xFF));
    out.push_back(static_cast<char>(msg.id));
    out.push_back(static_cast<char>(VERSION));
    if (msg.id == msgid_e::publish) {
        if (msg.key.size() > MAX_KEY || msg.value.size() > 0xFFFFFFFFu) {
            return {};
        }
        out.push_back(static_cast<char>(msg.key.size()));
        out += msg.key;
        put4(out, static_cast<std::uint32_t>(msg.value.size()));
        out += msg.value;
        put4(out, msg.ttl);
    }
    return out;
}

Decoded decode(std::string_view frame, std::size_t max_value)
{
    Decoded d;
    if (frame.size() < 4) {
        d.error = decode_error_e::short_header;
        return d;
    }
    Reader r(frame);
    std::uint8_t b0 = 0, b1 = 0, id = 0, version = 0;
    r.u8(b0);
    r.u8(b1);
    if (((b0 << 8) | b1) != SIGNATURE) {
        d.error = decode_error_e::bad_signature;
        return d;
    }
    r.u8(id);
    if (id < 1 || id > 5) {
        d.error = decode_error_e::bad_id;
        return d;
    }
    r.u8(version);
    if (version != VERSION) {
        d.error = decode_error_e::bad_version;
        return d;
    }
    d.msg.id = static_cast<msgid_e>(id);
    if (d.msg.id == msgid_e::publish) {
        std::uint8_t klen = 0;
        std::uint32_t vlen = 0;
        if (!r.u8(klen) || !r.bytes(d.msg.key, klen) || !r.u32(vlen)) {
            d.error = decode_error_e::truncated;
            return d;
        }
        if (vlen > max_value) {
            d.error = vlen > r.left() ? decode_error_e::truncated : decode_error_e::value_too_long;
            return d;
        }
        if (!r.bytes(d.msg.value, vlen) || !r.u32(d.msg.ttl)) {
            d.error = decode_error_e::truncated;
            return d;
        }
    }
    if (r.left() != 0) {
        d.error = decode_error_e::trailing_bytes;
    }
    return d;
}

}  // namespace qel::gossip
