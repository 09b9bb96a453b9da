// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Logging for anything peer input can trigger. A hostile or broken peer must not turn
// its traffic into a log flood, so each call site passes a few lines per window and then
// counts; the count is written once the next window opens.
#include "qel/types.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

namespace qel::core {

// Per call site; thread-safe (sites in a library shared by many peers and threads).
class LogLimiter {
  public:
    explicit LogLimiter(int burst = 3, time_unit_t window = time_unit_t{1000})
        : m_burst(burst), m_window(window)
    {
    }

    template <typename... Args>
    void log(spdlog::level::level_enum lvl, spdlog::format_string_t<Args...> fmt, Args&&... args)
    {
        auto logger = spdlog::default_logger_raw();
        if (!logger->should_log(lvl)) return;
        std::uint64_t report = 0;
        if (!admit(report)) return;
        logger->log(lvl, fmt, std::forward<Args>(args)...);
        if (report > 0) logger->log(lvl, "{} similar lines suppressed", report);
    }

    // Lines suppressed at this site since it was made.
    std::uint64_t suppressed_total() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_suppressed_total;
    }

  private:
    // True when this line may be written; report receives the count suppressed in the
    // window that just ended, to be written after the line.
    bool admit(std::uint64_t& report);

    const int m_burst;
    const time_unit_t m_window;
    mutable std::mutex m_mutex;
    time_point_t m_window_start{};
    bool m_started = false;
    int m_in_window = 0;
    std::uint64_t m_suppressed = 0;
    std::uint64_t m_suppressed_total = 0;
};

// Peer bytes for log lines: hex, cut after a bound so a peer cannot inflate a line.
// Formatted only when the line is written.
struct peer_bytes {
    std::string_view bytes;
};

inline constexpr std::size_t peer_bytes_limit = 32;

// Peer text for log lines (a service name, a key): printable ASCII with '?' for any other
// byte, cut after a bound. Formatted only when the line is written.
struct peer_text {
    std::string_view text;
};

inline constexpr std::size_t peer_text_limit = 64;

}  // namespace qel::core

template <>
struct fmt::formatter<qel::core::peer_bytes> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const qel::core::peer_bytes& p, FormatContext& ctx) const
    {
        auto out = ctx.out();
        const std::size_t n = std::min(p.bytes.size(), qel::core::peer_bytes_limit);
        for (std::size_t i = 0; i < n; ++i) {
            out = fmt::format_to(out, "{:02x}", static_cast<unsigned char>(p.bytes[i]));
        }
        if (n < p.bytes.size()) out = fmt::format_to(out, "...({} bytes)", p.bytes.size());
        if (p.bytes.empty()) out = fmt::format_to(out, "(empty)");
        return out;
    }
};

template <>
struct fmt::formatter<qel::core::peer_text> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const qel::core::peer_text& p, FormatContext& ctx) const
    {
        auto out = ctx.out();
        const std::size_t n = std::min(p.text.size(), qel::core::peer_text_limit);
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p.text[i];
            *out++ = (c >= 0x20 && c < 0x7f) ? c : '?';
        }
        if (n < p.text.size()) out = fmt::format_to(out, "...({} bytes)", p.text.size());
        return out;
    }
};

// One limiter per call site.
#define QEL_PEER_LOG(lvl, ...)                                    \
    do {                                                          \
        static ::qel::core::LogLimiter qel_site_limiter_;         \
        qel_site_limiter_.log(lvl, __VA_ARGS__);                  \
    } while (0)
#define QEL_PEER_INFO(...) QEL_PEER_LOG(::spdlog::level::info, __VA_ARGS__)
#define QEL_PEER_WARN(...) QEL_PEER_LOG(::spdlog::level::warn, __VA_ARGS__)
#define QEL_PEER_ERROR(...) QEL_PEER_LOG(::spdlog::level::err, __VA_ARGS__)
