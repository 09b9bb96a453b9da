#pragma once
// Port and node test helpers: running a check in a fresh network namespace of its own
// (a forked child), and capturing the default logger's lines.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qel_test {

// Runs fn in a forked child inside a new network namespace with only loopback up, so
// fixed port numbers (the free-port search) are not raced by other tests.
// Returns fn's message: empty means success; anything else describes the failure.
inline std::string in_private_netns(const std::function<std::string()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        if (unshare(CLONE_NEWNET) != 0) {
            out = "unshare(CLONE_NEWNET) failed";
        }
        else if (std::system("ip link set lo up") != 0) {
            out = "ip link set lo up failed";
        }
        else {
            try {
                out = fn();
            }
            catch (const std::exception& err) {
                out = std::string("exception: ") + err.what();
            }
        }
        if (!out.empty()) {
            [[maybe_unused]] auto n = write(fds[1], out.data(), out.size());
        }
        close(fds[1]);
        _exit(out.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        out = "child ended abnormally, status " + std::to_string(status);
    }
    return out;
}

// Every line of the default logger, kept in memory under the sink's own lock.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text_from(size_t offset)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return offset < m_text.size() ? m_text.substr(offset) : std::string{};
    }
    size_t size()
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

// Installed once as the default logger and never replaced: background threads (the
// discovery node) may log at any time, and swapping loggers under them is a race.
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

// The default logger's lines ("level text") from construction on.
class LogCapture {
  public:
    LogCapture() : m_start(memory_sink().size()) {}

    std::string text() const { return memory_sink().text_from(m_start); }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

  private:
    size_t m_start;
};

}  // namespace qel_test
