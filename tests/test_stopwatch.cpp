// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/stopwatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace std::chrono_literals;
using qel::Stopwatch;

namespace {
void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
// Bounds come from the steady clock while the stopwatch reads the system clock.
constexpr auto slack = 1ms;
}  // namespace

TEST(Stopwatch, new_one_reads_zero)
{
    Stopwatch sw;
    EXPECT_EQ(sw.stop(), Stopwatch::duration{0});
    EXPECT_EQ(sw.lap(), Stopwatch::duration{0});
    EXPECT_EQ(sw.accum(), Stopwatch::duration{0});
    // The expected values are those of a floating-point division by zero seconds: 0/0 is NaN and
    // 1/0 is infinity.
    EXPECT_TRUE(std::isnan(sw.hz(0)));
    EXPECT_TRUE(std::isinf(sw.hz(1)));
}

TEST(Stopwatch, accumulates_running_time_only)
{
    Stopwatch sw;
    const auto t0 = std::chrono::steady_clock::now();
    sw.start();
    pause(20ms);
    const auto first = sw.stop();
    const auto gap0 = std::chrono::steady_clock::now();
    pause(60ms);
    // Both ends of gap are read while the stopwatch is stopped, so gap is no longer than the real
    // pause and wall - gap stays an upper bound on the running time.
    const auto gap = std::chrono::steady_clock::now() - gap0;
    sw.start();
    pause(20ms);
    const auto total = sw.stop();
    const auto wall = std::chrono::steady_clock::now() - t0;

    EXPECT_GE(first, 20ms);
    EXPECT_GE(total, first + 20ms);
    EXPECT_LE(total, wall - gap + slack) << "the stopped time between intervals was counted";
    EXPECT_EQ(sw.accum(), total);
    EXPECT_EQ(sw.stop(), Stopwatch::duration{0}) << "stop when stopped changes nothing";
    EXPECT_EQ(sw.accum(), total);
}

TEST(Stopwatch, lap_measures_from_the_previous_lap)
{
    Stopwatch sw;
    sw.start();
    pause(40ms);
    const auto lap1 = sw.lap();
    const auto since_lap1 = std::chrono::steady_clock::now();
    pause(10ms);
    const auto lap2 = sw.lap();
    const auto bound = std::chrono::steady_clock::now() - since_lap1;
    EXPECT_GE(lap1, 40ms);
    EXPECT_GE(lap2, 10ms);
    // A lap counted from start would be at least 50 ms, well over a bound that is normally near 10
    // ms.
    EXPECT_LE(lap2, bound + slack);
}

TEST(Stopwatch, clear_keeps_the_running_interval_and_restart_forgets)
{
    Stopwatch sw;
    sw.start();
    pause(30ms);
    sw.stop();
    // Read before start, so the time since then bounds the running interval from above; had clear
    // kept the earlier 30 ms, accum would be at least 35 ms.
    const auto restarted = std::chrono::steady_clock::now();
    sw.start();
    sw.clear();
    pause(5ms);
    const auto running = sw.accum();
    EXPECT_GE(running, 5ms);
    EXPECT_LE(running, std::chrono::steady_clock::now() - restarted + slack);

    sw.stop();
    sw.restart();
    EXPECT_LT(sw.accum(), 30ms);
    EXPECT_TRUE(sw.started);
}

TEST(Stopwatch, hz_divides_by_accumulated_seconds)
{
    Stopwatch sw;
    // Setting the field directly gives an exact rate without sleeping: 1000 / 0.5 s = 2000.
    sw.dt_accum = 500ms;
    EXPECT_DOUBLE_EQ(sw.hz(1000), 2000.0);
    sw.dt_accum = 1999ns;  // truncated to 1 microsecond
    // Dividing by the full 1999 ns would give about 500250.
    EXPECT_DOUBLE_EQ(sw.hz(1), 1e6);
}
