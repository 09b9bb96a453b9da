// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Sockets the binding owns (Majordomo clients, workers, brokers) and the watches on them
// (qel.asyncio, qel.Poller): a watch registers with its owner, and closing the owner ends
// every watch first, since a poller must let go of a socket before the socket closes.
#include <pybind11/pybind11.h>

#include <zmq.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qel::python {

class SocketWatch;

struct SocketOwner {
    virtual ~SocketOwner() = default;
    // The socket; std::runtime_error once closed.
    virtual zmq::socket_t& socket() = 0;
    std::vector<SocketWatch*> watches;
    void ends_watches();
};

}  // namespace qel::python
