// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/wait.hpp"

#include "core/interrupt.hpp"
#include "qel/error.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

namespace qel::core {

namespace {

// The next poll's length: up to one slice, never past the deadline.
time_unit_t next_slice(const Deadline& deadline)
{
    // With 250 units left and a slice of 100, successive rounds wait for about 100, 100 and 50.
    return std::min(deadline.remaining(), WAIT_SLICE);
}

}  // namespace

wait_e wait_any(zmq::pollitem_t* items, std::size_t n, const Deadline& deadline,
                on_interrupt_e policy)
{
    const bool ends_on_interrupt = policy == on_interrupt_e::end_wait;
    while (true) {
        const time_unit_t slice = next_slice(deadline);
        int ready = 0;
        try {
            ready = zmq::poll(items, n, slice);
        } catch (const zmq::error_t& err) {
            // A signal that cuts the poll short counts as an empty round, so the stop flag and the
            // deadline are looked at right away.
            if (err.num() != EINTR) throw;
            ready = 0;
        }
        if (ready > 0) return wait_e::ready;
        if (ends_on_interrupt && stop_requested()) return wait_e::interrupted;
        // The deadline is tested after the poll, so a deadline that has already passed still gets
        // one look at the items.
        if (deadline.expired()) return wait_e::timed_out;
    }
}

wait_e wait_socket(zmq::socket_t& sock, short events, const Deadline& deadline,
                   on_interrupt_e policy)
{
    // The descriptor 0 is ignored because the socket handle is set. revents stays in this local
    // item, so with both events asked for the caller learns that one is ready, not which.
    zmq::pollitem_t item{sock.handle(), 0, events, 0};
    return wait_any(&item, 1, deadline, policy);
}

wait_e sleep_until(const Deadline& deadline)
{
    while (true) {
        // Tested before the deadline, so the result is interrupted when both hold.
        if (stop_requested()) return wait_e::interrupted;
        if (deadline.expired()) return wait_e::timed_out;
        std::this_thread::sleep_for(next_slice(deadline));
    }
}

wait_e wait_until(const std::function<bool()>& done, const Deadline& deadline,
                  time_unit_t every)
{
    // Clamps the step to between 1 and WAIT_SLICE: an `every` of 0 would spin, and one of 500
    // becomes 100 so a stop request is still seen in time.
    const time_unit_t step = std::max(time_unit_t{1}, std::min(every, WAIT_SLICE));
    while (true) {
        // Asked before the other two tests, so a condition that came true during the last sleep
        // counts as ready even past the deadline.
        if (done()) return wait_e::ready;
        if (stop_requested()) return wait_e::interrupted;
        if (deadline.expired()) return wait_e::timed_out;
        std::this_thread::sleep_for(std::min(step, deadline.remaining()));
    }
}

wait_e wait_changed(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                    const std::function<bool()>& done, const Deadline& deadline)
{
    while (true) {
        if (done()) return wait_e::ready;
        if (stop_requested()) return wait_e::interrupted;
        if (deadline.expired()) return wait_e::timed_out;
        // wait_for gives up the lock while it blocks and holds it again on return. Its result is
        // not needed: a notification, a spurious wakeup and the end of the slice all lead to the
        // same tests.
        changed.wait_for(lock, next_slice(deadline));
    }
}

const char* wait_name(wait_e outcome)
{
    switch (outcome) {
    case wait_e::ready:
        return "ready";
    case wait_e::timed_out:
        return "timed out";
    case wait_e::interrupted:
        return "interrupted";
    }
    return "?";
}

void throw_wait(wait_e outcome, std::string_view what)
{
    switch (outcome) {
    case wait_e::interrupted:
        throw interrupted_error("interrupted while waiting for " + std::string(what));
    case wait_e::timed_out:
        throw timeout_error("timed out waiting for " + std::string(what));
    case wait_e::ready:
        // Falls out to the throw below, since a noreturn function must not return.
        break;
    }
    throw std::logic_error("throw_wait called for a ready wait on " + std::string(what));
}

}  // namespace qel::core
