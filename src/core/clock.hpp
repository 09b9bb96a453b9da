// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The one clock of timers and expiry, behind the one small interface the record tables
// and the loops that drive them take, so a test walks a table's whole life on a clock of
// its own (testsupport's FakeClock). It answers points in time (qel::time_point_t); spans
// are durations, and the compiler keeps the two apart.
#include "qel/types.hpp"

#include <chrono>
#include <type_traits>

namespace qel::core {

// Steady: a wall-clock step never shortens or stretches a time-out. Deadlines read it too.
using mono_clock = std::chrono::steady_clock;
static_assert(std::is_same_v<time_point_t, mono_clock::time_point>,
              "the public time point is a point on the library's clock");

class Clock {
  public:
    virtual ~Clock() = default;
    virtual time_point_t now() const = 0;
};

// The process's steady clock. Stateless: every owner may share the one instance.
class SteadyClock final : public Clock {
  public:
    time_point_t now() const override { return mono_clock::now(); }
};

inline const Clock& steady_clock()
{
    static const SteadyClock clock;
    return clock;
}

}  // namespace qel::core
