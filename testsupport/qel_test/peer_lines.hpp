// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// What a running tool_zre_peer reports: its "PEERS ..." table lines, read as they come.
#include "qel_test/netns.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace qel_test {

// Reads the peer tool's table lines until one names every wanted nick (and, when
// `never` is given, fails as soon as a line names it).
inline bool sees(Child& peer, const std::vector<std::string>& nicks, std::chrono::milliseconds timeout,
          const std::string& never = "", std::string* last = nullptr)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto line = peer.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        if (!line) {
            return false;
        }
        if (line->rfind("PEERS", 0) != 0) {
            continue;
        }
        if (last) {
            *last = *line;
        }
        if (!never.empty() && line->find(" " + never + "{") != std::string::npos) {
            return false;
        }
        bool all = true;
        for (const auto& n : nicks) {
            all = all && line->find(" " + n + "{") != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

}  // namespace qel_test
