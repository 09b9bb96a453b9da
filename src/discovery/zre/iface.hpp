// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Where a ZRE agent listens and beacons: the interfaces chosen (every usable one, or the
// ones a setting names), the address family (IPv4, or IPv6 as CZMQ's ZSYS_IPV6 asks), and
// the plain UDP sockets of the beacon. No ZeroMQ here.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::zre {

// Closes a plain file descriptor exactly once.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset();

  private:
    int m_fd{-1};
};

// How beacons travel, as CZMQ's settings say: ZSYS_IPV6=1 (IPv6 multicast to
// ZSYS_IPV6_MCAST_ADDRESS, ff02::1 by default, from ZSYS_IPV6_ADDRESS or the interface's
// address), else IPv4 broadcast, or IPv4 multicast to ZSYS_IPV4_MCAST_ADDRESS when set.
struct BeaconFamily {
    bool ipv6{false};
    std::string ipv6_address;  // ZSYS_IPV6_ADDRESS: the address to use (and its interface)
    in6_addr group6{};         // IPv6 destination group
    std::optional<in_addr> group4;  // IPv4 multicast instead of broadcast
    static BeaconFamily from_env();
};

// One interface the agent beacons on and binds its mailbox on.
struct NetChoice {
    bool loopback{false};
    int family{AF_INET};
    std::string ifname;
    unsigned ifindex{0};
    in_addr addr{};
    in_addr bcast{};  // IPv4: the beacons' destination (broadcast or the group)
    in_addr mask{};
    in6_addr addr6{};
    in6_addr mask6{};
    in6_addr group6{};

    bool link_local() const;
    // The address as an endpoint's host: "10.0.0.1", "[fd00::1]", "[fe80::1%eth0]".
    std::string host() const;
    // The same without the zone: what a HELLO carries, as Zyre sends it.
    std::string host_unscoped() const;
    // Whether `peer` (a datagram's source or an endpoint's address) is on this
    // interface's segment.
    bool on_segment(const sockaddr_storage& peer) const;
};

std::string ip_text(const in_addr& a);
std::string ip_text(const in6_addr& a);
std::string host_name();

// The interfaces to use. `wanted` (ZSYS_INTERFACE, or the agent's own setting) is a
// list of items separated by commas or spaces, each an interface name, one of its
// addresses or an index N (the N-th usable interface); empty or "*" means every usable
// interface: up, not loopback, not point-to-point, not a bonding slave, broadcast-capable
// (multicast-capable in IPv6 mode) and with an address of the family. Loopback alone when
// there is none, or when `wanted` names the loopback interface or nothing usable (with a
// warning naming `who`).
std::vector<NetChoice> choose_interfaces(const std::string& wanted, const BeaconFamily& family,
                                         const std::string& who);
// The first of them: the interface a single-interface agent uses.
NetChoice choose_interface(const std::string& wanted, const std::string& who);

// The interface of `nets` whose segment holds `peer`, or null.
const NetChoice* segment_of(const std::vector<NetChoice>& nets, const sockaddr_storage& peer);

// Whether `peer` is on the segment of any address of this host's interfaces that are up
// (loopback only for a loopback address).
bool on_local_segment(const sockaddr_storage& peer);

// A link-local IPv6 endpoint without a zone gets the name of the first interface of
// this host that is up and has a link-local address; any other endpoint is returned as is.
std::string with_local_zone(const std::string& ep);

// A non-blocking UDP socket bound to addr:port; invalid (get() < 0) on failure. `share`
// lets every process of the host bind the beacon port.
Fd udp_socket(const in_addr& addr, std::uint16_t port, bool share, bool broadcast);
Fd udp_socket6(const in6_addr& addr, unsigned scope, std::uint16_t port, bool share);

// Only "tcp://host:port" with a port in 1..65535 is worth a connect.
bool valid_endpoint(const std::string& ep);
// The address of a "tcp://host:port" endpoint whose host is a numeric IPv4 or IPv6
// address (brackets and a zone allowed); nothing for a name.
std::optional<sockaddr_storage> endpoint_address(const std::string& ep);
// The endpoint's host for a datagram source: "1.2.3.4", or "[fe80::1%eth0]" with the
// zone of the interface it came on.
std::string source_host(const sockaddr_storage& from);
// A link-local IPv6 endpoint without a zone (Zyre strips it from HELLO) gets `ifname`'s.
std::string with_zone(const std::string& ep, const std::string& ifname);

}  // namespace qel::zre
