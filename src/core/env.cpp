// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/env.hpp"

#include <cstdlib>

namespace qel::core {

std::optional<std::string> env_value(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string env_text(const char* name)
{
    return env_value(name).value_or(std::string());
}

}  // namespace qel::core
