// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Progress of a counted transfer, on stderr (stdout carries results only): a bar with the
// rate on a terminal, a plain line every tenth of the way otherwise. The closing line, the
// result, goes to stdout.
#include "qel/stopwatch.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace qel::cli {

class Progress {
  public:
    Progress(std::string what, size_t total) : m_what(std::move(what)), m_total(total)
    {
        m_tty = isatty(STDERR_FILENO) == 1;
        m_clock.start();
    }

    size_t count() const { return m_count; }
    // Ends a bar drawn on a terminal, before an error line.
    void abandon()
    {
        if (m_tty && m_count > 0) std::fprintf(stderr, "\n");
    }

    void step(size_t bytes)
    {
        ++m_count;
        m_bytes += bytes;
        if (m_tty) {
            if (m_count == m_total || m_clock.accum() - m_last_draw > std::chrono::milliseconds(100)) {
                m_last_draw = m_clock.accum();
                draw();
            }
        } else if (m_total >= 10 && m_count % (m_total / 10) == 0 && m_count != m_total) {
            std::fprintf(stderr, "%s %zu/%zu\n", m_what.c_str(), m_count, m_total);
        }
    }

    // The closing line: counts and rates.
    void finish()
    {
        m_clock.stop();
        if (m_tty) std::fprintf(stderr, "\n");
        const double secs = std::chrono::duration<double>(m_clock.accum()).count();
        std::printf("%s %zu messages, %zu bytes in %.3f s: %.0f msg/s, %.2f MB/s\n", m_what.c_str(),
                    m_count, m_bytes, secs, m_clock.hz(m_count), secs > 0 ? m_bytes / secs / 1e6 : 0.0);
        std::fflush(stdout);
    }

  private:
    void draw()
    {
        if (m_total == 0) {  // open-ended: count and rate only
            std::fprintf(stderr, "\r%s %zu %.0f msg/s", m_what.c_str(), m_count, m_clock.hz(m_count));
            return;
        }
        constexpr int width = 30;
        const int done = m_total ? static_cast<int>(width * m_count / m_total) : width;
        std::fprintf(stderr, "\r%s [%s%s] %zu/%zu %.0f msg/s", m_what.c_str(),
                     std::string(done, '#').c_str(), std::string(width - done, ' ').c_str(), m_count,
                     m_total, m_clock.hz(m_count));
    }

    std::string m_what;
    size_t m_total;
    size_t m_count{0};
    size_t m_bytes{0};
    bool m_tty{false};
    Stopwatch m_clock;
    Stopwatch::duration m_last_draw{0};
};

}  // namespace qel::cli
