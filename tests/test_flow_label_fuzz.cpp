// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Replays the checked-in fuzz corpus through the fuzz entry point under gcc.
#include "fuzz_replay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FlowLabelFuzz, CorpusReplays)
{
    EXPECT_GE(replay_corpus(QEL_SOURCE_DIR "/fuzz/corpus/flow_label", LLVMFuzzerTestOneInput), 10);
}

// The entry point itself, so the replay runs exactly what the fuzzer runs.
#include "../fuzz/fuzz_flow_label.cpp"
