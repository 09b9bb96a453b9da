// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// --stats SECONDS: a rate line on stderr at that interval, read from the library's
// counters of one port (messages/s, MB/s, and the flow's credit stalls), as FairMQ's
// devices print per channel.
#include "qel/metrics.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qel::cli {

class StatsLine {
  public:
    // Nothing when seconds is 0. sending: the port's sent counters, else its received ones.
    StatsLine(double seconds, const std::string& node, const std::string& port, bool sending)
        : m_match{{"node", node}, {"port", port}},
          m_messages(sending ? "qel_port_messages_sent_total" : "qel_port_messages_received_total"),
          m_bytes(sending ? "qel_port_bytes_sent_total" : "qel_port_bytes_received_total")
    {
        if (seconds <= 0) return;
        // Fractions of a second survive the conversion: 0.5 becomes 500 ms.
        const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        m_thread = std::thread([this, every] { run(every); });
    }
    ~StatsLine()
    {
        {
            // Setting the flag under the lock keeps it from falling between the thread's check and
            // its wait, where the wake-up would be lost and the join would last a whole interval.
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // The thread holds a pointer to this object, so it must stay where it was built.
    StatsLine(const StatsLine&) = delete;
    StatsLine& operator=(const StatsLine&) = delete;

  private:
    void run(std::chrono::steady_clock::duration every)
    {
        auto last = std::chrono::steady_clock::now();
        double messages = 0, bytes = 0, stalls = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait releases the mutex and returns false on a timeout, which prints a line, or true
        // once stopped, which ends the loop without a last line.
        while (!m_wake.wait_for(lock, every, [this] { return m_stop; })) {
            const auto samples = metrics::snapshot();
            const auto now = std::chrono::steady_clock::now();
            // Rates use the measured time, since a wake-up may come late: 3000 messages in 1.5 s
            // print as 2000 msg/s.
            const double s = std::chrono::duration<double>(now - last).count();
            const double m = metrics::sum(samples, m_messages, m_match);
            const double b = metrics::sum(samples, m_bytes, m_match);
            // Stalls are shown as a count for the interval and not divided by its length.
            const double st = metrics::sum(samples, "qel_flow_credit_stalls_total", m_match);
            std::fprintf(stderr, "stats: %.0f msg/s, %.2f MB/s, %.0f credit stalls\n", (m - messages) / s,
                         (b - bytes) / s / 1e6, st - stalls);
            messages = m;
            bytes = b;
            stalls = st;
            last = now;
        }
    }

    const metrics::labels_t m_match;
    const std::string m_messages;
    const std::string m_bytes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop{false};
    std::thread m_thread;
};

}  // namespace qel::cli
