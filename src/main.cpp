// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/main.hpp"
#include "qel/metrics.hpp"
#include "qel/util.hpp"

#include "core/env.hpp"
#include "core/fd_limit.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace qel {

namespace {

// Set (even empty) means: take the whole value as a level name; unknown names give "off".
void load_env_levels()
{
    if (const auto value = core::env_value("SPDLOG_LEVEL")) {
        spdlog::set_level(spdlog::level::from_str(*value));
    }
}

}  // namespace

void init_all()
{
    init_signals();
    init_logging();
    // Idle connections of peers must not use up the descriptors (docs/security.md).
    core::raise_fd_limit();
    // The library's first use: QEL_METRICS=HOST:PORT starts serving its counters now.
    metrics::serve_from_env();
}

void init_signals() { catch_signals(); }

void init_logging()
{
    load_env_levels();
    auto console = spdlog::stdout_color_mt("console");
    spdlog::stderr_color_mt("stderr");
    spdlog::set_default_logger(console);
}

}  // namespace qel
