// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Descriptors: every TCP connection a peer opens to us holds one until its handshake ends
// (or times out), so a soft limit of 1,024 let a thousand idle connections lock a node
// out of its own network. docs/security.md.

namespace qel::core {

// Raises the process's soft RLIMIT_NOFILE to its hard limit, once per process (later
// calls do nothing). init_all() and every object that opens sockets facing peers call it
// before they do.
void raise_fd_limit() noexcept;

}  // namespace qel::core
