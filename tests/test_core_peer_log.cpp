// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Rate-limited logging of peer-triggered lines and the bounded peer-byte formatter.
#include "core/peer_log.hpp"

#include "qel_test/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Matches may overlap, since the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(CoreLogLimiter, burst_gives_first_lines_then_one_line_with_the_count)
{
    qel_test::LogCapture capture;
    // Three lines may pass in a window of 200 ms. The 50 calls below must fit in one window, so i
    // = 0, 1 and 2 are written and the other 47 are counted.
    qel::core::LogLimiter limiter(3, 200ms);
    for (int i = 0; i < 50; ++i) limiter.log(spdlog::level::warn, "flood line {}", i);
    const std::string during = capture.text();
    EXPECT_EQ(count(during, "flood line"), 3u) << during;
    EXPECT_NE(during.find("flood line 2"), std::string::npos);
    EXPECT_EQ(during.find("flood line 3"), std::string::npos);
    EXPECT_EQ(count(during, "suppressed"), 0u);
    EXPECT_EQ(limiter.suppressed_total(), 47u);

    // Sleeping longer than the 200 ms window makes the next call open a new one. That call writes
    // its own line and also reports the 47 held back before it.
    std::this_thread::sleep_for(250ms);
    limiter.log(spdlog::level::warn, "flood line {}", 99);
    const std::string after = capture.text();
    EXPECT_NE(after.find("flood line 99"), std::string::npos);
    EXPECT_EQ(count(after, "47 similar lines suppressed"), 1u) << after;
    // The count is reported once, not again in the next window.
    std::this_thread::sleep_for(250ms);
    limiter.log(spdlog::level::warn, "flood line {}", 100);
    // The captured text still holds the earlier report, so a count of 1 means that the third
    // window added none.
    EXPECT_EQ(count(capture.text(), "suppressed"), 1u);
}

TEST(CoreLogLimiter, call_sites_are_limited_apart)
{
    qel_test::LogCapture capture;
    // Each macro use keeps its own allowance across the loop's passes. One shared by both sites
    // would let through three lines in total, not three from each.
    for (int i = 0; i < 20; ++i) {
        QEL_PEER_WARN("site a {}", i);
        QEL_PEER_WARN("site b {}", i);
    }
    const std::string text = capture.text();
    EXPECT_EQ(count(text, "site a"), 3u);
    EXPECT_EQ(count(text, "site b"), 3u);
}

TEST(CoreLogLimiter, hidden_level_is_not_counted)
{
    qel_test::LogCapture capture;
    // With one line per ten seconds, a hidden call that used up the allowance would make the later
    // "shown" line disappear.
    qel::core::LogLimiter limiter(1, 10s);
    const auto old = spdlog::default_logger_raw()->level();
    spdlog::default_logger_raw()->set_level(spdlog::level::err);
    for (int i = 0; i < 5; ++i) limiter.log(spdlog::level::warn, "hidden {}", i);
    // The level belongs to the process-wide default logger, so it has to be put back before the
    // visible line below and for the tests that follow.
    spdlog::default_logger_raw()->set_level(old);
    EXPECT_EQ(limiter.suppressed_total(), 0u);
    limiter.log(spdlog::level::warn, "shown");
    EXPECT_TRUE(capture.contains("shown"));
}

TEST(CorePeerBytes, hex_is_cut_after_the_bound)
{
    // 'A' is 0x41, so 32 of them give 64 hex digits, and the suffix names the full length. Cutting
    // the text back to 64 characters gives the expectation for exactly 32 bytes, which fit without
    // a suffix.
    std::string forty_a_hex;
    for (int i = 0; i < 32; ++i) forty_a_hex += "41";
    forty_a_hex += "...(40 bytes)";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "(empty)"},
        {std::string("\x00\xff", 2), "00ff"},
        {"AB", "4142"},
        {std::string(32, 'A'), forty_a_hex.substr(0, 64)},
        {std::string(40, 'A'), forty_a_hex},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(fmt::format("{}", qel::core::peer_bytes{bytes}), text) << bytes.size();
    }
    const std::string huge(1 << 20, 'x');
    // One MiB gives 64 digits plus "...(1048576 bytes)", 82 characters together, so the output
    // does not grow with the input.
    EXPECT_LT(fmt::format("{}", qel::core::peer_bytes{huge}).size(), 100u);
}
