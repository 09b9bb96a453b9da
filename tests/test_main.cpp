// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// Runs a separate logging tool in a child process and judges it by its standard output and wait
// status. run_tool joins an environment prefix and a mode into one shell command, and the tests
// look in the returned ToolRun for expected log lines, signal flags or an abnormal end.
struct ToolRun {
    std::string out;
    int status;
};

// Runs the logging tool through the shell so each case gets its own environment.
ToolRun run_tool(const std::string& env, const std::string& mode)
{
    // Standard error is discarded, so text found in out came through standard output; the "to
    // stderr" check below depends on that.
    const std::string cmd = env + " " QEL_TOOL_DIR "/tool_logging " + mode + " 2>/dev/null";
    ToolRun r{{}, -1};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) r.out += buf.data();
    // pclose waits for the child and gives a wait status, not an exit code, so callers unpack it
    // with WIFEXITED and WEXITSTATUS.
    r.status = pclose(p);
    return r;
}

}  // namespace

TEST(Logging, level_comes_from_spdlog_level)
{
    struct Case {
        std::string env;
        bool debug;
        bool info;
    };
    // Unset gives info output, but "INFO", "debug " and an empty value print neither line: they
    // are not folded or trimmed into a level that would.
    const std::vector<Case> cases = {
        {"env -u SPDLOG_LEVEL", false, true},
        {"env SPDLOG_LEVEL=debug", true, true},
        {"env SPDLOG_LEVEL=INFO", false, false},
        {"env SPDLOG_LEVEL='debug '", false, false},
        {"env SPDLOG_LEVEL=", false, false},
        {"env SPDLOG_LEVEL=warning", false, false},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.env, "log");
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.env;
        EXPECT_EQ(r.out.find("a debug line") != std::string::npos, c.debug) << c.env << "\n" << r.out;
        EXPECT_EQ(r.out.find("an info line") != std::string::npos, c.info) << c.env << "\n" << r.out;
        EXPECT_EQ(r.out.find("to stderr"), std::string::npos) << "stderr logger wrote to stdout";
    }
}

TEST(Logging, second_init_is_refused_and_keeps_the_first_loggers)
{
    EXPECT_NE(run_tool("env", "twice").out.find("refused, kept"), std::string::npos);
}

TEST(Signals, init_all_turns_sigint_and_sigterm_into_the_flag)
{
    const ToolRun r = run_tool("env", "signal");
    EXPECT_EQ(r.out, "before=0\nafter=1\nstill=1\n");
    EXPECT_TRUE(WIFEXITED(r.status));
}

TEST(Signals, without_init_all_sigint_ends_the_process)
{
    const ToolRun r = run_tool("env", "noinit");
    EXPECT_EQ(r.out.find("survived"), std::string::npos);
    // Both forms of death count: the shell itself ended by the signal, or a shell that outlives
    // the tool and exits with 128 + 2 = 130.
    EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}
