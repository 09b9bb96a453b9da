// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/message.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qel;
using level::MessageLevel;

namespace {

// Checks that a Message keeps its contents through two wire forms, a list of frames and one packed
// frame, and that malformed input is refused. Small helpers build binary strings and a sample
// message, compare two messages, and turn an exception into its text. Some tests pin exact bytes,
// others send a message out and read it back, often into a message that already holds data, so
// leftovers from an earlier receive show up. The last ones watch buffer addresses and shared
// memory while one message is received into repeatedly.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// The coordinate bytes all differ, so a swapped byte order or swapped fields change the frame. The
// second payload frame is empty because an empty frame must still be counted and restored.
Message sample()
{
    Message m("FLOW", MessageLevel::info);
    m.set_label("{\"a\":1}");
    m.set_coord(0x0102030405060708ull, 0x1112131415161718ull);
    m.set_seqno(3);
    m.add(zmq::message_t(std::string("payload")));
    m.add(zmq::message_t());
    return m;
}

// The remote id is left out of the comparison, so tests that care about it check it themselves.
// The size assertion returns from this helper before the loop could index past a shorter payload,
// but it does not stop the calling test.
void expect_same(const Message& a, const Message& b)
{
    EXPECT_EQ(a.level(), b.level());
    EXPECT_EQ(a.form(), b.form());
    EXPECT_EQ(a.label(), b.label());
    EXPECT_EQ(a.origin(), b.origin());
    EXPECT_EQ(a.granule(), b.granule());
    EXPECT_EQ(a.seqno(), b.seqno());
    ASSERT_EQ(a.payload().size(), b.payload().size());
    for (size_t i = 0; i < a.payload().size(); ++i)
        EXPECT_EQ(a.payload()[i].to_string(), b.payload()[i].to_string());
}

// A call that returns normally yields "no exception", which differs from the expected error texts,
// so input accepted by mistake fails the comparison too.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(Prefix, frame_bytes)
{
    Message m("FLOW", MessageLevel::info);
    // The level is a single character between the magic and the four-character form, '4' for info
    // and '8' for fatal. The label follows the form directly, with no separator or length.
    EXPECT_EQ(m.toparts()[0].to_string(), "QEL4FLOW");
    m.set_label("{}");
    m.set_level(MessageLevel::fatal);
    EXPECT_EQ(m.toparts()[0].to_string(), "QEL8FLOW{}");
    EXPECT_EQ(std::string(level::name(MessageLevel::summary)), "summary");
}

TEST(Prefix, loads_table)
{
    struct Case {
        std::string text;
        bool ok;
        uint32_t level;
        std::string form, label;
    };
    // The level character is read as its distance from '0' and may lie beyond the digits: 'A' is
    // 65, and 65 - 48 = 17. "QEL4FLO" has seven characters, one short of the fixed part, and
    // refused texts leave level 0 and a form of four blanks.
    const std::vector<Case> cases = {
        {"QEL4FLOW", true, 4, "FLOW", ""},
        {"QEL0TENS{\"x\":1}", true, 0, "TENS", "{\"x\":1}"},
        {"QELATENS", true, 17, "TENS", ""},
        {"QEL4FLO", false, 0, "    ", ""},
        {"XEL4FLOW", false, 0, "    ", ""},
        {"", false, 0, "    ", ""},
    };
    for (const auto& c : cases) {
        PrefixHeader p;
        EXPECT_EQ(p.loads(c.text), c.ok) << c.text;
        EXPECT_EQ(static_cast<uint32_t>(p.level), c.level) << c.text;
        EXPECT_EQ(p.form, c.form) << c.text;
        EXPECT_EQ(p.label, c.label) << c.text;
    }
}

TEST(Prefix, set_form_pads_and_cuts)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "    "}, {"TE", "TE  "}, {"FLOWING", "FLOW"}, {"TENS", "TENS"}};
    for (const auto& [in, out] : cases) {
        Message m;
        m.set_form(in);
        EXPECT_EQ(m.form(), out);
    }
    // Writing the form straight into a Header skips the padding done by set_form, so the frame
    // comes out as seven bytes, "QEL0ABC", instead of eight.
    Header h;
    h.prefix.form = "ABC";
    Message raw(h);
    EXPECT_EQ(raw.toparts()[0].to_string(), "QEL0ABC");
}

