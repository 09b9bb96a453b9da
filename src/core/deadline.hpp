// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A wait's end on the one clock (core/clock.hpp): monotonic, so a wall-clock step never
// shortens or stretches a time-out.
#include "core/clock.hpp"
#include "qel/types.hpp"

#include <chrono>

namespace qel::core {

// A point in time a wait gives up at, or none.
class Deadline {
  public:
    static Deadline never() { return Deadline{}; }
    // Zero or negative means already passed: "do not wait".
    static Deadline in(time_unit_t d) { return Deadline{mono_clock::now() + d}; }
    // An empty time-out (no_limit) waits without limit.
    static Deadline from(const timeout_t& t) { return t ? in(*t) : never(); }
    // A timer's next point (a beacon, a tick); max() means none.
    static Deadline at(mono_clock::time_point t) { return t == mono_clock::time_point::max() ? never() : Deadline{t}; }

    bool unlimited() const { return m_unlimited; }
    bool expired() const { return !m_unlimited && mono_clock::now() >= m_at; }
    // Zero once passed; time_unit_t::max() when unlimited. Rounded up, so a wait of the
    // remaining time never ends a fraction of a millisecond early.
    time_unit_t remaining() const
    {
        if (m_unlimited) return time_unit_t::max();
        const auto left = m_at - mono_clock::now();
        if (left <= mono_clock::duration::zero()) return time_unit_t{0};
        return std::chrono::ceil<time_unit_t>(left);
    }
    mono_clock::time_point at() const { return m_unlimited ? mono_clock::time_point::max() : m_at; }

  private:
    Deadline() = default;
    explicit Deadline(mono_clock::time_point at) : m_unlimited(false), m_at(at) {}

    bool m_unlimited = true;
    mono_clock::time_point m_at{};
};

}  // namespace qel::core
