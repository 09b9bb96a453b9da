// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/codec.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace qel::zre;
using qel::decode_e;
using qel::decode_text;

// Declared up here because the corpus replay calls it before the include at the end of the file
// brings in its body. Signature and C linkage have to match that definition, or the two would be
// different functions.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Builds wire data from byte values instead of a string literal, since an embedded zero would end
// a literal early. Values above 127, such as 0xAA, keep their bit pattern through the cast to
// char.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// Writes a four-byte length, high byte first, but fills only the lowest of the four. That holds
// for strings of up to 255 bytes; a longer one needs its length bytes spelled out, as the
// malformed cases below do.
std::string lstr(const std::string& s)  // longstr
{
    std::string out = bytes({0, 0, 0, static_cast<int>(s.size())});
    return out + s;
}

// One length byte followed by the text, so the argument may hold at most 255 bytes. An empty
// string becomes a single zero byte.
std::string sstr(const std::string& s)
{
    return std::string(1, static_cast<char>(s.size())) + s;
}

// The HELLO of a Zyre node named "A" with header role=a and no groups, as captured.
const std::string captured_hello = bytes({0xAA, 0xA1, 0x01, 0x02, 0x00, 0x01}) +
                                   sstr("tcp://10.99.0.1:49152") + bytes({0, 0, 0, 0}) +
                                   bytes({0}) + sstr("A") + bytes({0, 0, 0, 1}) + sstr("role") +
                                   lstr("a");

// A wire image with the id and sequence it must decode to. The wire has to be in exactly the form
// the encoder writes, because the test compares the re-encoded bytes with it.
struct RoundTrip {
    const char* what;
    std::string wire;
    msgid_e id;
    std::uint16_t sequence;
};

}  // namespace

TEST(ZreCodec, CapturedHelloHasItsKnownFields)
{
    // Guards the fixture itself: 6 header bytes, 22 for the endpoint, 4 for the group count, 1 for
    // status, 2 for the name, 4 for the header count, 5 for the key and 5 for the value make 49.
    ASSERT_EQ(captured_hello.size(), 49U);
    const Decoded d = decode(captured_hello);
    ASSERT_EQ(d.error, decode_e::ok);
    EXPECT_EQ(d.msg.id, msgid_e::hello);
    EXPECT_EQ(d.msg.sequence, 1);
    EXPECT_EQ(d.msg.endpoint, "tcp://10.99.0.1:49152");
    EXPECT_TRUE(d.msg.groups.empty());
    EXPECT_EQ(d.msg.status, 0);
    EXPECT_EQ(d.msg.name, "A");
    // The extra parentheses keep the commas inside the braces from being read by the preprocessor
    // as separate macro arguments.
    EXPECT_EQ(d.msg.headers, (qel::headerset_t{{"role", "a"}}));

    // Built by hand rather than taken from the decoder, so a mistake shared by both directions
    // cannot hide. Groups and status are left unset, so their defaults must encode as a zero count
    // and a zero byte.
    Message m;
    m.id = msgid_e::hello;
    m.sequence = 1;
    m.endpoint = "tcp://10.99.0.1:49152";
    m.name = "A";
    m.headers = {{"role", "a"}};
    EXPECT_EQ(encode(m), captured_hello);
}