TEST(Coord, frame_is_24_little_endian_bytes)
{
    const auto parts = sample().toparts();
    // Prefix, coordinates and two payload frames make four. The coordinate frame holds origin,
    // granule and sequence number in that order, eight bytes each with the lowest byte first.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1].to_string(),
              bytes({8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                     3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Coord, set_coord_and_seqno)
{
    Message m;
    m.set_coord(5, 7);
    EXPECT_EQ(m.origin(), 5u);
    EXPECT_EQ(m.granule(), 7u);
    // A zero origin leaves the earlier 5 in place, while a zero granule is replaced by the current
    // time. Clock readings before and after bracket it, and the bounds are inclusive because all
    // the readings can fall on the same tick.
    const auto before = static_cast<granule_t>(now_us().count());
    m.set_coord(0, 0);
    EXPECT_EQ(m.origin(), 5u);
    EXPECT_GE(m.granule(), before);
    EXPECT_LE(m.granule(), static_cast<granule_t>(now_us().count()));
    // The sequence number is unsigned, so -1 wraps to 2^64 - 1 and is stored as that value rather
    // than refused.
    m.set_seqno(-1);
    EXPECT_EQ(m.seqno(), 18446744073709551615ull);
}

TEST(Label, json_object)
{
    Message m;
    // An empty label and one that is not JSON both read as a null object, so a caller cannot tell
    // them apart here and must look at label() for the raw text.
    EXPECT_TRUE(m.label_object().is_null());
    m.set_label("plain words");
    EXPECT_TRUE(m.label_object().is_null());
    m.set_label_object(json{{"b", 1}, {"a", "\xc3\xa9"}});
    EXPECT_EQ(m.label(), "{\"a\":\"\xc3\xa9\",\"b\":1}");
    EXPECT_EQ(m.label_object()["b"], 1);
    // Not every unreadable label becomes null: 1e999 is well-formed JSON but too large for a
    // double, and that error reaches the caller.
    m.set_label("1e999");
    EXPECT_THROW(m.label_object(), json::out_of_range);
    // A lone 0xff byte is not valid UTF-8, so serialising throws. The old label must survive,
    // which means the text has to be complete before it replaces anything.
    EXPECT_THROW(m.set_label_object(json("\xff")), json::type_error);
    EXPECT_EQ(m.label(), "1e999");
}

TEST(Multipart, round_trip_and_empty_payload)
{
    const Message m = sample();
    Message back;
    // An identity is set beforehand to show that fromparts clears it: the frames carry none, and a
    // stale one would name the wrong peer.
    back.set_remote_id("someone");
    back.fromparts(m.toparts());
    expect_same(m, back);
    EXPECT_TRUE(back.remote_id().empty());

    // A message without payload still has its prefix and coordinate frames. Reading it into a
    // filled message must drop the two old payload frames.
    Message bare("NONE", MessageLevel::debug);
    EXPECT_EQ(bare.toparts().size(), 2u);
    Message back2 = sample();
    back2.fromparts(bare.toparts());
    EXPECT_TRUE(back2.payload().empty());
}

TEST(Multipart, toparts_into_appends_the_same_frames)
{
    const Message m = sample();
    zmq::multipart_t parts;
    parts.addstr("before");
    m.toparts(parts);
    const auto alone = m.toparts();
    ASSERT_EQ(parts.size(), alone.size() + 1);
    EXPECT_EQ(parts[0].to_string(), "before");
    for (size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(parts[i + 1].to_string(), alone[i].to_string()) << i;
}

TEST(Multipart, one_message_received_into_again_and_again)
{
    // Longer, shorter and empty labels and payloads in turn: nothing of the last one stays.
    Message long_one = sample();
    long_one.set_label(std::string(300, 'L'));
    Message short_one("AB", MessageLevel::error);
    short_one.set_label("s");
    short_one.add(zmq::message_t(std::string("x")));
    Message bare("NONE", MessageLevel::debug);
    Message into;
    // The order makes the payload both shrink and grow, including from empty to two frames and
    // from two frames back to empty.
    for (const Message* m : {&long_one, &short_one, &bare, &long_one, &bare, &short_one}) {
        into.fromparts(m->toparts());
        expect_same(*m, into);
    }
}

TEST(Multipart, malformed_parts_are_rejected_and_leave_the_message)
{
    const auto good = sample().toparts();
    auto make = [&](std::initializer_list<std::string> parts) {
        zmq::multipart_t m;
        for (const auto& p : parts) m.addstr(p);
        return m;
    };
    const std::string coord(24, '\0');
    // multipart_t can be moved but not copied, and a braced initialiser list would copy its
    // elements, so the table is filled with emplace_back inside a lambda.
    const std::vector<std::pair<std::string, zmq::multipart_t>> cases = [&] {
        std::vector<std::pair<std::string, zmq::multipart_t>> v;
        v.emplace_back("no frames", zmq::multipart_t());
        v.emplace_back("prefix only", make({"QEL4FLOW"}));
        v.emplace_back("short coord", make({"QEL4FLOW", std::string(23, '\0')}));
        v.emplace_back("long coord", make({"QEL4FLOW", std::string(25, '\0')}));
        v.emplace_back("short prefix", make({"QEL4FLO", coord}));
        v.emplace_back("bad magic", make({"QEX4FLOW", coord}));
        return v;
    }();
    // Wrong frame counts, wrong coordinate sizes on either side of 24 and bad prefixes share one
    // error text. The message must still equal a fresh sample afterwards, so checking has to come
    // before any field is overwritten.
    for (const auto& [name, parts] : cases) {
        Message m = sample();
        EXPECT_EQ(error_of([&] { m.fromparts(parts); }), "failed to parse prefix from parts") << name;
        expect_same(m, sample());
    }
}

TEST(SingleFrame, length_boundary_254_255)
{
    // A length up to 254 takes one byte. From 255 on, a 0xff marker is followed by four bytes,
    // highest first: 70000 is 0x00011170, written as ff 00 01 11 70. The value 255 needs the long
    // form because its single byte would be read as the marker.
    for (const size_t n : {size_t{254}, size_t{255}, size_t{70000}}) {
        Message m("TEST", MessageLevel::info);
        m.set_coord(1, 2);
        m.add(zmq::message_t(std::string(n, 'z')));
        const std::string enc = m.encode().to_string();
        // Prefix and coordinates are packed like payload parts, each behind its own length: 8 for
        // "QEL4TEST" and 24 for the coordinates.
        std::string expect = bytes({8}) + "QEL4TEST" + bytes({24}) + m.toparts()[1].to_string();
        if (n < 255)
            expect += static_cast<char>(n);
        else
            expect += bytes({0xff, int(n >> 24), int((n >> 16) & 0xff), int((n >> 8) & 0xff),
                             int(n & 0xff)});
        expect += std::string(n, 'z');
        EXPECT_EQ(enc, expect) << n;
    }
}

TEST(SingleFrame, long_form_is_accepted_for_short_lengths)
{
    // The lengths 8, 24 and 2 would each fit in one byte but are spelled with five. A decoder that
    // insisted on the shortest spelling would reject this frame.
    const std::string enc = bytes({0xff, 0, 0, 0, 8}) + "QEL4TEST" + bytes({0xff, 0, 0, 0, 24}) +
                            std::string(24, '\0') + bytes({0xff, 0, 0, 0, 2}) + "hi";
    Message m;
    m.decode(zmq::message_t(enc));
    EXPECT_EQ(m.form(), "TEST");
    ASSERT_EQ(m.payload().size(), 1u);
    EXPECT_EQ(m.payload()[0].to_string(), "hi");
}

TEST(SingleFrame, round_trip_and_routing_id)
{
    Message m = sample();
    // The identity travels as the frame's routing id, outside the encoded bytes, so expect_same
    // cannot see it and it is checked separately on both sides.
    m.set_remote_id(to_remid(42));
    const auto frame = m.encode();
    EXPECT_EQ(frame.routing_id(), 42u);
    Message back;
    back.decode(frame);
    expect_same(m, back);
    EXPECT_EQ(back.remote_id(), to_remid(42));

    Message plain = sample();
    // Five characters do not form a four-byte routing id, so encode leaves the id at 0. Decoding
    // then gives four zero bytes, not an empty identity, so empty() does not detect a missing
    // routing id on this path.
    plain.set_remote_id("five!");
    EXPECT_EQ(plain.encode().routing_id(), 0u);
    back.decode(plain.encode());
    EXPECT_EQ(back.remote_id(), std::string(4, '\0'));
}

TEST(SingleFrame, malformed_frames_are_rejected_with_their_errors)
{
    const std::string coord(24, '\0');
    // The first case promises four size bytes and has two; the second promises nine bytes and has
    // four. The third claims 4294967295 bytes with one left, where adding the length to a position
    // in 32 bits would wrap. The others split into parts correctly, or into none for the empty
    // frame, and fail only at the prefix or coordinates.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bytes({0xff, 0, 0}), "Malformed encoding, overflow in reading size"},
        {bytes({9}) + "QEL4", "Malformed encoding, overflow in reading part"},
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff}) + "x", "Malformed encoding, overflow in reading part"},
        {bytes({8}) + "QEL4TEST", "failed to parse prefix from parts"},
        {bytes({8}) + "QEL4TEST" + bytes({23}) + std::string(23, '\0'), "failed to parse prefix from parts"},
        {bytes({8}) + "BAD4TEST" + bytes({24}) + coord, "failed to parse prefix from parts"},
        {"", "failed to parse prefix from parts"},
    };
    for (const auto& [enc, text] : cases) {
        Message m = sample();
        m.set_remote_id("kept");
        EXPECT_EQ(error_of([&] { m.decode(zmq::message_t(enc)); }), text) << binstr(enc);
        expect_same(m, sample());
    }
}

