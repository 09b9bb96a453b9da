// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/fd_limit.hpp"

#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qel::core {

// Lifts the soft descriptor limit to the hard one inside a call_once, so concurrent first callers
// wait for the single attempt, and a failure is logged at debug level and not retried.
void raise_fd_limit() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
        const rlim_t was = lim.rlim_cur;
        // Going up to rlim_max needs no privilege; the hard limit itself is passed back unchanged.
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            spdlog::debug("cannot raise the descriptor limit from {}: {}", was, std::strerror(errno));
            return;
        }
        spdlog::debug("descriptor limit raised from {} to {}", was, lim.rlim_cur);
    });
}

}  // namespace qel::core
