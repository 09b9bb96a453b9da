// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/refused.hpp"

#include <atomic>
#include <cstddef>

namespace qel::core {

namespace {

// Process-wide, as the ZAP handler is: plain atomics, which outlive every user at exit.
std::atomic<std::uint64_t> g_refused[static_cast<std::size_t>(handshake_refused_e::count_)];
// One slot for each enumerator before count_, which only gives the size. Static storage starts at
// zero, so no set-up is needed before the first count.
std::atomic<std::uint64_t> g_revoked[static_cast<std::size_t>(revoked_e::count_)];

}  // namespace

void count_refused(handshake_refused_e why) noexcept
{
    // Relaxed order is enough: concurrent adds are never lost, and no other data is published
    // through the counter. The index is not checked, so passing count_ would write one past the
    // end.
    g_refused[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t refused_count(handshake_refused_e why) noexcept
{
    return g_refused[static_cast<std::size_t>(why)].load(std::memory_order_relaxed);
}

const char* refused_name(handshake_refused_e why) noexcept
{
    // With no default case, a compiler that warns about unhandled enumerators can point out a
    // newly added reason that has no name here.
    switch (why) {
    case handshake_refused_e::no_curve: return "no_curve";
    case handshake_refused_e::broken: return "broken";
    case handshake_refused_e::not_allowed: return "not_allowed";
    case handshake_refused_e::count_: break;
    }
    return "?";
}

void count_revoked(revoked_e what) noexcept
{
    g_revoked[static_cast<std::size_t>(what)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t revoked_count(revoked_e what) noexcept
{
    // A reader may see one counter's new value before another's, so several reads do not make a
    // consistent snapshot.
    return g_revoked[static_cast<std::size_t>(what)].load(std::memory_order_relaxed);
}

const char* revoked_name(revoked_e what) noexcept
{
    switch (what) {
    case revoked_e::messages: return "messages";
    case revoked_e::sessions: return "sessions";
    case revoked_e::count_: break;
    }
    return "?";
}

}  // namespace qel::core
