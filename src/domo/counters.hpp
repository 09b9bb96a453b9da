// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The counter sets of a broker and of its services, beside the code that counts; docs/metrics.md names every value.
#include "metrics/registry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::metrics {

// A broker as a whole.
struct BrokerCounters final : Source {
    BrokerCounters() : Source({}) {}
    void collect(std::vector<Sample>& out) const override;

    Gauge queue_bytes;
    Counter dropped, expired, workers_lost;
    Histogram request_seconds;  // from a request's arrival to its reply passed on
    Registration reg{*this};
};

// One service of a broker, for as long as the broker keeps its record.
struct ServiceCounters final : Source {
    explicit ServiceCounters(const std::string& service) : Source({{"service", service}}) {}
    void collect(std::vector<Sample>& out) const override;

    Counter requests, replies;
    Gauge queue_requests, queue_bytes, workers;
    Registration reg{*this};
};

}  // namespace qel::metrics
