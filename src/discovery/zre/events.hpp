// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The events a ZRE agent's thread hands to its owner. Events move through the queue
// (headers are never copied), and an owner that does not read cannot make it grow: an
// EXIT cancels the same peer's ENTER that is still waiting, so what waits is at most one
// EXIT and one ENTER per peer. A doorbell socket makes the owner's end pollable.
#include "qel/zre.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qel::zre {

class EventQueue {
  public:
    // Both ends of the doorbell live in ctx; `name` makes the inproc endpoint unique.
    EventQueue(zmq::context_t& ctx, const std::string& name);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // The agent's thread. Never blocks. Beyond `cap` waiting events (a bound the
    // coalescing keeps it under) the event is dropped with a rate-limited warning.
    void push(Event ev);
    // The owner's thread: the oldest waiting event, without waiting.
    std::optional<Event> pop();
    // The owner's end: readable while events wait, and after a cancelled ENTER at most
    // once more with none (pop() then finds nothing and ends that). The owner also sends
    // its commands on it.
    zmq::socket_t& socket() { return *m_owner_end; }
    // The agent's end: where the owner's commands arrive. Only the agent's thread uses it.
    zmq::socket_t& agent_socket() { return *m_agent_end; }

    std::size_t size() const;
    // Events dropped because the queue was full.
    std::uint64_t dropped() const;

  private:
    mutable std::mutex m_mutex;
    std::deque<Event> m_events;
    std::map<std::string, int> m_waiting;  // events waiting per peer
    bool m_bell{false};                    // a doorbell message is (or is about to be) unread
    std::uint64_t m_dropped{0};
    std::unique_ptr<zmq::socket_t> m_owner_end;
    std::unique_ptr<zmq::socket_t> m_agent_end;
};

}  // namespace qel::zre
