// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Accumulating interval timer on the system clock. Single-threaded.
#include "qel/export.hpp"

#include <chrono>
#include <cstddef>

namespace qel {

class QEL_API Stopwatch {
  public:
    using clock = std::chrono::system_clock;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<clock, duration>;

    bool started{false};
    time_point t_start{};
    time_point t_lap{};
    duration dt_accum{0};

    Stopwatch() = default;

    // Zeroes the finished intervals; a running interval keeps running.
    void clear();
    time_point now() const;
    // Begins a new interval (from either state); also resets the lap mark.
    time_point start();
    time_point restart();
    // Adds the running interval to the sum; zero and no change when stopped.
    duration stop();
    // Time since the last start or lap; zero when stopped.
    duration lap();
    // Finished intervals plus the running one.
    duration accum() const;
    // count per second of accumulated time (whole microseconds); inf or NaN with none.
    double hz(std::size_t count) const;
};

}  // namespace qel
