// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "logging/czmq_log.hpp"

#include <czmq.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace qel::czmq {

namespace {

// CZMQ lines the library already reports in its own words (node.cpp: "beacon found no
// usable interface, using host ...").
constexpr std::string_view reported_by_us[] = {
    "No broadcast interface found",
};

// A line longer than this is passed on in pieces rather than held without bound.
constexpr std::size_t max_line = 4096;

spdlog::level::level_enum level_of(char mark)
{
    switch (mark) {
    case 'E': return spdlog::level::err;
    case 'W': return spdlog::level::warn;
    case 'D': return spdlog::level::debug;
    default: return spdlog::level::info;  // N (notice) and I
    }
}

bool is_date(std::string_view s)  // "yy-mm-dd hh:mm:ss "
{
    static constexpr std::string_view shape = "00-00-00 00:00:00 ";
    if (s.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == '0' ? !digit : s[i] != shape[i]) return false;
    }
    return true;
}

// One line as CZMQ writes it: "L: yy-mm-dd hh:mm:ss text", or "L: (ident) yy-mm-dd ..."
// with a log identity set. Anything else passes whole, at info.
void forward(std::string_view line)
{
    auto level = spdlog::level::info;
    if (line.size() >= 3 && line[1] == ':' && line[2] == ' ') {
        level = level_of(line[0]);
        line.remove_prefix(3);
        if (!line.empty() && line[0] == '(') {
            if (const auto close = line.find(") "); close != std::string_view::npos)
                line.remove_prefix(close + 2);
        }
        if (is_date(line)) line.remove_prefix(18);
    }
    for (const auto known : reported_by_us)
        if (line.substr(0, known.size()) == known) level = spdlog::level::debug;
    spdlog::log(level, "[czmq] {}", line);
}

// The stream CZMQ writes to. It lives until the process ends: CZMQ may log from its exit
// handler, after which `alive` turns false and lines go to stderr unchanged.
struct Sink {
    std::mutex mutex;
    std::string partial;
    ~Sink() { alive = false; }
    static inline std::atomic<bool> alive{true};
};

ssize_t write_lines(void* cookie, const char* buf, std::size_t size)
{
    if (!Sink::alive) return static_cast<ssize_t>(std::fwrite(buf, 1, size, stderr));
    auto& sink = *static_cast<Sink*>(cookie);
    const std::lock_guard<std::mutex> lock(sink.mutex);
    sink.partial.append(buf, size);
    std::size_t start = 0;
    for (std::size_t nl; (nl = sink.partial.find('\n', start)) != std::string::npos; start = nl + 1)
        forward(std::string_view(sink.partial).substr(start, nl - start));
    sink.partial.erase(0, start);
    if (sink.partial.size() > max_line) {
        forward(sink.partial);
        sink.partial.clear();
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void route_log()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // spdlog's registry first, so it outlives the sink (statics end in reverse order).
        spdlog::default_logger_raw();
        static Sink sink;
        const cookie_io_functions_t io{nullptr, write_lines, nullptr, nullptr};
        FILE* stream = fopencookie(&sink, "w", io);
        if (stream == nullptr) {
            spdlog::debug("[czmq] log stream not available, CZMQ logs to stdout");
            return;
        }
        std::setvbuf(stream, nullptr, _IOLBF, 0);
        zsys_set_logstream(stream);
    });
}

}  // namespace qel::czmq
