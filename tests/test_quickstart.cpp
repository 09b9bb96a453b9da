// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The quick-start programs, which users copy, end politely on Ctrl-C wherever they wait:
// status 130 (or 0 when the wait simply ended), never an abort through an uncaught exception.
#include "qel_test/free_endpoint.hpp"
#include "qel_test/netns.hpp"
#include "qel_test/signals.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <thread>

// Moves into a network namespace of its own before any thread exists.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;

namespace {

const std::string quickstart_dir = QEL_QUICKSTART_DIR;

}  // namespace

TEST(Quickstart, programs_end_politely_on_sigint_while_they_wait)
{
    REQUIRE_PRIVATE_NETNS();
    struct stat st{};
    if (::stat(quickstart_dir.c_str(), &st) != 0) GTEST_SKIP() << "examples not built";
    const std::string endpoint = qel_test::free_tcp_endpoint();
    struct Case {
        std::vector<std::string> args;
        const char* waits_for;
    };
    const std::vector<Case> cases = {
        {{"nodes", "sink"}, "a message"},
        {{"nodes", "source"}, "the sink's discovery"},
        {{"flow", "give"}, "a taker"},
        {{"flow", "take"}, "a giver"},
        {{"majordomo", "broker", endpoint}, "requests"},
        {{"majordomo", "worker", endpoint}, "a broker"},
        {{"majordomo", "client", endpoint}, "a reply"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args[0] = quickstart_dir + "/" + args[0];
        const std::string what = ::testing::PrintToString(c.args) + " waiting for " + c.waits_for;
        qel_test::Child child(args);
        ASSERT_GT(child.pid(), 0) << what;
        ASSERT_TRUE(qel_test::wait_catches_signal(child.pid(), SIGINT)) << what;
        std::this_thread::sleep_for(300ms);  // into its wait
        ::kill(child.pid(), SIGINT);
        const auto status = child.wait_exit(10s);
        ASSERT_TRUE(status) << what << ": still running 10 s after SIGINT";
        EXPECT_TRUE(WIFEXITED(*status)) << what << ": ended by signal " << WTERMSIG(*status);
        if (WIFEXITED(*status)) {
            EXPECT_TRUE(WEXITSTATUS(*status) == 130 || WEXITSTATUS(*status) == 0)
                << what << ": status " << WEXITSTATUS(*status);
        }
    }
}
