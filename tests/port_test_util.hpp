#pragma once
// Port and node test helpers: running a check in a fresh network namespace of its own
// (a forked child), and capturing the default logger's lines.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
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

// Sends the default logger's lines (message text only) to a string while alive.
class LogCapture {
  public:
    LogCapture() : m_prev(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(m_prev); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return m_out.str(); }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

  private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_prev;
};

}  // namespace qel_test
