// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The UDP side of ZRE discovery: one socket that receives every beacon on the port (shared
// with the other processes of the host), one that broadcasts ours. Bytes only; what a
// beacon means is Loop's business. Used by the discovery thread only.
#include "core/bounds.hpp"
#include "discovery/zre/iface.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace qel::zre {

class BeaconIo {
  public:
    // Binds the receiving socket to the port on every address and the sending one to
    // net's address. False (errno set) when either cannot be had.
    bool open(const NetChoice& net, std::uint16_t port);
    void close();
    // -1 while closed, which poll skips.
    int recv_fd() const { return m_recv.get(); }
    bool can_send() const { return m_send.get() >= 0; }

    // Broadcasts bytes; a failure is logged at debug, naming `who`.
    bool send(const std::string& bytes, const std::string& who) const;

    // Reads the datagrams waiting, up to bounds::ZRE_BEACON_BATCH in one call, and calls
    // f(bytes, sender address) for each IPv4 datagram no longer than a beacon can be.
    // Returns true when the batch was full (more may be waiting).
    template <class F>
    bool receive(F f) const
    {
        constexpr unsigned BATCH = bounds::ZRE_BEACON_BATCH;
        // One byte more than the largest beacon we read, so that a longer datagram shows.
        char bufs[BATCH][64];
        sockaddr_in from[BATCH];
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
            if ((h.msg_flags & MSG_TRUNC) != 0 || h.msg_namelen != sizeof from[i] ||
                from[i].sin_family != AF_INET) {
                continue;
            }
            f(std::string_view(bufs[i], msgs[i].msg_len), from[i].sin_addr);
        }
        return got == static_cast<int>(BATCH);
    }

  private:
    Fd m_recv;
    Fd m_send;
    in_addr m_bcast{};
    std::uint16_t m_port{0};
};

}  // namespace qel::zre
