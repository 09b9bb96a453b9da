// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// What secure mode refused, counted over the whole process: plain atomics that the
// security layer writes and the metrics registry reads (docs/metrics.md).
#include <cstdint>

namespace qel::core {

// Why a CURVE server of ours refused a connection, over the whole process
// (qel_security_handshakes_refused_total{reason}, docs/metrics.md).
enum class handshake_refused_e { no_curve, broken, not_allowed, count_ };
void count_refused(handshake_refused_e why) noexcept;
std::uint64_t refused_count(handshake_refused_e why) noexcept;
const char* refused_name(handshake_refused_e why) noexcept;
// Input dropped because its key was taken out of the allow list after its connection
// was admitted, and the sessions (workers, ZRE peers, hub clients) ended for it
// (qel_security_revoked_total{what}).
enum class revoked_e { messages, sessions, count_ };
void count_revoked(revoked_e what) noexcept;
std::uint64_t revoked_count(revoked_e what) noexcept;
const char* revoked_name(revoked_e what) noexcept;

}  // namespace qel::core
