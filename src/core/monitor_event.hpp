// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// One event of a socket monitor of version 2 (zmq_socket_monitor_versioned): the event, its
// values, and both ends of the connection it is about. Version 1 names only our end, so a
// line about a refused peer could not say who it was.
#include "qel/monitor.hpp"

#include <zmq_addon.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace qel::core {

// The public qel::SocketEvent: the library and its programs read the same events.
using MonitorEvent = qel::SocketEvent;

// Frames: id, the count of values, the values (8 bytes each), local and remote endpoint.
// Empty for anything else.
inline std::optional<MonitorEvent> monitor_event(const zmq::multipart_t& frames)
{
    if (frames.size() < 4 || frames[0].size() != 8 || frames[1].size() != 8) return std::nullopt;
    MonitorEvent ev;
    std::uint64_t count = 0;
    std::memcpy(&ev.id, frames[0].data(), 8);
    std::memcpy(&count, frames[1].data(), 8);
    if (frames.size() != count + 4) return std::nullopt;
    if (count > 0 && frames[2].size() == 8) std::memcpy(&ev.value, frames[2].data(), 8);
    ev.local = frames[frames.size() - 2].to_string();
    ev.remote = frames[frames.size() - 1].to_string();
    return ev;
}

}  // namespace qel::core
