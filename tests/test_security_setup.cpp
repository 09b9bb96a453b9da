// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// docs/security.md's set-up, run as it stands on two hosts (a network namespace and a host
// name each, a home of their own), ending in a secure flow from one to the other. Every
// host once named its key "me", so a peer's key copied into the allow list replaced the
// host's own and its own nodes no longer met.
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Moves into a network namespace of its own before any thread exists.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The shell block that follows "<!-- security-setup: NAME -->" on the page.
std::string block(const std::string& name)
{
    std::ifstream in(QEL_SOURCE_DIR "/docs/security.md");
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    const auto marker = text.find("<!-- security-setup: " + name + " -->");
    if (marker == std::string::npos) return {};
    const auto open = text.find("```sh\n", marker);
    if (open == std::string::npos) return {};
    const auto close = text.find("\n```", open + 6);
    return close == std::string::npos ? std::string{} : text.substr(open + 6, close - open - 6);
}

struct Host {
    std::string name;
    fs::path home;
};

// What a host's shell runs before a block: its name, its home, the qel program on PATH.
std::string prologue(const Host& h)
{
    return "set -e\nhostname " + h.name + "\nexport HOME=" + h.home.string() + " PATH=" +
           fs::path(QEL_APP).parent_path().string() + ":$PATH\n";
}

int mode_of(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

TEST(SecuritySetup, the_pages_commands_run_literally_on_two_hosts_end_in_a_secure_flow)
{
    REQUIRE_PRIVATE_NETNS();
    const std::string keys = block("keys");
    const std::string run = block("run");
    ASSERT_FALSE(keys.empty()) << "docs/security.md lost its <!-- security-setup: keys --> block";
    ASSERT_FALSE(run.empty()) << "docs/security.md lost its <!-- security-setup: run --> block";
    ASSERT_EQ(keys.find('\''), std::string::npos) << "the blocks are passed in single quotes";
    ASSERT_EQ(run.find('\''), std::string::npos);

    const fs::path root = fs::temp_directory_path() / ("qel-setup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const Host a{"qel-host-a", root / "a"};
    const Host b{"qel-host-b", root / "b"};
    for (const Host* h : {&a, &b}) {
        fs::create_directories(h->home);  // a fresh home: no ~/.qel yet
        const std::string script = prologue(*h) + keys;
        const std::string cmd = "unshare -u /bin/bash -c '" + script + "'";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << h->name << " failed step 1:\n" << script;
        EXPECT_EQ(mode_of(h->home / ".qel"), 0700) << h->name;
        EXPECT_EQ(mode_of(h->home / ".qel" / "allow"), 0700) << h->name;
        EXPECT_EQ(mode_of(h->home / ".qel" / (h->name + "_secret")), 0600) << h->name;
        EXPECT_TRUE(fs::exists(h->home / ".qel" / "allow" / h->name)) << h->name;
    }
    // Step 2, as scp would do it: each host's public file into the other's allow list.
    fs::copy_file(a.home / ".qel" / a.name, b.home / ".qel" / "allow" / a.name);
    fs::copy_file(b.home / ".qel" / b.name, a.home / ".qel" / "allow" / b.name);
    for (const Host* h : {&a, &b}) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(h->home / ".qel" / "allow")) ++n;
        EXPECT_EQ(n, 2u) << h->name << ": its own key and its peer's, neither overwritten";
    }

    qel_test::Bridge bridge;
    ASSERT_TRUE(bridge.ok());
    const auto on = [&](int n, const Host& h, const std::string& then) {
        return bridge.host(n, {"/usr/bin/unshare", "-u", "/bin/bash", "-c", prologue(h) + run + "\n" + then});
    };
    auto taker = on(2, b, "exec qel recv --name sink --timeout 30000");
    ASSERT_TRUE(bridge.ok());
    auto giver = on(1, a, "exec qel send sink --count 100 --timeout 30000");
    ASSERT_TRUE(bridge.ok());

    std::string sent, received;
    EXPECT_TRUE(giver->wait_line("sent 100 messages", 90s, &sent)) << "no secure flow left host a";
    EXPECT_TRUE(taker->wait_line("received 100 messages", 30s, &received)) << "host b took no secure flow";
    const auto giver_end = giver->wait_exit(10s);
    const auto taker_end = taker->wait_exit(10s);
    ASSERT_TRUE(giver_end && taker_end);
    EXPECT_TRUE(WIFEXITED(*giver_end) && WEXITSTATUS(*giver_end) == 0);
    EXPECT_TRUE(WIFEXITED(*taker_end) && WEXITSTATUS(*taker_end) == 0);
    fs::remove_all(root);
}
