// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The discovery agent of one process: announces a name and headers on the local network
// over ZRE and keeps a table of the other peers present, with their names and headers.
#include "qel/export.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qel {

namespace zre {
class Agent;
}
namespace core {
class Deadline;
enum class wait_e;
}  // namespace core

// What one remote peer announced. Plain copyable value; default is empty.
struct QEL_API peer_info_t {
    nickname_t nick;
    headerset_t headers;

    // Headers whose key begins with prefix, with the prefix cut from the key
    // (a key equal to the prefix becomes the empty key); other keys are left out.
    headerset_t branch(const std::string& prefix) const;
};

// Remote identifier (32 upper-case hex digits, opaque) to what that peer announced.
using peerset_t = std::map<uuid_t, peer_info_t>;

// Single-threaded: the ZRE node discovers in its own background thread and queues
// events; the table changes only inside poll() and the calls that drain.
class QEL_API Peer {
  public:
    // Deprecated: the time-out of the overloads kept for older callers, in milliseconds;
    // negative waits without limit, zero does not wait. The library's one time-out is
    // qel::timeout_t (qel::no_limit, or a duration such as 500ms).
    using timeout_t = int64_t;

    // Creates and starts the ZRE node announcing nickname and headers.
    // Throws std::runtime_error when the node cannot be created or started.
    // In secure mode (security) the agent speaks ZRE's secure form: docs/security.md.
    Peer(const nickname_t& nickname, const headerset_t& headers, bool verbose = false,
         const Security& security = Security::standard());
    // Stops the node (peers see our EXIT at once) and joins its thread.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer(Peer&&) = delete;
    Peer& operator=(Peer&&) = delete;

    // Records the flag; true also switches the node to verbose tracing (false does not undo it).
    void set_verbose(bool verbose);
    nickname_t nickname() const;

    // Handles events until one peer entered or left (true) or the time ran out (false).
    // Each wait for the next event is sliced, so interrupted() is seen within ~100 ms:
    // ready handles the event; a time-out and an interruption both end it with false.
    // Nothing is thrown.
    bool poll(qel::timeout_t timeout);
    [[deprecated("pass a qel::timeout_t: a duration, or qel::no_limit for a negative")]]
    bool poll(timeout_t timeout_ms);
    // poll(0) until it returns false.
    void drain();
    // Waits until some known peer has this name; the matches in ascending order. Ready: the
    // matches; time-out: empty; interruption (with any time-out, no_limit included): the
    // wait ends within ~100 ms, empty unless a match came. Nothing is thrown.
    std::vector<uuid_t> waitfor(const nickname_t& nickname, qel::timeout_t timeout);
    [[deprecated("pass a qel::timeout_t: a duration, or qel::no_limit for a negative")]]
    std::vector<uuid_t> waitfor(const nickname_t& nickname, timeout_t timeout_ms);

    // Drains, then the table itself (its contents change with every later poll).
    const peerset_t& peers();
    // Drains, then a copy of the entry, or an empty one when the identifier is unknown.
    peer_info_t peer_info(const uuid_t& uuid);
    // Drains, then whether the identifier is known.
    bool isknown(const uuid_t& uuid);
    // Known identifiers whose name equals nickname exactly, ascending; does not drain.
    std::vector<uuid_t> nickmatch(const nickname_t& nickname);

  private:
    // Ports wait for names on their node's deadline.
    friend class Port;
    // poll() on a deadline: ready once a peer entered or left, else timed_out or
    // interrupted.
    core::wait_e poll_until(const core::Deadline& deadline);
    // waitfor() on a deadline: ready with the matches in found; timed_out or interrupted
    // with found empty.
    core::wait_e waitfor_until(const nickname_t& nickname, const core::Deadline& deadline,
                               std::vector<uuid_t>& found);

    std::string m_nick;
    bool m_verbose{false};
    std::unique_ptr<zre::Agent> m_zyre;
    peerset_t m_known_peers;
};

}  // namespace qel
