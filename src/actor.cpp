// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/actor.hpp"

#include "core/deadline.hpp"
#include "core/sliced.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"

namespace qel {

void Actor::prepare_pipe_end(zmq::socket_t& end) { core::apply(end, core::profile::internal_pipe); }

namespace detail {

actor_signal_e wait_actor_signal(zmq::socket_t& owner, const timeout_t& timeout)
{
    // Fixed once, before the loop, so another round waits only for the time that remains.
    const auto deadline = core::Deadline::from(timeout);
    while (true) {
        switch (core::wait_socket(owner, ZMQ_POLLIN, deadline)) {
        case core::wait_e::ready:
            // Leaves the switch, not the loop, and goes on to the receive.
            break;
        case core::wait_e::timed_out:
            return actor_signal_e::timed_out;
        case core::wait_e::interrupted:
            return actor_signal_e::interrupted;
        }
        zmq::message_t signal;
        // Does not block: if nothing could be read after all, the loop waits again under the same
        // deadline.
        if (!core::call_once([&] { return owner.recv(signal, zmq::recv_flags::dontwait).has_value(); }))
            continue;
        // An empty message means ready; one with any content means ended.
        return signal.size() == 0 ? actor_signal_e::ready : actor_signal_e::ended;
    }
}

}  // namespace detail

}  // namespace qel
