// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/error.hpp"

namespace qel {

// Out of line, so each class has one home for its type information across the library.
timeout_error::timeout_error(const std::string& what) : std::runtime_error(what) {}
timeout_error::~timeout_error() = default;

interrupted_error::interrupted_error(const std::string& what) : std::runtime_error(what) {}
interrupted_error::~interrupted_error() = default;

}  // namespace qel
