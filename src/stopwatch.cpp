// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/stopwatch.hpp"

namespace qel {

// Adds up the time between start and stop pairs in dt_accum, while t_start and t_lap mark the open
// span and the last lap; clearing leaves the running state and both marks alone.
void Stopwatch::clear() { dt_accum = duration{0}; }

Stopwatch::time_point Stopwatch::now() const
{
    return std::chrono::time_point_cast<duration>(clock::now());
}

Stopwatch::time_point Stopwatch::start()
{
    started = true;
    t_start = t_lap = now();
    return t_start;
}

Stopwatch::time_point Stopwatch::restart()
{
    clear();
    return start();
}

Stopwatch::duration Stopwatch::stop()
{
    // A second stop gives zero rather than the total, which accum() still returns.
    if (!started) return duration{0};
    dt_accum += now() - t_start;
    started = false;
    return dt_accum;
}

Stopwatch::duration Stopwatch::lap()
{
    if (!started) return duration{0};
    const auto t = now();
    const auto dt = t - t_lap;
    t_lap = t;
    return dt;
}

Stopwatch::duration Stopwatch::accum() const
{
    if (!started) return dt_accum;
    return dt_accum + (now() - t_start);
}

double Stopwatch::hz(std::size_t count) const
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(accum()).count();
    // 500 counts over 250000 us are 0.25 s, so 2000 per second.
    const double seconds = static_cast<double>(us) / 1000000.0;
    return static_cast<double>(count) / seconds;
}

}  // namespace qel
