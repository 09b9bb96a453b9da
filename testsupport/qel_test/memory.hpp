// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Resident memory of a process as /proc tells it, for tests that bound what input may grow.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace qel_test {

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); this process when pid is 0; -1
// when unreadable.
inline long status_kb(const std::string& field, pid_t pid = 0)
{
    std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// This process's peak resident size (VmHWM) in kB.
inline long peak_rss_kb() { return status_kb("VmHWM"); }

// Resets this process's peak to its current resident size and returns it.
inline long reset_peak_rss_kb()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak_rss_kb();
}

}  // namespace qel_test
