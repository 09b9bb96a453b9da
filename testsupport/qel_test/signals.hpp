// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Whether a child process catches a signal yet: a program that catches SIGINT has called
// qel::init_all(), so a SIGINT sent then tests its own handling, not the default one.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace qel_test {

inline bool catches_signal(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return ((mask >> (sig - 1)) & 1u) != 0;
    }
    return false;
}

// Until the process catches sig, or the time-out; false on time-out.
inline bool wait_catches_signal(pid_t pid, int sig, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!catches_signal(pid, sig)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qel_test
