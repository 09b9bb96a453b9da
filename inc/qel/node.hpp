// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A group of named ports under one nickname, origin and host, brought online together:
// every port binds, one discovery Peer announces the union of the ports' headers, and
// only then does each port connect, waiting for the nodes it names. So nodes whose ports
// name each other all come online.
#include "qel/export.hpp"
#include "qel/port.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel {

class Peer;

// Single-threaded. Shares ownership of its ports with whoever else holds them (flows).
class QEL_API Node {
  public:
    // An offline node without ports. An empty hostname is looked up with a UDP beacon
    // (CZMQ zbeacon on port 31415, nothing published); when that yields no address the
    // node uses 127.0.0.1 and logs a warning. Look-ups belong in a network where
    // broadcast discovery is allowed. When discovery uses several interfaces, or IPv6
    // (ZSYS_IPV6=1), the host is instead the address of each of them, separated by
    // spaces ("10.1.0.5 10.2.0.5", "[fd00::5]"), and default binds take one port on all.
    // security (by default the process's) configures every port the node makes and its
    // discovery agent; in secure mode the node announces its key in X-PUBLICKEY.
    Node(const nickname_t& nick, origin_t origin, const std::string& hostname = "",
         const Security& security = Security::standard());
    // Goes offline, then lets go of the ports; a port held elsewhere lives on, offline.
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    Node(Node&&) = delete;
    Node& operator=(Node&&) = delete;

    const nickname_t& nick() const { return m_nick; }
    // Takes effect at the next online().
    void set_nick(const nickname_t& nick) { m_nick = nick; }
    origin_t origin() const { return m_origin; }
    // Also gives the origin to every existing port.
    void set_origin(origin_t origin);
    bool verbose() const { return m_verbose; }
    // Passed on to the Peer when online and to ports created later, not to existing ports.
    void set_verbose(bool verbose);
    // The host that default binds use: one address, or several separated by spaces.
    const std::string& hostname() const { return m_hostname; }
    const Security& security() const { return m_security; }

    // Port names in creation order.
    const std::vector<std::string>& portnames() const { return m_portnames; }
    // The port of that name, created with socket type stype when absent (stype is
    // ignored for an existing port). A port made while online waits for the next online().
    portptr_t port(const std::string& name, int stype);
    // The port of that name, or an empty pointer.
    portptr_t port(const std::string& name) const;

    // Binds every port, starts the Peer announcing the ports' headers plus extra_headers
    // (which win over a port's header of the same key), then connects every port; blocks
    // while ports wait for the nodes they name, for at most `wait` in all (empty: without
    // limit). The wait ends as Port::online's does: connected, or qel::timeout_error
    // "timed out waiting for node NODE for port NAME", or qel::interrupted_error "interrupted
    // while waiting for node NODE for port NAME" within 100 ms of interrupted(). Does nothing when online.
    // A failure while binding or starting the Peer undoes the binds made and leaves the
    // node offline; a failure while connecting leaves it online, so offline() undoes it.
    void online(const headerset_t& extra_headers = {}, timeout_t wait = {});
    // Takes every port offline and stops announcing. Does nothing when offline.
    void offline();
    bool is_online() const { return static_cast<bool>(m_peer); }
    // The names of the other nodes its discovery agent holds as present, sorted, each once;
    // empty when offline. For diagnostics ("timed out waiting for node X": who was there).
    std::vector<nickname_t> peer_names() const;

  private:
    nickname_t m_nick;
    origin_t m_origin;
    std::string m_hostname;
    Security m_security;
    std::unique_ptr<Peer> m_peer;
    std::unordered_map<std::string, portptr_t> m_ports;
    std::vector<std::string> m_portnames;
    bool m_verbose{false};
};

}  // namespace qel
