// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The UDP side of ZRE discovery: one socket that receives every beacon on the port (shared
// with the other processes of the host), and one per interface that sends ours there:
// IPv4 broadcast, IPv4 multicast, or IPv6 multicast. Bytes only; what a beacon means is
// Loop's business. Used by the discovery thread only.
#include "core/bounds.hpp"
#include "discovery/zre/iface.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace qel::zre {

class BeaconIo {
  public:
    // Binds the receiving socket to the port on every address of the family (joining the
    // multicast group on each interface) and one sending socket to each interface's
    // address. False (errno set) when the receiver or every sender cannot be had.
    bool open(const std::vector<NetChoice>& nets, std::uint16_t port);
    bool open(const NetChoice& net, std::uint16_t port) { return open(std::vector<NetChoice>{net}, port); }
    void close();
    // -1 while closed, which poll skips.
    int recv_fd() const { return m_recv.get(); }
    bool can_send() const { return !m_send.empty(); }

    // Sends bytes on every interface; true when at least one went out. A failure is
    // logged at debug, naming `who`.
    bool send(const std::string& bytes, const std::string& who) const;

    // Reads the datagrams waiting, up to bounds::ZRE_BEACON_BATCH in one call, and calls
    // f(bytes, sender address) for each datagram of the family no longer than a beacon
    // can be. Returns true when the batch was full (more may be waiting).
    template <class F>
    bool receive(F f) const
    {
        constexpr unsigned BATCH = bounds::ZRE_BEACON_BATCH;
        // One byte more than the largest beacon we read, so that a longer datagram shows.
        char bufs[BATCH][64];
        sockaddr_storage from[BATCH];
        iovec iov[BATCH];
        mmsghdr msgs[BATCH];
        for (unsigned i = 0; i < BATCH; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(m_recv.get(), msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) {
            return false;
        }
        for (int i = 0; i < got; ++i) {
            const msghdr& h = msgs[i].msg_hdr;
            if ((h.msg_flags & MSG_TRUNC) != 0 || from[i].ss_family != m_family) {
                continue;
            }
            f(std::string_view(bufs[i], msgs[i].msg_len), from[i]);
        }
        return got == static_cast<int>(BATCH);
    }

  private:
    struct Sender {
        Fd fd;
        sockaddr_storage to{};
        socklen_t to_len{0};
        std::string ifname;
    };
    Fd m_recv;
    std::vector<Sender> m_send;
    int m_family{AF_INET};
};

}  // namespace qel::zre