TEST(SingleFrame, decode_of_random_bytes_never_crashes)
{
    // The fixed seed gives the same 5000 inputs on every run, so a failing one can be reproduced.
    std::mt19937 rng(12345);
    const std::string valid = sample().encode().to_string();
    for (int i = 0; i < 5000; ++i) {
        std::string s = valid;
        // flip a few bytes or cut the frame
        for (int k = 0; k < 1 + i % 4; ++k) s[rng() % s.size()] = static_cast<char>(rng());
        // Cutting comes after the byte changes because the new size can be 0, and rng() % s.size()
        // would then divide by zero.
        if (i % 3 == 0) s.resize(rng() % s.size());
        Message m;
        try {
            // Refusal is allowed through two types: std::out_of_range derives from logic_error, so
            // the runtime_error handler would not catch it. Another exception type would escape
            // and fail the test.
            m.decode(zmq::message_t(s));
        } catch (const std::out_of_range&) {
        } catch (const std::runtime_error&) {
        }
    }
    SUCCEED();
}

// The single frame is written straight from the message; it must be byte for byte what the
// multipart form packed by the binding's encoder gives, at every length boundary.
TEST(SingleFrame, encode_is_the_binding_encoding_of_the_parts)
{
    struct Case {
        const char* name;
        std::string label;
        // Sizes only: frame i is filled with the letter 'a' + i, so nonempty frames written in the
        // wrong order would differ.
        std::vector<std::size_t> payload;
    };
    // The fixed part of the prefix takes 8 bytes, so labels of 246 and 247 give parts of 254 and
    // 255 bytes, the last one-byte length and the first five-byte one. The payload sizes 254 and
    // 255 cross the same boundary.
    const std::vector<Case> cases = {
        {"no payload, empty label", "", {}},
        {"empty payload frames", "{}", {0, 0}},
        {"prefix of 254 bytes", std::string(246, 'l'), {1}},
        {"prefix of 255 bytes", std::string(247, 'l'), {254, 255}},
        {"large frames", std::string(300, 'l'), {65536, 3, 1 << 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m("TEST", MessageLevel::warning);
        m.set_label(c.label);
        m.set_coord(7, 8);
        m.set_seqno(9);
        for (std::size_t i = 0; i < c.payload.size(); ++i)
            m.add(zmq::message_t(std::string(c.payload[i], static_cast<char>('a' + i))));
        m.set_remote_id(to_remid(77));
        const zmq::message_t frame = m.encode();
        EXPECT_EQ(frame.to_string(), zmq::encode(m.toparts()).to_string());
        EXPECT_EQ(frame.routing_id(), 77u);
        Message back;
        back.decode(frame);
        expect_same(m, back);
    }
}

// try_decode reads what decode reads, and refuses what decode rejects without touching the
// message (decode empties the identity on a bad prefix; a receiver that drops must not).
TEST(SingleFrame, try_decode_takes_good_frames_and_refuses_bad_ones_untouched)
{
    Message good = sample();
    good.set_remote_id(to_remid(5));
    Message got;
    EXPECT_EQ(got.try_decode(good.encode()), qel::decode_e::ok);
    expect_same(good, got);
    EXPECT_EQ(got.remote_id(), to_remid(5));

    const std::string coord(24, '\0');
    using qel::decode_e;
    // The first two outcomes share a text, so the enum value is compared as well. In the run of
    // 5000 zero bytes each byte is a valid length of an empty part; the part limit must therefore
    // stop the scan before the prefix is looked at.
    const std::vector<std::tuple<std::string, decode_e, std::string>> cases = {
        {bytes({0xff, 0, 0}), decode_e::size_past_end, "part length past the end of the frame"},
        {bytes({9}) + "QEL4", decode_e::part_past_end, "part length past the end of the frame"},
        {std::string(5000, '\0'), decode_e::too_many_parts, "too many parts in one frame"},
        {bytes({8}) + "QEL4TEST", decode_e::bad_prefix, "failed to parse prefix from parts"},
        {bytes({8}) + "QEL4TEST" + bytes({23}) + std::string(23, '\0'), decode_e::bad_prefix, "failed to parse prefix from parts"},
        {bytes({8}) + "BAD4TEST" + bytes({24}) + coord, decode_e::bad_prefix, "failed to parse prefix from parts"},
        {bytes({7}) + "QEL4TES" + bytes({24}) + coord, decode_e::bad_prefix, "failed to parse prefix from parts"},
        {"", decode_e::bad_prefix, "failed to parse prefix from parts"},
    };
    for (const auto& [enc, outcome, text] : cases) {
        Message m = sample();
        m.set_remote_id("kept");
        // Failure is reported by the return value, and here even the identity must survive, so it
        // is compared in addition to expect_same.
        const decode_e why = m.try_decode(zmq::message_t(enc));
        EXPECT_EQ(why, outcome) << binstr(enc);
        EXPECT_EQ(std::string(qel::decode_text(why)), text) << binstr(enc);
        expect_same(m, sample());
        EXPECT_EQ(m.remote_id(), "kept");
    }
}

// try_fromparts reads what fromparts reads; large payload frames change hands (the same
// bytes in memory), small ones are copied, and a refused message leaves everything as it was.
TEST(Multipart, try_fromparts_takes_large_frames_over_and_refuses_untouched)
{
    Message src = sample();
    // These sizes sit on both sides of the point where frames are taken over instead of copied:
    // 8191 is still copied, 8192 is not.
    src.add(zmq::message_t(std::string(8191, 's')));
    src.add(zmq::message_t(std::string(8192, 'b')));
    auto parts = src.toparts();
    // Addresses are noted before the call, because a frame that is taken over no longer belongs to
    // parts afterwards. Prefix, coordinates and the two sample frames come first, so the added
    // ones are parts 4 and 5, and payload frames 2 and 3.
    const void* small_bytes = parts[4].data();
    const void* large_bytes = parts[5].data();
    Message got;
    got.set_remote_id("old");
    EXPECT_EQ(got.try_fromparts(parts), qel::decode_e::ok);
    expect_same(src, got);
    EXPECT_EQ(got.remote_id(), "");
    EXPECT_NE(got.payload()[2].data(), small_bytes);
    EXPECT_EQ(got.payload()[3].data(), large_bytes);

    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"no frames", {}},
        {"no coordinate frame", {"QEL4TEST"}},
        {"short coordinate frame", {"QEL4TEST", std::string(23, '\0')}},
        {"bad magic", {"BAD4TEST", std::string(24, '\0')}},
        {"short prefix", {"QEL4TES", std::string(24, '\0'), "p"}},
    };
    for (const auto& [name, frames] : cases) {
        zmq::multipart_t bad;
        for (const auto& f : frames) bad.addstr(f);
        Message m = sample();
        m.set_remote_id("kept");
        EXPECT_EQ(m.try_fromparts(bad), qel::decode_e::bad_prefix) << name;
        expect_same(m, sample());
        EXPECT_EQ(m.remote_id(), "kept") << name;
    }
}

