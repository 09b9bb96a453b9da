// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The one home of network byte order (big-endian) fields: the fixed-width puts and gets
// every codec of the library uses (core/frame's part lengths, the ZRE beacon and mailbox
// messages, ZGOSSIP), a writer that appends them to a string, and a reader over untrusted
// bytes that checks every length before it reads and remembers its first failure, so a
// decoder reads a whole message and checks once (as LevelDB's util/coding.h and its
// Status). Pure functions over bytes: no sockets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::core::coding {

// ---- fixed-width fields at a pointer (the caller has checked the room) ----

inline void put_be16(unsigned char* out, std::uint16_t v)
{
    out[0] = static_cast<unsigned char>(v >> 8);
    out[1] = static_cast<unsigned char>(v);
}

inline void put_be32(unsigned char* out, std::uint32_t v)
{
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

inline std::uint16_t get_be16(const unsigned char* in)
{
    return static_cast<std::uint16_t>((std::uint16_t{in[0]} << 8) | std::uint16_t{in[1]});
}

inline std::uint32_t get_be32(const unsigned char* in)
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

// ---- appending to a string ----

class Writer {
  public:
    void u8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v)
    {
        unsigned char b[2];
        put_be16(b, v);
        m_out.append(reinterpret_cast<const char*>(b), sizeof b);
    }
    void u32(std::uint32_t v)
    {
        unsigned char b[4];
        put_be32(b, v);
        m_out.append(reinterpret_cast<const char*>(b), sizeof b);
    }
    void bytes(std::string_view s) { m_out.append(s.data(), s.size()); }
    // A short string: one length byte, then at most 255 bytes (longer ones are cut).
    void str8(std::string_view s)
    {
        s = s.substr(0, 255);
        u8(static_cast<std::uint8_t>(s.size()));
        bytes(s);
    }
    // A long string: a four-byte length, then its bytes.
    void str32(std::string_view s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes(s);
    }
    std::size_t size() const { return m_out.size(); }
    std::string take() { return std::move(m_out); }

  private:
    std::string m_out;
};

// ---- reading untrusted bytes ----

// Why a reader failed, first failure only.
enum class fault_e {
    none,
    truncated,     // a field or a length ran past the end
    absurd_count,  // a count of items more than the bytes left could hold
    refused,       // the caller's own check (fail())
};

// Every read checks the bytes left first. The first read that does not fit fails the
// reader; it and every later read return zero or empty and leave the position alone, so
// a decoder may read every field and look at ok() once, and fault() says what went
// wrong first. Never throws, never reads past the end, allocates only what a read that
// fits returns.
class Reader {
  public:
    explicit Reader(std::string_view in) : m_in(in) {}

    bool ok() const { return m_fault == fault_e::none; }
    fault_e fault() const { return m_fault; }
    std::size_t left() const { return m_in.size() - m_pos; }
    // Fails the reader; one that failed before keeps its first fault. Returns false.
    bool fail(fault_e why = fault_e::refused)
    {
        if (m_fault == fault_e::none) m_fault = why;
        return false;
    }
    // Whether n more bytes are there; fails the reader (truncated) when not.
    bool need(std::size_t n)
    {
        if (!ok()) return false;
        if (n > left()) return fail(fault_e::truncated);
        return true;
    }

    std::uint8_t u8()
    {
        if (!need(1)) return 0;
        return static_cast<std::uint8_t>(m_in[m_pos++]);
    }
    std::uint16_t u16()
    {
        if (!need(2)) return 0;
        const auto v = get_be16(at());
        m_pos += 2;
        return v;
    }
    std::uint32_t u32()
    {
        if (!need(4)) return 0;
        const auto v = get_be32(at());
        m_pos += 4;
        return v;
    }
    // A view of the next n bytes, valid as long as the input is.
    std::string_view view(std::size_t n)
    {
        if (!need(n)) return {};
        const auto v = m_in.substr(m_pos, n);
        m_pos += n;
        return v;
    }
    std::string bytes(std::size_t n) { return std::string(view(n)); }
    std::string str8() { return bytes(u8()); }
    std::string str32() { return bytes(u32()); }
    // A four-byte count of items of at least min_item bytes each (min_item > 0); a count
    // the bytes left could not hold fails the reader (absurd_count), so no caller
    // reserves room for it.
    std::size_t count32(std::size_t min_item)
    {
        const std::size_t n = u32();
        if (ok() && n > left() / min_item) fail(fault_e::absurd_count);
        return ok() ? n : 0;
    }

  private:
    const unsigned char* at() const { return reinterpret_cast<const unsigned char*>(m_in.data()) + m_pos; }

    std::string_view m_in;
    std::size_t m_pos{0};
    fault_e m_fault{fault_e::none};
};

}  // namespace qel::core::coding
