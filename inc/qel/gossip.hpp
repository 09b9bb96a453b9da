// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A stand-alone ZGOSSIP hub, as `qel gossip` runs it: ZRE agents that are given its
// endpoint in QEL_GOSSIP_CONNECT publish themselves to it and learn of each other from
// it, where broadcasts do not reach. CZMQ's zgossip clients join it too. Its bounds and
// behaviour: docs/discovery.md.
#include "qel/export.hpp"
#include "qel/security.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qel::zre {

// One change of the hub's table.
struct HubChange {
    bool join{false};   // true: key is now published at value; false: key left
    std::string key;    // for ZRE agents: the agent's UUID
    std::string value;  // join: for ZRE agents, its mailbox endpoint
    std::string why;    // "published", "moved"; "withdrawn", "gone", "evicted"
};

// Owned by one thread; serves only while serve() runs. Owns its ZeroMQ context.
class QEL_API GossipHub {
  public:
    // Binds; throws std::runtime_error "cannot bind gossip hub on {endpoint}: {reason}".
    // In secure mode (security, by default the process's) the hub is a CURVE server that
    // admits the allow list's keys; its clients need its public key (QEL_GOSSIP_SERVERKEY).
    explicit GossipHub(const std::string& endpoint, const Security& security = Security::standard());
    ~GossipHub();
    GossipHub(const GossipHub&) = delete;
    GossipHub& operator=(const GossipHub&) = delete;

    // The bound endpoint (a wildcard port made concrete).
    std::string endpoint() const;
    // Serves clients for `duration`, or less once changes are at hand, and returns them.
    std::vector<HubChange> serve(std::chrono::milliseconds duration);
    // Keys published and not withdrawn.
    std::size_t size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qel::zre
