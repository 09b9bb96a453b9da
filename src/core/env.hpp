// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The one reader of the process environment. Every variable the library looks at is read
// here (ZSYS_INTERFACE, QEL_GOSSIP_*, QEL_METRICS, QEL_SECURITY and the certificate paths,
// SPDLOG_LEVEL, the ZRE timers), so what "unset" and "set but empty" mean is decided once.
#include <optional>
#include <string>

namespace qel::core {

// The variable's value; empty when it is unset (a set but empty variable gives "").
std::optional<std::string> env_value(const char* name);

// The variable's value, or "" when it is unset or empty: where both mean "not given".
std::string env_text(const char* name);

}  // namespace qel::core
