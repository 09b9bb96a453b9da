// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The byte encodings of core/frame.hpp: part lengths against known bytes, the prefix frame,
// routing-id bytes, and the two single-frame writers (parts and Message) agreeing byte for
// byte.
#include "core/frame.hpp"
#include "core/routed.hpp"
#include "wire/message_wire.hpp"
#include "qel/message.hpp"

#include "core/bounds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace frame = qel::core::frame;

namespace {

// Gives the bytes put_part_size writes for a part of this size. The function returns a pointer
// just past its last byte, so the distance from buf is the encoded length, one or five. Five bytes
// is the longest form, hence the buffer size.
std::string length_bytes(std::size_t size)
{
    unsigned char buf[5] = {};
    const unsigned char* end = frame::put_part_size(buf, size);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
}

}  // namespace

TEST(CoreFrame, part_lengths_are_one_byte_below_255_and_five_from_it)
{
    struct Case {
        std::size_t size;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {0, std::string(1, '\0')},
        {254, "\xfe"},
        {255, std::string("\xff\x00\x00\x00\xff", 5)},
        {65536, std::string("\xff\x00\x01\x00\x00", 5)},
        {0xFFFFFFFFu, "\xff\xff\xff\xff\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(length_bytes(c.size), c.bytes);
        EXPECT_EQ(frame::encoded_size(c.size), c.size + c.bytes.size());
        // What the writer wrote, the walk reads back as one part of that size (its bytes
        // absent past 0, so only the length is checked here).
        std::size_t nparts = 0;
        const auto fault = frame::check(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                        c.bytes.size(), 4, nparts);
        EXPECT_EQ(fault, c.size == 0 ? qel::decode_e::ok : qel::decode_e::part_past_end);
    }
}

// The size has to fit the four length bytes, so 4294967295 is the last one accepted. The operand
// is made a size_t before 1 is added, because the sum would wrap to 0 in 32-bit arithmetic. Only a
// number is passed, so no huge buffer is needed.
TEST(CoreFrame, part_over_four_gigabytes_cannot_be_encoded)
{
    try {
        (void)frame::encoded_size(std::size_t{0xFFFFFFFFu} + 1);
        FAIL() << "no error";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "Invalid size, message part too large");
    }
}

// A prefix frame is QEL, one level character and a four-character type, with optional text after
// it. Eight bytes is therefore the minimum, and the letters are case-sensitive.
TEST(CoreFrame, prefix_frames_table)
{
    struct Case {
        std::string bytes;
        bool ok;
    };
    const std::vector<Case> cases{
        {"QEL4FLOW", true},
        {"QEL4FLOW{\"a\":1}", true},
        {"QEL4FLO", false},
        {"QEX4FLOW", false},
        {"qel4FLOW", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(frame::prefix_ok(c.bytes.data(), c.bytes.size()), c.ok);
    }
    // Four bytes of fixed start, four of type and two of text make 10. put_prefix gets no buffer
    // length, so the caller sizes the buffer with prefix_size first.
    std::string out(frame::prefix_size("TENS", "{}"), '\0');
    frame::put_prefix(reinterpret_cast<unsigned char*>(&out[0]), 8, "TENS", "{}");
    EXPECT_EQ(out, "QEL8TENS{}");
    // The level is the character's distance from '0' and is not limited to digits: 'A' is 65 - 48
    // = 17.
    EXPECT_EQ(frame::prefix_level("QELAxxxx"), 17u);
    EXPECT_EQ(frame::prefix_level("QEL0xxxx"), 0u);
}

// An identity is the routing id as four bytes, low byte first. Input of another length, here five
// bytes or none, gives 0 instead of an error, so callers must treat 0 as no id.
TEST(CoreFrame, routing_ids_and_identities)
{
    EXPECT_EQ(frame::identity_of(1), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(frame::routing_id_of(std::string("\x01\x00\x00\x00", 4)), 1u);
    EXPECT_EQ(frame::routing_id_of(frame::identity_of(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(frame::routing_id_of("abcde"), 0u);
    EXPECT_EQ(frame::routing_id_of(""), 0u);
}

TEST(CoreFrame, little_endian_fields)
{
    unsigned char out[8] = {};
    frame::put_le64(0x0102030405060708ull, out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
    EXPECT_EQ(frame::get_le64(out), 0x0102030405060708ull);
}

// The ports write SERVER and CLIENT frames straight from the message; every other path
// packs the multipart form. Both must give the same bytes, at every length boundary.
TEST(CoreFrame, message_writer_and_parts_writer_agree)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{254},
                                   std::size_t{255}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        qel::Message msg("DATA", qel::level::MessageLevel::info);
        msg.set_label(std::string(size % 300, 'l'));
        msg.set_coord(7, 11);
        msg.set_seqno(3);
        msg.add(zmq::message_t(std::string(size, 'p')));
        msg.add(zmq::message_t());
        const zmq::message_t direct = qel::wire::encode_message(msg);
        const zmq::message_t packed = qel::core::encode_parts(msg.toparts());
        ASSERT_EQ(direct.to_string(), packed.to_string());

        zmq::multipart_t back;
        ASSERT_EQ(qel::core::decode_parts(direct, back, qel::bounds::MAX_PARTS), qel::decode_e::ok);
        const zmq::multipart_t expected = msg.toparts();
        ASSERT_EQ(back.size(), expected.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].to_string(), expected[i].to_string()) << "part " << i;
        }
    }
}
