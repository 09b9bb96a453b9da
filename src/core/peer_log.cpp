// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/peer_log.hpp"

#include "core/clock.hpp"

namespace qel::core {

// Rations log lines by fixed windows, each opened by the first call after the previous one lapsed,
// with all counters under one mutex.
bool LogLimiter::admit(std::uint64_t& report)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = mono_clock::now();
    if (!m_started || now - m_window_start >= m_window) {
        report = m_suppressed;
        m_suppressed = 0;
        m_started = true;
        m_window_start = now;
        m_in_window = 0;
    }
    // With a burst of 3, five calls pass three and leave 2 for the next window's report.
    if (m_in_window < m_burst) {
        ++m_in_window;
        return true;
    }
    ++m_suppressed;
    ++m_suppressed_total;
    return false;
}

}  // namespace qel::core
