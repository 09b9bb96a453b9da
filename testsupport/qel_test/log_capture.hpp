// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Capturing the default logger's lines in tests. One memory sink is installed as the
// default logger the first time it is needed and never replaced: background threads (the
// discovery node, actors) may log at any time, and swapping loggers under them is a race.
// It keeps every line at debug level and up ("level text"), so the debug lines are
// formatted too and sanitizers see them; warnings and errors also go to stderr, where the
// test runner shows them for a failing test.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace qel_test {

// Every line of the default logger, kept in memory under the sink's own lock.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text_from(std::size_t offset)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return offset < m_text.size() ? m_text.substr(offset) : std::string{};
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_text.size();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        m_text.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

  private:
    std::string m_text;
};

inline MemorySink& memory_sink()
{
    static const std::shared_ptr<MemorySink> sink = [] {
        auto mem = std::make_shared<MemorySink>();
        mem->set_pattern("%l %v");
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_level(spdlog::level::warn);
        auto logger = std::make_shared<spdlog::logger>(
            "capture", spdlog::sinks_init_list{mem, err});
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
        return mem;
    }();
    return *sink;
}

// The default logger's lines ("level text") from construction (or the last clear()) on.
class LogCapture {
  public:
    LogCapture() : m_start(memory_sink().size()) {}

    std::string text() const { return memory_sink().text_from(m_start); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    // Forgets what was logged so far: later calls see only newer lines.
    void clear() { m_start = memory_sink().size(); }

  private:
    std::size_t m_start;
};

}  // namespace qel_test