TEST(ZreCodec, EveryMessageRoundTripsByteForByte)
{
    const auto hdr = [](int id, int seq_hi, int seq_lo) {
        return bytes({0xAA, 0xA1, id, 0x02, seq_hi, seq_lo});
    };
    // Sequence bytes go high first: 1, 0 in the shout case is 256, and 0xFF, 0xFF is 65535. Header
    // keys in the wire must stand in the order the encoder emits them; the long hello lists the
    // empty key, then k1, then qel.port.out.address, which is ascending.
    const std::vector<RoundTrip> cases = {
        {"captured hello", captured_hello, msgid_e::hello, 1},
        {"hello with groups, status and headers",
         hdr(1, 0, 1) + sstr("tcp://127.0.0.1:49153") + bytes({0, 0, 0, 2}) + lstr("g1") +
             lstr("") + bytes({7}) + sstr("node") + bytes({0, 0, 0, 3}) + sstr("") + lstr("") +
             sstr("k1") + lstr("v1") + sstr("qel.port.out.address") +
             lstr("tcp://10.0.0.1:50000"),
         msgid_e::hello, 1},
        {"hello with nothing", hdr(1, 0, 1) + sstr("") + bytes({0, 0, 0, 0, 0}) + sstr("") +
                                   bytes({0, 0, 0, 0}),
         msgid_e::hello, 1},
        {"whisper", hdr(2, 0, 9), msgid_e::whisper, 9},
        {"shout", hdr(3, 1, 0) + sstr("GLOBAL"), msgid_e::shout, 256},
        {"join", hdr(4, 0, 3) + sstr("grp") + bytes({1}), msgid_e::join, 3},
        {"leave", hdr(5, 0, 4) + sstr("grp") + bytes({2}), msgid_e::leave, 4},
        {"captured ping", bytes({0xAA, 0xA1, 0x06, 0x02, 0x00, 0x02}), msgid_e::ping, 2},
        {"ping-ok at the wrap", hdr(7, 0xFF, 0xFF), msgid_e::ping_ok, 65535},
        {"elect", hdr(8, 0, 5) + sstr("grp") + sstr("5F096527A0E04E27B46E87383BAF6051"),
         msgid_e::elect, 5},
        {"leader", hdr(9, 0, 6) + sstr("grp") + sstr("ABC"), msgid_e::leader, 6},
        {"goodbye", hdr(10, 0, 7), msgid_e::goodbye, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.wire);
        ASSERT_EQ(d.error, decode_e::ok) << decode_text(d.error);
        EXPECT_EQ(d.msg.id, c.id);
        EXPECT_EQ(d.msg.sequence, c.sequence);
        EXPECT_EQ(encode(d.msg), c.wire);
    }
}

// A round trip would still pass if decoder and encoder mixed up the same two fields. Checking
// group, status and peer_id by name rules that out.
TEST(ZreCodec, DecodedFieldsOfTheShorterMessages)
{
    const Decoded join = decode(bytes({0xAA, 0xA1, 4, 2, 0, 3}) + sstr("grp") + bytes({9}));
    ASSERT_EQ(join.error, decode_e::ok);
    EXPECT_EQ(join.msg.group, "grp");
    EXPECT_EQ(join.msg.status, 9);
    const Decoded leader = decode(bytes({0xAA, 0xA1, 9, 2, 0, 1}) + sstr("g") + sstr("id"));
    ASSERT_EQ(leader.error, decode_e::ok);
    EXPECT_EQ(leader.msg.group, "g");
    EXPECT_EQ(leader.msg.peer_id, "id");
}

