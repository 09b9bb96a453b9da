// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Runs an actor function on a thread of its own, joined to its owner by an inproc PAIR
// pipe. An actor function has the form of the library's actors (qel::domo::broker_actor,
// qel::domo::echo_worker):
//     void fn(zmq::socket_t& pipe, std::string address, int socktype);
// It sends one empty message on the pipe once it is ready (the ready signal) and returns
// when any message arrives on the pipe.
//
// Ownership: the Actor owns the thread and both ends of the pipe; the context given to
// the constructor must outlive it. It can be neither copied nor moved (the thread refers
// to it); keep it in a std::unique_ptr to hand it around.
//
// Blocking: the constructor starts the thread and returns at once. wait_ready() and
// require_ready() wait for the ready signal, at most for their time-out, no longer than
// ~100 ms after qel::interrupted() turns true, and no longer than the actor runs. stop()
// (and the destructor) send the end message and join the thread: they return as soon as
// the function honours that message, which the library's actors do at any time,
// interrupted or not.
//
// Ending: the owner ends the actor with stop() or by destroying the Actor. An exception
// that escapes the function ends the actor too; it is kept for error(), and a wait for
// the ready signal ends at once.
#include "qel/error.hpp"
#include "qel/export.hpp"
#include "qel/util.hpp"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace qel {

namespace detail {
enum class actor_signal_e { ready, timed_out, interrupted, ended };
// The owner's wait for an actor's signal on its end of the pipe, through the library's
// one wait: ready (the empty ready signal, taken), ended (the actor's end notice),
// timed_out, or interrupted within ~100 ms of stop_requested().
QEL_API actor_signal_e wait_actor_signal(zmq::socket_t& owner, const timeout_t& timeout);
}  // namespace detail

class Actor {
  public:
    // Starts fn(pipe, address, socktype) on a new thread; does not wait for it.
    template <typename F>
    Actor(zmq::context_t& ctx, F fn, std::string address, int socktype)
        : m_owner(ctx, zmq::socket_type::pair), m_link(ctx, zmq::socket_type::pair)
    {
        prepare_pipe_end(m_owner);
        prepare_pipe_end(m_link);
        const std::string pipe = pipe_name();
        m_owner.bind(pipe);
        m_link.connect(pipe);
        m_thread = std::thread([this, fn = std::move(fn), address = std::move(address), socktype]() mutable {
            try {
                fn(m_link, std::move(address), socktype);
            }
            catch (...) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_error = std::current_exception();
            }
            // Tells an owner still waiting for the ready signal that none will come (the
            // ready signal is empty, this is not).
            try {
                m_link.send(zmq::str_buffer("ended"), zmq::send_flags::dontwait);
            }
            catch (const zmq::error_t&) {
            }
        });
    }

    // Ends the actor: see stop().
    ~Actor() { stop(); }

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;
    Actor(Actor&&) = delete;
    Actor& operator=(Actor&&) = delete;

    // Waits for the ready signal; call it (or require_ready) once. True when it came; false
    // when the time-out passed, when interrupted() turned true (check it to tell), or when
    // the actor ended first (error() then tells why, if it threw). qel::no_limit waits
    // without limit (still ending on interruption and on the actor's end).
    bool wait_ready(const timeout_t& timeout = std::chrono::seconds(5)) { return wait_signal(timeout) == ready_e::ready; }

    // Waits like wait_ready, but throws where that returns false: the actor's own exception
    // when it threw, else qel::timeout_error "timed out waiting for {what}", qel::interrupted_error
    // "interrupted while waiting for {what}" or std::runtime_error "{what} ended before its ready
    // signal".
    void require_ready(const std::string& what, const timeout_t& timeout = std::chrono::seconds(5))
    {
        switch (wait_signal(timeout)) {
        case ready_e::ready:
            return;
        case ready_e::timed_out:
            throw timeout_error("timed out waiting for " + what);
        case ready_e::interrupted:
            throw interrupted_error("interrupted while waiting for " + what);
        case ready_e::ended:
            stop();
            if (const auto err = error()) std::rethrow_exception(err);
            throw std::runtime_error(what + " ended before its ready signal");
        }
    }

    // Sends the end message and joins the thread; does nothing the second time.
    void stop()
    {
        if (!m_thread.joinable()) {
            return;
        }
        try {
            m_owner.send(zmq::str_buffer("end"), zmq::send_flags::dontwait);
        }
        catch (const zmq::error_t&) {
        }
        m_thread.join();
    }

    // The exception that ended the function, or null (while it runs, or when it returned).
    std::exception_ptr error() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

    // The owner's end of the pipe, for actors that take more messages than the end message.
    zmq::socket_t& pipe() { return m_owner; }

    // The actor's thread, for measurements such as its CPU time.
    std::thread::native_handle_type native_handle() { return m_thread.native_handle(); }

  private:
    using ready_e = detail::actor_signal_e;

    ready_e wait_signal(const timeout_t& timeout) { return detail::wait_actor_signal(m_owner, timeout); }

    // The pipe holds only the ready signal and the end message; nothing on it is worth
    // keeping once either end closes.
    QEL_API static void prepare_pipe_end(zmq::socket_t& end);

    std::string pipe_name() const
    {
        static std::atomic<unsigned long> serial{0};
        return "inproc://qel-actor-" + std::to_string(serial++) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this));
    }

    zmq::socket_t m_owner;
    zmq::socket_t m_link;
    mutable std::mutex m_mutex;
    std::exception_ptr m_error;
    std::thread m_thread;  // last: starts once everything it uses exists
};

}  // namespace qel
