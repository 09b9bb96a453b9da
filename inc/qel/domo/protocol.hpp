// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Majordomo (MDP/0.1, ZeroMQ RFC 7) header and command frames. The frame layouts are
// written down in docs/majordomo.md. Each constant is a NUL-terminated string; the frame
// is its characters without the NUL.

namespace qel::domo::mdp {

namespace client {
// First frame of every client request and client reply.
inline constexpr const char* ident = "MDPC01";
}  // namespace client

namespace worker {
// First frame of every message between broker and worker.
inline constexpr const char* ident = "MDPW01";
// Second frame: the command, one byte each.
inline constexpr const char* ready = "\001";
inline constexpr const char* request = "\002";
inline constexpr const char* reply = "\003";
inline constexpr const char* heartbeat = "\004";
inline constexpr const char* disconnect = "\005";
}  // namespace worker

}  // namespace qel::domo::mdp
