// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/beacon_io.hpp"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace qel::zre {

bool BeaconIo::open(const NetChoice& net, std::uint16_t port)
{
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    m_recv = udp_socket(any, port, true, true);
    if (m_recv.get() >= 0) {
        const int size = bounds::ZRE_BEACON_RCVBUF;
        ::setsockopt(m_recv.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    m_send = udp_socket(net.addr, 0, false, true);
    m_bcast = net.bcast;
    m_port = port;
    return m_recv.get() >= 0 && m_send.get() >= 0;
}

void BeaconIo::close()
{
    m_recv.reset();
    m_send.reset();
}

bool BeaconIo::send(const std::string& bytes, const std::string& who) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = m_bcast;
    to.sin_port = htons(m_port);
    if (::sendto(m_send.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        spdlog::debug("[zre {}] beacon not sent: {}", who, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace qel::zre
