#pragma once
// Every bound on peer input, in one place. Each value names the page of docs/ that
// states it to users; change both together.
#include <cstddef>
#include <cstdint>

namespace qel::bounds {

// ---- messages (docs/wire-formats.md) ----

// Parts one received message may hold, in either wire form. An empty part costs one
// byte on the wire but a whole frame object in memory, so without a cap a frame of N
// zero bytes would cost N frame objects.
inline constexpr std::size_t MAX_PARTS = 4096;

// ---- discovery (docs/zre.md) ----

inline constexpr std::size_t ZRE_MAX_PEERS = 1024;
// Peers heard by beacon that have not yet said HELLO; when full, the oldest gives way.
// Room for every peer of a 250-host segment starting at once, so real peers never push
// each other out; only a flood does.
inline constexpr std::size_t ZRE_MAX_UNGREETED = 256;
inline constexpr std::size_t ZRE_MAX_DEPARTED = 4096;
// One frame on the mailbox: a HELLO with the largest headers allowed fits easily.
inline constexpr std::int64_t ZRE_MAX_FRAME = 256 * 1024;
// Header bytes (keys plus values) one peer may announce, and all present peers together.
inline constexpr std::size_t ZRE_MAX_PEER_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t ZRE_MAX_HEADER_BYTES = 16 * 1024 * 1024;
// Events waiting for an owner that does not poll. Coalescing keeps the queue within one
// EXIT and one ENTER per peer, so this is never reached by a table within its bound.
inline constexpr std::size_t ZRE_MAX_QUEUED_EVENTS = 2 * ZRE_MAX_PEERS;

// ---- Majordomo (docs/majordomo.md) ----

inline constexpr std::size_t DOMO_MAX_QUEUED_REQUESTS = 1u << 16;
inline constexpr std::size_t DOMO_MAX_SERVICES = 10000;

}  // namespace qel::bounds
