// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// CZMQ's log lines through the library's logger.

namespace qel::czmq {

// Call before the first CZMQ call that may log; the first call does the work, later ones
// nothing. CZMQ otherwise prints to stdout with a date of its own ("E: 26-12-24 ...").
// From then on each of its lines reaches spdlog's default logger, prefixed "[czmq]", at
// its own level (E error, W warning, N and I info, D debug) — except lines that say what
// the library reports itself in its own words, which go to debug.
void route_log();

}  // namespace qel::czmq
