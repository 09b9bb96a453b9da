// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The process's own series, as Prometheus' client libraries name them, read from /proc at
// each snapshot (a scrape a second costs a few small reads), and the build's version.
#include "metrics/registry.hpp"

#include "qel/version.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qel::metrics {

namespace {

// User and system CPU seconds from /proc/self/stat (fields 14 and 15, after the
// parenthesised command, which may hold spaces); negative when unreadable.
double cpu_seconds()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : -1;
}

// Resident bytes from /proc/self/statm (its second field, in pages).
double resident_bytes()
{
    std::ifstream in("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    if (!(in >> size >> resident)) return -1;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Entries of /proc/self/fd, less the one the listing itself holds.
double open_fds()
{
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir) return -1;
    double n = 0;
    while (const dirent* e = ::readdir(dir.get()))
        if (e->d_name[0] != '.') ++n;
    return n - 1;
}

}  // namespace

void collect_process(std::vector<Sample>& out)
{
    out.push_back(Sample{"qel_build_info", {{"version", QEL_VERSION}}, 1});
    const double cpu = cpu_seconds();
    if (cpu >= 0) out.push_back(Sample{"process_cpu_seconds_total", {}, cpu});
    const double rss = resident_bytes();
    if (rss >= 0) out.push_back(Sample{"process_resident_memory_bytes", {}, rss});
    const double fds = open_fds();
    if (fds >= 0) out.push_back(Sample{"process_open_fds", {}, fds});
}

}  // namespace qel::metrics
