// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Process set-up: call init_all() once at the start of main().
#include "qel/export.hpp"

namespace qel {

// init_signals(), then init_logging().
QEL_API void init_all();
// catch_signals().
QEL_API void init_signals();
// Applies SPDLOG_LEVEL, creates the "console" (default) and "stderr" loggers.
// A second call throws the logging library's error and keeps the first loggers.
QEL_API void init_logging();

}  // namespace qel
