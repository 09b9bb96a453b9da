// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Child process for the set-up tests: each mode prints what the parent checks.
#include "qel/main.hpp"
#include "qel/util.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstring>

// The mode, "log" when no argument is given, picks one branch; only "noinit" runs before
// qel::init_all(). An unknown mode prints nothing and still returns 0.
int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "log";
    if (std::strcmp(mode, "noinit") == 0) {
        // Under the default action SIGINT ends the process here, so "survived" appears only if the
        // signal is handled or ignored.
        std::raise(SIGINT);
        std::puts("survived");
        return 0;
    }
    qel::init_all();
    if (std::strcmp(mode, "log") == 0) {
        spdlog::debug("a debug line");
        spdlog::info("an info line");
        // spdlog::get returns null for an unregistered name, so this needs set-up to have
        // registered "stderr".
        spdlog::get("stderr")->info("to stderr");
    } else if (std::strcmp(mode, "signal") == 0) {
        std::printf("before=%d\n", qel::interrupted() ? 1 : 0);
        std::raise(SIGTERM);
        std::printf("after=%d\n", qel::interrupted() ? 1 : 0);
        std::raise(SIGINT);
        std::printf("still=%d\n", qel::interrupted() ? 1 : 0);
    } else if (std::strcmp(mode, "twice") == 0) {
        try {
            qel::init_logging();
            std::puts("no error");
        } catch (const spdlog::spdlog_ex&) {
            // Reached when the repeated set-up throws; the name shows whether "console" is still
            // the default logger.
            std::puts(spdlog::default_logger()->name() == "console" ? "refused, kept" : "refused, lost");
        }
    }
    std::fflush(stdout);
    return 0;
}
