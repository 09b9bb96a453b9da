// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/beacon_io.hpp"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace qel::zre {

namespace {

bool ipv4_multicast(const in_addr& a)
{
    return (ntohl(a.s_addr) >> 28) == 0xE;
}

}  // namespace

bool BeaconIo::open(const std::vector<NetChoice>& nets, std::uint16_t port)
{
    close();
    if (nets.empty()) {
        errno = ENODEV;
        return false;
    }
    // The first entry decides the receiver's family for the whole list, and receive() drops
    // datagrams of another one, so the entries should share a family.
    m_family = nets.front().family;
    const int size = bounds::ZRE_BEACON_RCVBUF;
    const int on = 1;
    const int hops = 1;
    if (m_family == AF_INET6) {
        m_recv = udp_socket6(in6addr_any, 0, port, true);
    } else {
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        m_recv = udp_socket(any, port, true, true);
    }
    if (m_recv.get() < 0) {
        return false;
    }
    ::setsockopt(m_recv.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    for (const auto& net : nets) {
        Sender s;
        s.ifname = net.ifname;
        if (net.family == AF_INET6) {
            // The group on each interface: ff02::1 every host has joined anyway, others not.
            ipv6_mreq mreq{};
            mreq.ipv6mr_multiaddr = net.group6;
            mreq.ipv6mr_interface = net.ifindex;
            ::setsockopt(m_recv.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
            s.fd = udp_socket6(net.addr6, net.ifindex, 0, false);
            // Leaves out this interface only; the group joined just above stays joined on the
            // receiver.
            if (s.fd.get() < 0) continue;
            const unsigned index = net.ifindex;
            ::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
            ::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
            ::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            auto& to = reinterpret_cast<sockaddr_in6&>(s.to);
            to.sin6_family = AF_INET6;
            to.sin6_addr = net.group6;
            to.sin6_port = htons(port);
            // A link-local group such as ff02::1 exists on every link, so the address needs the
            // interface beside it.
            to.sin6_scope_id = net.ifindex;
            s.to_len = sizeof to;
        } else {
            s.fd = udp_socket(net.addr, 0, false, true);
            if (s.fd.get() < 0) continue;
            if (ipv4_multicast(net.bcast)) {
                ip_mreqn mreq{};
                mreq.imr_multiaddr = net.bcast;
                mreq.imr_address = net.addr;
                mreq.imr_ifindex = static_cast<int>(net.ifindex);
                ::setsockopt(m_recv.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
                ::setsockopt(s.fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
                // Loopback lets other processes of this host hear us; a TTL of 1 keeps the beacon
                // on the local network.
                const unsigned char loop = 1;
                const unsigned char ttl = 1;
                ::setsockopt(s.fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
                ::setsockopt(s.fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            }
            auto& to = reinterpret_cast<sockaddr_in&>(s.to);
            to.sin_family = AF_INET;
            to.sin_addr = net.bcast;
            to.sin_port = htons(port);
            s.to_len = sizeof to;
        }
        m_send.push_back(std::move(s));
    }
    // The receiver goes too, so recv_fd() reads -1 after this failure.
    if (m_send.empty()) {
        m_recv.reset();
        return false;
    }
    return true;
}

void BeaconIo::close()
{
    m_recv.reset();
    m_send.clear();
}

bool BeaconIo::send(const std::string& bytes, const std::string& who) const
{
    bool any = false;
    // MSG_DONTWAIT makes a full socket buffer a failure of that interface instead of a stall, and
    // the remaining ones are still tried.
    for (const auto& s : m_send) {
        if (::sendto(s.fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&s.to), s.to_len) < 0) {
            spdlog::debug("[zre {}] beacon not sent on {}: {}", who, s.ifname, std::strerror(errno));
        } else {
            any = true;
        }
    }
    return any;
}

}  // namespace qel::zre
