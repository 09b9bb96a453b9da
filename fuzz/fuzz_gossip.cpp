// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// libFuzzer entry point for the ZGOSSIP decoder. Build with clang (one command line):
//   clang++ -std=c++17 -g -fsanitize=fuzzer,address,undefined -Isrc
//     fuzz/fuzz_gossip.cpp src/discovery/gossip/codec.cpp -o fuzz_gossip
//   ./fuzz_gossip fuzz/corpus/gossip
// tests/test_gossip.cpp replays fuzz/corpus/gossip through the same function under gcc.
#include "discovery/gossip/codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace g = qel::gossip;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // A small cap as well as the hub's, so the value-cap path is reached too.
    for (const std::size_t cap : {std::size_t{8}, std::size_t{256}}) {
        const g::Decoded d = g::decode(in, cap);
        if (d.error != qel::decode_e::ok) {
            continue;
        }
        if (d.msg.value.size() > cap || d.msg.key.size() > g::MAX_KEY) {
            std::abort();
        }
        // What decodes is exactly what encodes back.
        if (g::encode(d.msg) != in) {
            std::abort();
        }
    }
    return 0;
}
