// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The owner's side of the Majordomo actors' pipe: its end signal, and the wait for it
// once the process is interrupted.
#include "core/wait.hpp"

#include <zmq.hpp>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace qel::domo::actor {

// Reads the whole message waiting on link without blocking, so no stray part is left on
// the owner's pipe; returns its size in bytes.
inline std::size_t read_link_message(zmq::socket_t& link)
{
    std::size_t size = 0;
    zmq::message_t msg;
    while (link.recv(msg, zmq::recv_flags::dontwait)) {
        size += msg.size();
        if (!msg.more()) break;
    }
    return size;
}

// After interruption the actor stops serving but keeps its sockets until its owner says
// so: the owner may still be sending on the pipe, and closing first would leave it
// blocked. interrupted() is already true here, so this wait ends on the end signal only.
inline void wait_end_signal(zmq::socket_t& link)
{
    (void)core::wait_socket(link, ZMQ_POLLIN, core::Deadline::never(),
                            core::on_interrupt_e::keep_waiting);
    (void)read_link_message(link);
}

}  // namespace qel::domo::actor
