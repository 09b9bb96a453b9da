// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/interrupt.hpp"

#include <atomic>

namespace qel::core {

namespace {

// Written only by the signal handler; lock-free so the handler may touch it.
std::atomic<int> s_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The innermost check installed on this thread, or none.
thread_local const std::function<bool()>* t_interrupt_check = nullptr;

}  // namespace

void raise_interrupt() noexcept { s_interrupted.store(1); }

bool interrupted() noexcept { return s_interrupted.load() == 1; }

const std::function<bool()>* exchange_interrupt_check(const std::function<bool()>* check) noexcept
{
    const std::function<bool()>* previous = t_interrupt_check;
    t_interrupt_check = check;
    return previous;
}

bool stop_requested()
{
    if (interrupted()) return true;
    return t_interrupt_check != nullptr && *t_interrupt_check && (*t_interrupt_check)();
}

}  // namespace qel::core
