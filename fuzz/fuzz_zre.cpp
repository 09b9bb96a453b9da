// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// libFuzzer entry point for the ZRE decoders (beacon and mailbox body). Build with clang
// (one command line):
//   clang++ -std=c++17 -g -fsanitize=fuzzer,address,undefined -DZMQ_BUILD_DRAFT_API
//     -Iinc -Isrc -I<zmq prefix>/include fuzz/fuzz_zre.cpp src/discovery/zre/codec.cpp -o fuzz_zre
//   ./fuzz_zre fuzz/corpus/zre
// tests/test_zre_codec.cpp replays fuzz/corpus/zre through the same function under gcc.
#include "discovery/zre/codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const qel::zre::Decoded d = qel::zre::decode(in);
    // Whatever decodes must encode to something that decodes again.
    if (d.error == qel::decode_e::ok &&
        qel::zre::decode(qel::zre::encode(d.msg)).error != qel::decode_e::ok) {
        std::abort();
    }
    if (const auto b = qel::zre::decode_beacon(in)) {
        if (qel::zre::encode_beacon(*b) != in) {
            std::abort();
        }
    }
    return 0;
}
