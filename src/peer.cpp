// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/peer.hpp"

#include "qel/zre.hpp"

#include "core/deadline.hpp"
#include "core/wait.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace qel {

namespace {

// The deprecated form: milliseconds, negative waits without limit.
qel::timeout_t timeout_of(std::int64_t ms) { return ms < 0 ? no_limit : qel::timeout_t{time_unit_t{ms}}; }

}  // namespace

// Runs a zre::Agent and turns its ENTER and EXIT events into a table of known peers keyed by UUID.
// The table changes only inside poll_until(), so a peer's arrival or departure shows up only once
// something polls. peers(), peer_info() and isknown() first drain the queued events, while
// nickmatch() reads the table as it stands. Nothing here locks the table, so calls on one Peer
// must not overlap between threads.
headerset_t peer_info_t::branch(const std::string& prefix) const
{
    headerset_t out;
    for (const auto& [key, value] : headers) {
        if (key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
            // With prefix "a.", key "a.b" is stored as "b", and a key equal to the prefix gets an
            // empty name. An empty prefix copies every header.
            out.emplace(key.substr(prefix.size()), value);
        }
    }
    return out;
}

Peer::Peer(const nickname_t& nickname, const headerset_t& headers, bool verbose,
           const Security& security)
    : m_nick(nickname), m_verbose(verbose)
{
    try {
        m_zyre = std::make_unique<zre::Agent>(nickname);
    } catch (const std::exception&) {
        throw std::runtime_error("Peer(" + nickname + ") failed to create zyre");
    }
    if (verbose) {
        m_zyre->set_verbose(true);
    }
    // Security and headers are handed over before start(), so the agent has them when it begins to
    // run.
    m_zyre->set_security(security);
    for (const auto& [key, value] : headers) {
        if (verbose) {
            spdlog::debug("[peer {}]: header {} = {}", m_nick, key, value);
        }
        m_zyre->set_header(key, value);
    }
    if (m_zyre->start() < 0) {
        // The destructor does not run after a throw from here; the m_zyre member releases the
        // agent itself.
        throw std::runtime_error("failed to start zyre");
    }
}

Peer::~Peer()
{
    // An exception leaving a destructor would end the process, so a failed log call is dropped and
    // the agent is still released.
    try {
        spdlog::debug("[peer {}]: stop and destroy", m_nick);
    } catch (...) {
    }
    m_zyre.reset();
}

void Peer::set_verbose(bool verbose)
{
    m_verbose = verbose;
    if (verbose && m_zyre) {
        m_zyre->set_verbose(true);
    }
}

nickname_t Peer::nickname() const
{
    return m_nick;
}

bool Peer::poll(qel::timeout_t timeout)
{
    // True means one event was applied, an arrival or a departure; a timeout and an interruption
    // both give false.
    return poll_until(core::Deadline::from(timeout)) == core::wait_e::ready;
}

bool Peer::poll(timeout_t timeout_ms) { return poll(timeout_of(timeout_ms)); }

core::wait_e Peer::poll_until(const core::Deadline& deadline)
{
    zmq::socket_t* sock = m_zyre->socket();
    if (!sock) return core::wait_e::timed_out;
    // The agent queues only ENTER and EXIT, so the first event ends the poll.
    const auto outcome = core::wait_socket(*sock, ZMQ_POLLIN, deadline);
    if (outcome != core::wait_e::ready) {
        spdlog::debug("[peer {}]: poll {}", m_nick, core::wait_name(outcome));
        return outcome;
    }
    auto event = m_zyre->recv_event();
    if (!event) {
        spdlog::debug("[peer {}]: no zyre event", m_nick);
        return core::wait_e::timed_out;
    }
    if (event->type == zre::event_e::enter) {
        // A reference into the event: it stays valid below because only the name and headers are
        // moved out.
        const uuid_t& uuid = event->peer_uuid;
        spdlog::debug("[peer {}]: poll ENTER peer \"{}\"", m_nick, uuid);
        // The headers move from the event into the table: one copy per peer.
        peer_info_t& info = m_known_peers[uuid];
        // A second ENTER with the same UUID overwrites the entry instead of adding another.
        info.nick = std::move(event->peer_name);
        info.headers = std::move(event->headers);
        if (spdlog::should_log(spdlog::level::debug)) {
            for (const auto& [key, value] : info.headers) {
                spdlog::debug("[peer {}]: poll add {} header {}={}", m_nick, info.nick, key,
                              value);
            }
        }
        spdlog::debug("[peer {}]: poll add \"{}\" ({}), know {}", m_nick, info.nick, uuid,
                      m_known_peers.size());
    } else {
        m_known_peers.erase(event->peer_uuid);
        spdlog::debug("[peer {}]: poll remove {}, know {}", m_nick, event->peer_uuid,
                      m_known_peers.size());
    }
    return core::wait_e::ready;
}

