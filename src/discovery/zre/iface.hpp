// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Where a ZRE agent listens and beacons: the interface chosen as CZMQ chooses it, and
// the plain UDP sockets of the beacon. No ZeroMQ here.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>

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

struct NetChoice {
    bool loopback{false};
    bool any{false};  // "*": every address, beacons to 255.255.255.255
    std::string ifname;
    in_addr addr{};
    in_addr bcast{};
};

std::string ip_text(const in_addr& a);
std::string host_name();

// A name, an IPv4 address or an index N in `wanted` picks that interface; empty picks the
// first up, broadcast-capable, non-loopback, non-point-to-point one. Loopback when there
// is none, or when `wanted` names the loopback interface or nothing usable (with a
// warning naming `who`).
NetChoice choose_interface(const std::string& wanted, const std::string& who);

// A non-blocking UDP socket bound to addr:port; invalid (get() < 0) on failure. `share`
// lets every process of the host bind the beacon port.
Fd udp_socket(const in_addr& addr, std::uint16_t port, bool share, bool broadcast);

// Only "tcp://host:port" with a port in 1..65535 is worth a connect.
bool valid_endpoint(const std::string& ep);

}  // namespace qel::zre
