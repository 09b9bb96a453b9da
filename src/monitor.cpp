// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/monitor.hpp"

#include "core/monitor.hpp"

namespace qel {

// Wraps a core::Monitor in a heap-allocated Impl and forwards to it, moving the callback all the
// way down; destruction goes through stop() before the Impl is released.
struct SocketMonitor::Impl {
    core::Monitor monitor;

    Impl(zmq::context_t& ctx, zmq::socket_t& sock, int events, event_fn on_event)
        : monitor(ctx, sock, events, std::move(on_event), "socket monitor")
    {
    }
};

SocketMonitor::SocketMonitor(zmq::context_t& ctx, zmq::socket_t& sock, int events, event_fn on_event)
    : m_impl(std::make_unique<Impl>(ctx, sock, events, std::move(on_event)))
{
}

SocketMonitor::~SocketMonitor() { stop(); }

void SocketMonitor::stop() noexcept
{
    // With no Impl this does nothing, for the destructor too.
    if (m_impl) m_impl->monitor.stop();
}

}  // namespace qel