void Peer::drain()
{
    // A zero timeout takes only events already queued, one per pass, and the loop ends at the
    // first poll that applies none.
    while (poll(time_unit_t{0})) {
    }
}

std::vector<uuid_t> Peer::waitfor(const nickname_t& nickname, qel::timeout_t timeout)
{
    std::vector<uuid_t> found;
    (void)waitfor_until(nickname, core::Deadline::from(timeout), found);
    // Empty after a timeout or an interruption alike; waitfor_until() tells them apart.
    return found;
}

std::vector<uuid_t> Peer::waitfor(const nickname_t& nickname, timeout_t timeout_ms)
{
    return waitfor(nickname, timeout_of(timeout_ms));
}

core::wait_e Peer::waitfor_until(const nickname_t& nickname, const core::Deadline& deadline,
                                 std::vector<uuid_t>& found)
{
    // Looks before polling, so a peer already in the table is returned without waiting, even if
    // the deadline has passed.
    found = nickmatch(nickname);
    while (found.empty()) {
        spdlog::debug("[peer {}]: waitfor peer \"{}\" to come online", m_nick, nickname);
        // One deadline for every pass: other peers' events do not restart the wait.
        const auto outcome = poll_until(deadline);
        // Matched again before the outcome is examined, so a peer found by the last poll wins over
        // a timeout or a stop request. With a 100 ms limit, another peer's event at 40 ms leaves
        // 60 ms for the next pass.
        found = nickmatch(nickname);
        spdlog::debug("[peer {}]: waitfor see \"{}\" ({}), have {} match", m_nick, nickname,
                      core::wait_name(outcome), found.size());
        if (!found.empty()) break;
        // The owner is asked to stop: give up the wait with no match.
        if (outcome == core::wait_e::interrupted || stop_requested()) return core::wait_e::interrupted;
        // poll_until() also reports timed_out when no event could be read, so the deadline itself
        // decides whether to give up.
        if (deadline.expired()) return core::wait_e::timed_out;
    }
    return core::wait_e::ready;
}

const peerset_t& Peer::peers()
{
    drain();
    // The caller gets the live table, not a copy: don't call anything that polls while iterating
    // over it, as an EXIT erases entries.
    return m_known_peers;
}

peer_info_t Peer::peer_info(const uuid_t& uuid)
{
    drain();
    const auto it = m_known_peers.find(uuid);
    if (it != m_known_peers.end()) {
        return it->second;
    }
    spdlog::debug("[peer {}]: failed to find peer {} out of {}", m_nick, uuid,
                  m_known_peers.size());
    // An unknown UUID gives an empty record, not an error; isknown() answers whether the peer is
    // there.
    return {};
}

bool Peer::isknown(const uuid_t& uuid)
{
    drain();
    return m_known_peers.count(uuid) != 0;
}

std::vector<uuid_t> Peer::nickmatch(const nickname_t& nickname)
{
    // Nicknames need not be unique, as the table is keyed by UUID, so every match is collected.
    std::vector<uuid_t> found;
    for (const auto& [uuid, info] : m_known_peers) {
        spdlog::debug("[peer {}]: check nick '{}' against '{}'", m_nick, nickname, info.nick);
        if (info.nick == nickname) {
            found.push_back(uuid);
        }
    }
    spdlog::debug("[peer {}]: nickmatch found {} instances of {}", m_nick, found.size(),
                  nickname);
    return found;
}

}  // namespace qel
