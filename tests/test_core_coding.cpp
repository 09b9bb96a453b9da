// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// core/coding.hpp, the one home of big-endian fields: known bytes both ways, and a reader
// over untrusted bytes that never reads past the end and keeps its first fault.
#include "core/coding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace coding = qel::core::coding;
using coding::fault_e;

// Compares against an exact byte string: integers with the high byte first, then text behind a
// one-byte length from str8 and a four-byte length from str32.
TEST(CoreCoding, writer_puts_network_byte_order)
{
    coding::Writer w;
    w.u8(0x01);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.str8("ab");
    w.str32("c");
    // The 15 bytes are 1 + 2 + 4 for the integers, 1 + 2 for str8 and 4 + 1 for str32. The size is
    // passed because the data holds zero bytes, and the literal is split because a and c are hex
    // digits that would join the escape before them.
    EXPECT_EQ(w.take(), std::string("\x01\x02\x03\x04\x05\x06\x07\x02"
                                    "ab\x00\x00\x00\x01"
                                    "c",
                                    15));
}

// Over-long text is shortened without an error: of 300 bytes, 255 stay behind one length byte, 256
// in all.
TEST(CoreCoding, str8_cuts_at_255_bytes)
{
    coding::Writer w;
    w.str8(std::string(300, 'x'));
    const std::string out = w.take();
    ASSERT_EQ(out.size(), 256u);
    // Plain char may be signed, so without the cast 0xFF could compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 255u);
}

TEST(CoreCoding, fixed_width_gets_invert_puts)
{
    for (const std::uint32_t v : {0u, 1u, 0xFFu, 0x100u, 0x12345678u, 0xFFFFFFFFu}) {
        unsigned char b[4];
        coding::put_be32(b, v);
        EXPECT_EQ(b[0], static_cast<unsigned char>(v >> 24));
        EXPECT_EQ(coding::get_be32(b), v);
        // Keeps the low half: 0x12345678 becomes 0x5678, whose first byte must be 0x56.
        const auto v16 = static_cast<std::uint16_t>(v);
        coding::put_be16(b, v16);
        EXPECT_EQ(b[0], static_cast<unsigned char>(v16 >> 8));
        EXPECT_EQ(coding::get_be16(b), v16);
    }
}

TEST(CoreCoding, reader_reads_what_the_writer_wrote)
{
    coding::Writer w;
    w.u8(7);
    w.u16(0xBEEF);
    w.u32(0xDEADBEEF);
    w.str8("key");
    w.str32(std::string(300, 'v'));
    const std::string bytes = w.take();
    coding::Reader r(bytes);
    EXPECT_EQ(r.u8(), 7);
    EXPECT_EQ(r.u16(), 0xBEEF);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.str8(), "key");
    EXPECT_EQ(r.str32(), std::string(300, 'v'));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.left(), 0u);
}

// Each malformed input and the first fault the reader keeps, however many reads follow.
TEST(CoreCoding, reader_keeps_its_first_fault)
{
    struct Case {
        const char* name;
        std::string bytes;
        fault_e fault;
        std::size_t left;  // bytes still unread after the failure
    };
    // A length that was read stays consumed when its body is missing: str8 leaves 4 - 1 = 3 bytes,
    // str32 6 - 4 = 2. A count of 3 items of 4 bytes needs 12, but only 8 follow it.
    const std::vector<Case> cases{
        {"empty input, u16", std::string(), fault_e::truncated, 0},
        {"u16 of one byte", std::string("\x01", 1), fault_e::truncated, 1},
        {"str8 length past the end", std::string("\x05" "abc", 4), fault_e::truncated, 3},
        {"str32 length past the end", std::string("\x00\x00\x01\x00" "ab", 6), fault_e::truncated, 2},
        {"count larger than the bytes left hold", std::string("\x00\x00\x00\x03" "abcdefgh", 12),
         fault_e::absurd_count, 8},
        {"count of 4 GiB", std::string("\xFF\xFF\xFF\xFF", 4), fault_e::absurd_count, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coding::Reader r(c.bytes);
        // The fault is tested before the size because the 4 GiB count is also four bytes long and
        // would otherwise go to str8. A new case must fit this choice of read.
        if (c.fault == fault_e::absurd_count) {
            EXPECT_EQ(r.count32(4), 0u);
        } else if (c.bytes.size() < 2) {
            EXPECT_EQ(r.u16(), 0);
        } else if (c.bytes.size() == 4) {
            EXPECT_EQ(r.str8(), "");
        } else {
            EXPECT_EQ(r.str32(), "");
        }
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.fault(), c.fault);
        // Later reads fail too, take nothing and keep the first fault.
        EXPECT_EQ(r.u8(), 0);
        EXPECT_EQ(r.view(0), std::string_view());
        r.fail(fault_e::refused);
        EXPECT_EQ(r.fault(), c.fault);
        // In the str8 case three bytes remain, so the u8 above had data it could have taken.
        EXPECT_EQ(r.left(), c.left);
    }
}

TEST(CoreCoding, count_that_fits_is_returned)
{
    const std::string bytes("\x00\x00\x00\x02" "abcdefgh", 12);
    coding::Reader r(bytes);
    // The exact limit: 2 items of 4 bytes need 8, and 8 are left after the count itself.
    EXPECT_EQ(r.count32(4), 2u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.left(), 8u);
}

TEST(CoreCoding, callers_refusal_is_sticky)
{
    const std::string bytes("\x01\x02", 2);
    coding::Reader r(bytes);
    // Without an argument fail records refused, and it returns false. Both bytes stay unread
    // although a u8 would fit.
    EXPECT_FALSE(r.fail());
    EXPECT_EQ(r.fault(), fault_e::refused);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.left(), 2u);
}
