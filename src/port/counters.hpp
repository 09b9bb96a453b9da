// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The counter set of a port, beside the code that counts; docs/metrics.md names every value.
#include "metrics/registry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::metrics {

// Why a port refused a message.
enum class refused_e { undecodable, unroutable, too_large };

struct PortCounters final : Source {
    explicit PortCounters(const std::string& port) : Source({{"node", ""}, {"port", port}}) {}
    void collect(std::vector<Sample>& out) const override;

    Counter messages_sent, messages_received, bytes_sent, bytes_received;
    Counter send_waits;
    Duration send_wait_time;
    std::array<Counter, 3> refused;  // by refused_e
    Gauge connections;               // written by the port's connection watch
    Registration reg{*this};

    void sent(std::size_t bytes) noexcept
    {
        messages_sent.add();
        bytes_sent.add(bytes);
    }
    void received(std::size_t bytes) noexcept
    {
        messages_received.add();
        bytes_received.add(bytes);
    }
    void refuse(refused_e why) noexcept { refused[static_cast<std::size_t>(why)].add(); }
};

}  // namespace qel::metrics