TEST(ZreCodec, MalformedBodiesAreRejectedWithTheirReason)
{
    struct Bad {
        const char* what;
        std::string wire;
        decode_e error;
    };
    // The shortest valid message: six header bytes and no body. Dropping one byte gives
    // short_header, and adding one gives trailing_bytes.
    const std::string ping = bytes({0xAA, 0xA1, 6, 2, 0, 1});
    const std::string hello_head = bytes({0xAA, 0xA1, 1, 2, 0, 1});
    // Each wire is meant to break one rule, so the expected reason is unambiguous. A count too
    // large for the bytes that follow is absurd_count, even when one complete header is present,
    // while a single length running past the end is truncated: the header value claims 0, 0, 1, 0,
    // that is 256 bytes, and only five follow.
    const std::vector<Bad> cases = {
        {"empty", "", decode_e::short_header},
        {"five bytes", ping.substr(0, 5), decode_e::short_header},
        {"bad signature", bytes({0xAA, 0xA0, 6, 2, 0, 1}), decode_e::bad_signature},
        {"swapped signature", bytes({0xA1, 0xAA, 6, 2, 0, 1}), decode_e::bad_signature},
        {"version 1", bytes({0xAA, 0xA1, 6, 1, 0, 1}), decode_e::bad_version},
        {"version 3", bytes({0xAA, 0xA1, 6, 3, 0, 1}), decode_e::bad_version},
        {"id 0", bytes({0xAA, 0xA1, 0, 2, 0, 1}), decode_e::bad_id},
        {"id 11", bytes({0xAA, 0xA1, 11, 2, 0, 1}), decode_e::bad_id},
        {"id 255", bytes({0xAA, 0xA1, 255, 2, 0, 1}), decode_e::bad_id},
        {"trailing byte after ping", ping + "x", decode_e::trailing_bytes},
        {"trailing byte after hello", captured_hello + "x", decode_e::trailing_bytes},
        {"endpoint length past the end", hello_head + bytes({0xFF}) + "tcp",
         decode_e::truncated},
        {"group count absurd", hello_head + sstr("tcp://a:1") + bytes({0xFF, 0xFF, 0xFF, 0xFF}),
         decode_e::absurd_count},
        {"group length past the end",
         hello_head + sstr("tcp://a:1") + bytes({0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF}) + "abcd",
         decode_e::truncated},
        {"header count absurd",
         hello_head + sstr("tcp://a:1") + bytes({0, 0, 0, 0, 0}) + sstr("n") +
             bytes({0x7F, 0xFF, 0xFF, 0xFF}) + sstr("k") + lstr("v"),
         decode_e::absurd_count},
        {"header value past the end",
         hello_head + sstr("tcp://a:1") + bytes({0, 0, 0, 0, 0}) + sstr("n") +
             bytes({0, 0, 0, 1}) + sstr("k") + bytes({0, 0, 1, 0}) + "short",
         decode_e::truncated},
        {"shout without group", bytes({0xAA, 0xA1, 3, 2, 0, 1}), decode_e::truncated},
        {"join without status", bytes({0xAA, 0xA1, 4, 2, 0, 1}) + sstr("g"),
         decode_e::truncated},
        {"elect without id", bytes({0xAA, 0xA1, 8, 2, 0, 1}) + sstr("g"),
         decode_e::truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.wire);
        EXPECT_EQ(d.error, c.error) << decode_text(d.error);
        // A failed decode must hand back no partial fields. The hello with a trailing byte tests
        // this hardest, because its name, endpoint and headers are all well formed before the
        // surplus byte.
        EXPECT_TRUE(d.msg.name.empty() && d.msg.headers.empty() && d.msg.endpoint.empty());
    }
}

TEST(ZreCodec, EveryCutOfAHelloIsRejected)
{
    // Zyre keeps what it parsed of a cut HELLO; a half-read header table is no
    // announcement to trust, so every strict prefix must fail.
    for (std::size_t n = 0; n < captured_hello.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_NE(decode(captured_hello.substr(0, n)).error, decode_e::ok);
    }
}

TEST(ZreCodec, RepeatedHeaderKeyKeepsTheFirstValue)
{
    const std::string wire = bytes({0xAA, 0xA1, 1, 2, 0, 1}) + sstr("tcp://a:1") +
                             bytes({0, 0, 0, 0, 0}) + sstr("n") + bytes({0, 0, 0, 2}) +
                             sstr("k") + lstr("first") + sstr("k") + lstr("second");
    const Decoded d = decode(wire);
    ASSERT_EQ(d.error, decode_e::ok);
    EXPECT_EQ(d.msg.headers, (qel::headerset_t{{"k", "first"}}));
}

TEST(ZreCodec, LongShortStringsAreCutTo255Bytes)
{
    // A short string's length has to fit one byte, and 300 would wrap to 44 and throw off every
    // field after it, so the encoder cuts the name to 255. The header value of 70000 bytes also
    // shows that long lengths go beyond 16 bits.
    Message m;
    m.id = msgid_e::hello;
    m.name = std::string(300, 'n');
    m.headers = {{"k", std::string(70000, 'v')}};
    const Decoded d = decode(encode(m));
    ASSERT_EQ(d.error, decode_e::ok);
    EXPECT_EQ(d.msg.name, std::string(255, 'n'));
    EXPECT_EQ(d.msg.headers.at("k").size(), 70000U);  // longstr values are not cut
}

