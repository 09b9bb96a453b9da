// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/events.hpp"

#include "core/bounds.hpp"
#include "core/peer_log.hpp"
#include "core/sockopt.hpp"

namespace qel::zre {

// Carries events from the agent's thread to the owner's in a deque under one mutex, with two
// connected inproc sockets as the wake-up. push() sends an empty message when none is outstanding;
// pop() takes the oldest event and, once the deque is empty, takes that message back. m_bell
// records under the mutex that a message is out, so many waiting events share one. m_waiting
// counts the queued events of each peer and has to change together with m_events.
EventQueue::EventQueue(zmq::context_t& ctx, const std::string& name)
{
    const std::string ep = "inproc://zre-events-" + name;
    m_owner_end = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pair);
    core::apply(*m_owner_end, core::profile::internal_pipe);
    m_owner_end->bind(ep);
    m_agent_end = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pair);
    core::apply(*m_agent_end, core::profile::internal_pipe);
    m_agent_end->connect(ep);
}

EventQueue::~EventQueue() = default;

void EventQueue::push(Event ev)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto waiting = m_waiting.find(ev.peer_uuid);
        // The count spares a walk through the deque when the peer has nothing waiting.
        if (ev.type == event_e::exit && waiting != m_waiting.end()) {
            // Events of one peer alternate, so an ENTER that is the peer's last waiting
            // event was never seen: the owner need hear of neither.
            for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
                if (it->peer_uuid != ev.peer_uuid) {
                    continue;
                }
                // The peer's newest waiting event decides. With EXIT, ENTER waiting, a new EXIT
                // removes the ENTER and leaves the first EXIT; if the newest is no ENTER, the
                // search ends and the event is queued.
                if (it->type == event_e::enter) {
                    // base() points one past the reverse iterator's element, hence the step by
                    // next() to erase the element itself.
                    m_events.erase(std::next(it).base());
                    if (--waiting->second == 0) {
                        m_waiting.erase(waiting);
                    }
                    return;
                }
                break;
            }
        }
        if (m_events.size() < bounds::ZRE_MAX_QUEUED_EVENTS) {
            // Counted before the move, which may leave ev.peer_uuid empty.
            ++m_waiting[ev.peer_uuid];
            m_events.push_back(std::move(ev));
            if (!m_bell) {
                // If the send would block, m_bell stays false and the next accepted event tries
                // again.
                m_bell = m_agent_end->send(zmq::message_t(), zmq::send_flags::dontwait).has_value();
            }
            return;
        }
        ++m_dropped;
    }
    QEL_PEER_WARN("[zre] event queue full ({} waiting), {} of {} dropped",
                  bounds::ZRE_MAX_QUEUED_EVENTS, event_name(ev.type), ev.peer_uuid);
}

std::optional<Event> EventQueue::pop()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<Event> ev;
    if (!m_events.empty()) {
        ev = std::move(m_events.front());
        m_events.pop_front();
        const auto waiting = m_waiting.find(ev->peer_uuid);
        if (waiting != m_waiting.end() && --waiting->second == 0) {
            m_waiting.erase(waiting);
        }
    }
    // Runs also when there was no event to take, which clears the bell left behind by a cancelled
    // ENTER.
    if (m_events.empty() && m_bell) {
        // Sent under this lock, so it is here unless still in flight; then the owner
        // wakes once more and finds nothing.
        zmq::message_t bell;
        m_bell = !m_owner_end->recv(bell, zmq::recv_flags::dontwait).has_value();
    }
    return ev;
}

std::size_t EventQueue::size() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

std::uint64_t EventQueue::dropped() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

}  // namespace qel::zre
