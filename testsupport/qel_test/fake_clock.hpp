// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A clock that stands still until the test moves it: a table's timers are walked row by
// row, without sleeping.
#include "core/clock.hpp"

namespace qel_test {

struct FakeClock final : qel::core::Clock {
    // What now() answers; the test sets it or moves it (at += 1s).
    qel::time_point_t at{};
    qel::time_point_t now() const override { return at; }
};

}  // namespace qel_test