TEST(ZreCodec, RandomAndFlippedBytesNeverBreakTheDecoder)
{
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(12345);
    for (std::size_t i = 0; i < captured_hello.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string w = captured_hello;
            w[i] = static_cast<char>(w[i] ^ (1 << bit));
            const Decoded d = decode(w);
            if (d.error == decode_e::ok) {
                // Only asks that an accepted message encodes to something acceptable again.
                // Comparing bytes would be too strict, because a repeated header key is dropped on
                // decoding and the result can be shorter than the input.
                EXPECT_EQ(decode(encode(d.msg)).error, decode_e::ok);
            }
        }
    }
    for (int i = 0; i < 20000; ++i) {
        // Signature, version and an id from 1 to 10 are kept valid so that the random bytes, 0 to
        // 63 of them, reach the body parsing instead of failing at the header.
        std::string w = bytes({0xAA, 0xA1, 1 + static_cast<int>(rng() % 10), 2, 0, 1});
        const std::size_t n = rng() % 64;
        for (std::size_t j = 0; j < n; ++j) {
            w.push_back(static_cast<char>(rng()));
        }
        const Decoded d = decode(w);
        if (d.error == decode_e::ok) {
            EXPECT_EQ(decode(encode(d.msg)).error, decode_e::ok);
        }
    }
}

TEST(ZreCodec, BeaconKnownBytesAndRejects)
{
    raw_uuid_t uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Sixteen different values, 0xF0 to 0xFF, so swapped or reversed bytes would show in the
        // comparison.
        uuid[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    const std::string wire = encode_beacon(Beacon{uuid, 49152});
    // A beacon is 22 bytes: four of prefix and version, sixteen of uuid, and the port high byte
    // first, where 49152 is 0xC000.
    const std::string want = std::string("ZRE\x01", 4) +
                             std::string(reinterpret_cast<const char*>(uuid.data()), 16) +
                             bytes({0xC0, 0x00});
    EXPECT_EQ(wire, want);
    const auto b = decode_beacon(wire);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->uuid, uuid);
    EXPECT_EQ(b->port, 49152);
    // Port 0 is a valid beacon and must decode as such, not be turned down as a missing port.
    const auto leaving = decode_beacon(encode_beacon(Beacon{uuid, 0}));
    ASSERT_TRUE(leaving);
    EXPECT_EQ(leaving->port, 0);

    std::string other_version = wire;
    other_version[3] = '\x03';
    std::string bad_sig = wire;
    bad_sig[2] = 'F';
    // Length is checked in both directions, with 21 bytes and 23 bytes around the valid 22. The
    // other two short edits keep the length right and change only the version or one signature
    // byte.
    const std::vector<std::string> bad = {
        "", "ZRE", wire.substr(0, 21), wire + '\0', other_version, bad_sig,
        other_version + std::string(32, 'k'),  // a CURVE beacon we do not speak
    };
    for (const auto& w : bad) {
        EXPECT_FALSE(decode_beacon(w)) << w.size();
    }
}

TEST(ZreCodec, UuidTextIsUpperHexFirstByteFirst)
{
    const raw_uuid_t uuid = {0x5F, 0x09, 0x65, 0x27, 0xA0, 0xE0, 0x4E, 0x27,
                             0xB4, 0x6E, 0x87, 0x38, 0x3B, 0xAF, 0x60, 0x51};
    EXPECT_EQ(uuid_text(uuid), "5F096527A0E04E27B46E87383BAF6051");
    const raw_uuid_t a = random_uuid();
    const raw_uuid_t b = random_uuid();
    EXPECT_NE(a, b);
    // Character 12 of the text is the high half of byte 6, which holds the version, 4 for a random
    // UUID. The top two bits of byte 8 must be 10, the standard variant.
    EXPECT_EQ(uuid_text(a)[12], '4');
    EXPECT_EQ(a[8] & 0xC0, 0x80);
}

TEST(ZreCodec, FuzzCorpusReplays)
{
    const std::string dir = QEL_SOURCE_DIR "/fuzz/corpus/zre";
    DIR* d = ::opendir(dir.c_str());
    // Has to stop the test here, since readdir must not be given a null directory.
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (const dirent* e = ::readdir(d)) {
        // Skips the entries for the directory itself and its parent along with hidden files.
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        // The inner parentheses keep this from being parsed as a function declaration. Within the
        // loop the name hides the bytes helper above.
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // EXPECT rather than ASSERT, so one failing file neither stops the rest nor skips
        // closedir.
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()),
                  0)
            << e->d_name;
        ++files;
    }
    ::closedir(d);
    // Without a minimum, an empty corpus directory would pass with nothing replayed.
    EXPECT_GE(files, 10);
}

// The fuzz entry point itself, so the replay above runs exactly what the fuzzer runs.
#include "../fuzz/fuzz_zre.cpp"
