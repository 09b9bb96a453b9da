// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The one way the library waits: every wait ends on readiness, on its deadline, or on
// interruption, which is seen within one slice however long the deadline is.
#include "core/deadline.hpp"
#include "core/interrupt.hpp"

#include <zmq.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace qel::core {

enum class wait_e { ready, timed_out, interrupted };

// Threads that end on their owner's word only (the discovery agent, an actor waiting
// for its end signal) keep waiting once the process is interrupted; everything else
// gives up.
enum class on_interrupt_e { end_wait, keep_waiting };

// How long a wait may go without looking at stop_requested() (interrupted() or the
// calling thread's ScopedInterruptCheck).
constexpr time_unit_t WAIT_SLICE{100};

// Polls until an item is ready (its revents set), the deadline passes or interrupted()
// turns true. EINTR is not an error. Ready wins over interrupted when both hold, so a
// message already queued is still taken. With keep_waiting, interruption neither ends
// nor shortens the wait. Other poll errors throw zmq::error_t.
wait_e wait_any(zmq::pollitem_t* items, std::size_t n, const Deadline& deadline,
                on_interrupt_e policy = on_interrupt_e::end_wait);

// wait_any on one socket; events is ZMQ_POLLIN, ZMQ_POLLOUT or both.
wait_e wait_socket(zmq::socket_t& sock, short events, const Deadline& deadline,
                   on_interrupt_e policy = on_interrupt_e::end_wait);

// Sleeps in slices: timed_out at the deadline, interrupted as soon as the flag is seen.
wait_e sleep_until(const Deadline& deadline);

// Asks done() every `every` until it says true (ready), the deadline passes or the
// process is interrupted. done() runs at least once.
wait_e wait_until(const std::function<bool()>& done, const Deadline& deadline,
                  time_unit_t every = time_unit_t{10});

// Waits on `changed` (lock held, as a condition variable wants) until done() says true
// (ready), the deadline passes or the process is interrupted; done() runs under the lock,
// at least once.
wait_e wait_changed(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                    const std::function<bool()>& done, const Deadline& deadline);

// "ready", "timed out", "interrupted".
const char* wait_name(wait_e outcome);

// Throws qel::interrupted_error "interrupted while waiting for {what}" or qel::timeout_error
// "timed out waiting for {what}"; a ready outcome is a caller bug and throws std::logic_error.
[[noreturn]] void throw_wait(wait_e outcome, std::string_view what);

}  // namespace qel::core
