// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/iface.hpp"

#include "qel/endpoint.hpp"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace qel::zre {

Fd& Fd::operator=(Fd&& o) noexcept
{
    if (this != &o) {
        reset();
        m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
}

void Fd::reset()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::string ip_text(const in_addr& a)
{
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

namespace {

NetChoice loopback_choice()
{
    NetChoice c;
    c.loopback = true;
    c.ifname = "lo";
    c.addr.s_addr = htonl(INADDR_LOOPBACK);
    c.bcast.s_addr = htonl(0x7FFFFFFF);  // 127.255.255.255
    return c;
}

bool usable(const ifaddrs& ifa)
{
    const unsigned flags = ifa.ifa_flags;
    return ifa.ifa_addr && ifa.ifa_addr->sa_family == AF_INET && (flags & IFF_UP) &&
           !(flags & IFF_LOOPBACK) && !(flags & IFF_POINTOPOINT) && !(flags & IFF_SLAVE) &&
           (flags & IFF_BROADCAST) && ifa.ifa_broadaddr;
}

NetChoice from_ifaddr(const ifaddrs& ifa)
{
    NetChoice c;
    c.ifname = ifa.ifa_name ? ifa.ifa_name : "";
    c.addr = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr;
    // From the netmask, as CZMQ does: an address added without "brd" has no broadcast set.
    if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET) {
        const auto mask = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask)->sin_addr.s_addr;
        c.bcast.s_addr = (c.addr.s_addr & mask) | ~mask;
    } else {
        c.bcast = reinterpret_cast<const sockaddr_in*>(ifa.ifa_broadaddr)->sin_addr;
    }
    return c;
}

}  // namespace

// The interface as CZMQ picks it: a name, an address or an index in `wanted`, else the
// first up, broadcast-capable, non-loopback, non-point-to-point one. Loopback when there
// is none, or when `wanted` names the loopback interface.
NetChoice choose_interface(const std::string& wanted, const std::string& who)
{
    if (wanted == "*") {
        NetChoice c;
        c.any = true;
        c.ifname = "*";
        c.addr.s_addr = htonl(INADDR_ANY);
        c.bcast.s_addr = htonl(INADDR_BROADCAST);
        return c;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        spdlog::warn("[zre {}] cannot list interfaces, discovering over loopback", who);
        return loopback_choice();
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    const bool index = wanted.size() == 1 && wanted[0] >= '0' && wanted[0] <= '9';
    int nth = index ? wanted[0] - '0' : 0;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (wanted.empty() || index) {
            if (usable(*ifa) && nth-- == 0) {
                return from_ifaddr(*ifa);
            }
            continue;
        }
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto& sin = *reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (wanted != (ifa->ifa_name ? ifa->ifa_name : "") && wanted != ip_text(sin.sin_addr)) {
            continue;
        }
        if (ifa->ifa_flags & IFF_LOOPBACK) {
            return loopback_choice();
        }
        if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr) {
            return from_ifaddr(*ifa);
        }
        spdlog::warn("[zre {}] interface {} cannot broadcast, discovering over loopback", who,
                     wanted);
        return loopback_choice();
    }
    if (!wanted.empty()) {
        spdlog::warn("[zre {}] interface {} not found, discovering over loopback", who, wanted);
    } else {
        spdlog::debug("[zre {}] no broadcast interface, discovering over loopback", who);
    }
    return loopback_choice();
}

Fd udp_socket(const in_addr& addr, std::uint16_t port, bool share, bool broadcast)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return fd;
    }
    const int on = 1;
    if (share) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (broadcast) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    sin.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        fd.reset();
    }
    return fd;
}

// Only "tcp://host:port" with a port in 1..65535 is worth a connect.
bool valid_endpoint(const std::string& ep)
{
    return is_tcp_connect_endpoint(ep);
}

std::string host_name()
{
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        return "localhost";
    }
    return buf;
}

}  // namespace qel::zre
