// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The counter set of a gossip hub, beside the code that counts; docs/metrics.md names every value.
#include "metrics/registry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::metrics {

struct HubCounters final : Source {
    HubCounters() : Source({}) {}
    void collect(std::vector<Sample>& out) const override;

    Gauge clients, tuples;
    Counter evictions;  // a copy of the table's own count
    Registration reg{*this};
};

}  // namespace qel::metrics
