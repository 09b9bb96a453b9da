// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The outcomes of a wait that did not end in what it waited for, as types: callers branch on
// these, never on the text, so a text can be reworded (or keep a historic spelling) freely.
// Both derive from std::runtime_error, so code that catches that keeps working. Like
// qel/types.hpp this needs nothing else of the library, so every layer may throw them.
#include "qel/export.hpp"

#include <stdexcept>
#include <string>

namespace qel {

// A wait ran out of time: "timed out waiting for ...", "qel::domo::Client timeout", and the
// flow's qel::flow::timeout_error.
class QEL_API timeout_error : public virtual std::runtime_error {
  public:
    explicit timeout_error(const std::string& what);
    ~timeout_error() override;
};

// A wait was ended by interrupted() or stop_requested(): "interrupted while waiting for ...",
// "qel::domo::Client interupted on recv".
class QEL_API interrupted_error : public virtual std::runtime_error {
  public:
    explicit interrupted_error(const std::string& what);
    ~interrupted_error() override;
};

}  // namespace qel