// A message received into again and again keeps its own payload frames when the sizes
// repeat. Whatever the sizes and counts do, every message reads back exactly as it was sent,
// and frames that are not the message's own copies (added by the caller, or taken over from
// the messaging library and shared) are never written into.
TEST(Receive, received_into_again_keeps_every_message_exact_and_foreign_frames_untouched)
{
    // Neighbouring entries are chosen against buffer reuse: equal sizes with new bytes, 64
    // shrinking to 63 while a frame is added, no frames at all, then one frame of 100 twice. The
    // last two hold five bytes in total but split them 2 + 3 and 3 + 2, so comparing totals alone
    // would go wrong.
    const std::vector<std::vector<std::string>> payloads = {
        {"first", std::string(64, 'a')}, {"other", std::string(64, 'b')}, {"three", std::string(63, 'c'), ""},
        {"three", std::string(63, 'd'), ""}, {}, {std::string(100, 'e')}, {std::string(100, 'f')},
        {"ab", "cde"}, {"abc", "de"},
    };
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single ? "single frame" : "multipart");
        // Declared outside the inner loop so that frames from one message are still there when the
        // next arrives; a fresh message each time would leave reuse untested.
        Message got;
        for (const auto& pl : payloads) {
            Message m("TEST");
            for (const auto& p : pl) m.add(zmq::message_t(p));
            zmq::multipart_t parts = m.toparts();
            ASSERT_EQ(single ? got.try_decode(m.encode()) : got.try_fromparts(parts), qel::decode_e::ok);
            expect_same(m, got);
        }
    }

    // The caller's own frame: a buffer the message does not own.
    std::string caller(64, 'u');
    Message one("TEST");
    one.add(zmq::message_t(std::string(64, 'o')));
    Message m("TEST");
    m.add(zmq::message_t(std::string(64, 'x')));
    m.add(zmq::message_t(std::string(64, 'y')));
    Message got;
    ASSERT_EQ(got.try_decode(one.encode()), qel::decode_e::ok);
    // This constructor wraps the caller's memory without copying, and the null free function means
    // nobody releases it, so caller must outlive the frame. The payload now has two 64-byte
    // frames, the same shape as m, and reuse judged by size alone would write 'y' over the
    // caller's string.
    got.add(zmq::message_t(caller.data(), caller.size(), nullptr));
    ASSERT_EQ(got.try_decode(m.encode()), qel::decode_e::ok);
    EXPECT_EQ(caller, std::string(64, 'u'));
    expect_same(m, got);
    // The same trap with the foreign frame in the first slot and no frame of the message's own
    // beside it.
    got.clear_payload();
    got.add(zmq::message_t(caller.data(), caller.size(), nullptr));
    ASSERT_EQ(got.try_decode(one.encode()), qel::decode_e::ok);
    EXPECT_EQ(caller, std::string(64, 'u'));
    expect_same(one, got);

    // A large frame taken over while someone else shares its bytes, then a message of the
    // same size received into it.
    zmq::message_t big(std::string(9000, 'B'));
    zmq::message_t sharer;
    // For a message this large, copy shares one reference-counted buffer instead of duplicating
    // the bytes, so a write through either one would show in both.
    sharer.copy(big);
    Message head("TEST");
    zmq::multipart_t parts = head.toparts();
    parts.add(std::move(big));
    // At 9000 bytes the frame is above the takeover size, so got now holds the very buffer that
    // sharer still reads.
    ASSERT_EQ(got.try_fromparts(parts), qel::decode_e::ok);
    Message again("TEST");
    again.add(zmq::message_t(std::string(9000, 'N')));
    // The new payload has exactly 9000 bytes too. Writing it in place would turn the sharer's 'B'
    // bytes into 'N', so a taken-over frame has to be replaced, not refilled.
    ASSERT_EQ(got.try_decode(again.encode()), qel::decode_e::ok);
    EXPECT_EQ(sharer.to_string(), std::string(9000, 'B'));
    expect_same(again, got);
}
