// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The encodings of qel's own message forms (docs/wire-formats.md): the part-length
// framing of the single-frame form, the "QEL" prefix frame, the little-endian fields of
// the coordinate frame and the routing-id bytes of a remote identity. Its big-endian part
// lengths are written by core/coding.hpp, home of every big-endian field. Pure functions
// over bytes: no sockets, no allocation beyond the strings they return. core::Routed and
// Message both use them.
#include "core/coding.hpp"
#include "qel/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::core::frame {

// ---- part-length framing ----
// Each part: its length in one byte (0 to 254), or 0xFF and the length as four bytes
// big-endian, then its bytes. No count, no padding.

inline constexpr unsigned char LONG_LENGTH = 0xFF;

// What can be wrong with a single-frame encoding, in the order a walk meets it:
// decode_e's size_past_end, part_past_end, too_many_parts (qel/error.hpp).

// The bytes one part of size bytes takes, length included. std::range_error "Invalid
// size, message part too large" past 4294967295 bytes.
inline std::size_t encoded_size(std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::range_error("Invalid size, message part too large");
    return size + (size < LONG_LENGTH ? 1 : 5);
}

// Writes the length of a part of size bytes at out; returns where its bytes go.
inline unsigned char* put_part_size(unsigned char* out, std::size_t size)
{
    if (size < LONG_LENGTH) {
        *out++ = static_cast<unsigned char>(size);
        return out;
    }
    *out++ = LONG_LENGTH;
    coding::put_be32(out, static_cast<std::uint32_t>(size));
    return out + 4;
}

// Walks a whole encoding without unpacking it: every length within [p, p + n), at most
// max_parts parts. Counts the parts into nparts.
inline decode_e check(const unsigned char* p, std::size_t n, std::size_t max_parts,
                     std::size_t& nparts)
{
    const unsigned char* const end = p + n;
    nparts = 0;
    while (p < end) {
        std::size_t size = *p++;
        if (size == LONG_LENGTH) {
            if (end - p < 4) return decode_e::size_past_end;
            size = coding::get_be32(p);
            p += 4;
        }
        if (static_cast<std::size_t>(end - p) < size) return decode_e::part_past_end;
        if (++nparts > max_parts) return decode_e::too_many_parts;
        p += size;
    }
    return decode_e::ok;
}

// Reads the parts of an encoding check() passed, in place: views into it.
class Reader {
  public:
    Reader(const unsigned char* p, std::size_t n) : m_p(p), m_end(p + n) {}
    bool more() const { return m_p < m_end; }
    // The next part's bytes and size; only after more().
    const unsigned char* next(std::size_t& size)
    {
        size = *m_p++;
        if (size == LONG_LENGTH) {
            size = coding::get_be32(m_p);
            m_p += 4;
        }
        const unsigned char* part = m_p;
        m_p += size;
        return part;
    }

  private:
    const unsigned char* m_p;
    const unsigned char* m_end;
};

// ---- the prefix frame: "QEL", level character, form, label ----

inline constexpr std::string_view PREFIX_MAGIC{"QEL"};
// Magic, level character and a four-character form.
inline constexpr std::size_t PREFIX_MIN_SIZE = 8;

// At least PREFIX_MIN_SIZE bytes starting with the magic.
inline bool prefix_ok(const void* p, std::size_t size)
{
    return size >= PREFIX_MIN_SIZE && std::memcmp(p, PREFIX_MAGIC.data(), PREFIX_MAGIC.size()) == 0;
}

inline std::size_t prefix_size(std::string_view form, std::string_view label)
{
    return PREFIX_MAGIC.size() + 1 + form.size() + label.size();
}

// Writes the prefix frame's bytes at out (prefix_size of them); returns the end. The
// level is written as '0' plus its value, unchecked.
inline unsigned char* put_prefix(unsigned char* out, std::uint32_t level, std::string_view form,
                                 std::string_view label)
{
    std::memcpy(out, PREFIX_MAGIC.data(), PREFIX_MAGIC.size());
    out += PREFIX_MAGIC.size();
    *out++ = static_cast<unsigned char>('0' + level);
    // An empty view may have no data pointer at all.
    if (!form.empty()) std::memcpy(out, form.data(), form.size());
    out += form.size();
    if (!label.empty()) std::memcpy(out, label.data(), label.size());
    return out + label.size();
}

// The level a prefix frame's fourth byte names (no range check).
inline std::uint32_t prefix_level(const void* p)
{
    const auto c = static_cast<const unsigned char*>(p)[PREFIX_MAGIC.size()];
    return static_cast<std::uint32_t>(static_cast<int>(c) - static_cast<int>('0'));
}

// ---- little-endian 64-bit fields (the coordinate frame) ----

// On a little-endian machine the wire order is the memory order: one copy per field.
inline constexpr bool HOST_IS_LE = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline void put_le64(std::uint64_t v, void* out)
{
    if constexpr (HOST_IS_LE) {
        std::memcpy(out, &v, sizeof v);
    } else {
        auto* o = static_cast<unsigned char*>(out);
        for (int i = 0; i < 8; ++i) o[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xffu);
    }
}

inline std::uint64_t get_le64(const void* in)
{
    std::uint64_t v = 0;
    if constexpr (HOST_IS_LE) {
        std::memcpy(&v, in, sizeof v);
    } else {
        const auto* b = static_cast<const unsigned char*>(in);
        for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    }
    return v;
}

// ---- routing ids and remote identities ----

// The four bytes of a routing id in the machine's byte order.
inline std::string identity_of(std::uint32_t rid)
{
    return std::string(reinterpret_cast<const char*>(&rid), sizeof rid);
}

// Inverse of identity_of; 0 (no peer) unless exactly four bytes.
inline std::uint32_t routing_id_of(std::string_view identity)
{
    std::uint32_t rid = 0;
    if (identity.size() == sizeof rid) std::memcpy(&rid, identity.data(), sizeof rid);
    return rid;
}

}  // namespace qel::core::frame
