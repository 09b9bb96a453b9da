// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2027 The qel developers
#pragma once
// Names the calling thread as top -H, ps -L, perf and gdb show it, so the library's own
// threads can be told from the application's and from libzmq's (ZMQbg/...).

namespace qel::core {

// name: at most 15 characters (the kernel's limit); a longer one is cut there.
void name_this_thread(const char* name) noexcept;

}  // namespace qel::core
