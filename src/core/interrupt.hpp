// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The interruption state every wait looks at: the process-wide flag a signal sets, and
// the calling thread's own check (what qel::ScopedInterruptCheck installs). The public
// interrupted(), stop_requested() and ScopedInterruptCheck of qel/util.hpp forward here,
// so core's waits need nothing from the layers above.
#include <functional>

namespace qel::core {

// Async-signal-safe: only a lock-free store.
void raise_interrupt() noexcept;
bool interrupted() noexcept;

// Installs check as the calling thread's innermost one (nullptr: none) and returns the
// one it replaces; the caller restores that when its scope ends.
const std::function<bool()>* exchange_interrupt_check(const std::function<bool()>* check) noexcept;

// interrupted(), or the calling thread's innermost check says stop.
bool stop_requested();

}  // namespace qel::core
