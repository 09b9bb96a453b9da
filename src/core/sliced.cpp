// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/sliced.hpp"

#include <algorithm>

namespace qel::core {

namespace {

int get_timeo(zmq::socket_t& sock, timeo_e which)
{
    return which == timeo_e::recv ? sock.get(zmq::sockopt::rcvtimeo)
                                  : sock.get(zmq::sockopt::sndtimeo);
}

void set_timeo(zmq::socket_t& sock, timeo_e which, int ms)
{
    if (which == timeo_e::recv)
        sock.set(zmq::sockopt::rcvtimeo, ms);
    else
        sock.set(zmq::sockopt::sndtimeo, ms);
}

}  // namespace

// m_current is initialised from m_saved, which is the value read from the socket. A wait that
// never calls set() therefore leaves nothing to put back.
SliceTimeout::SliceTimeout(zmq::socket_t& sock, timeo_e which)
    : m_sock(sock), m_which(which), m_saved(get_timeo(sock, which)), m_current(m_saved)
{
}

SliceTimeout::~SliceTimeout()
{
    if (m_current == m_saved) return;
    // Destructors are noexcept by default, so an error escaping from here would end the process.
    try {
        set_timeo(m_sock, m_which, m_saved);
    }
    catch (const zmq::error_t&) {
        // The socket is being torn down; nothing to restore.
    }
}

void SliceTimeout::set(time_unit_t slice)
{
    const int ms = static_cast<int>(slice.count());
    if (ms == m_current) return;
    set_timeo(m_sock, m_which, ms);
    // Recorded only after the socket took the value: if set_timeo throws, m_current still holds
    // the last value that was set.
    m_current = ms;
}

time_unit_t call_slice(const Deadline& deadline)
{
    // With 0 left, min gives 0 and max lifts it to 1. With more than WAIT_SLICE left, the result
    // is WAIT_SLICE.
    return std::max(time_unit_t{1}, std::min(deadline.remaining(), WAIT_SLICE));
}

wait_e recv_sliced(Routed& routed, zmq::multipart_t& mmsg, remote_identity_t& remid,
                   const Deadline& deadline, recv_e& got)
{
    // If a signal interrupts the first receive, the exception skips the assignment in the lambda,
    // and got must not keep the caller's old value.
    got = recv_e::would_block;
    return sliced(routed.socket(), timeo_e::recv, deadline, [&](bool wait) {
        got = routed.recv(mmsg, remid, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait);
        // An undecodable message ends the wait as well, since it has already been taken off the
        // socket and the caller has to hear of it.
        return got != recv_e::would_block;
    });
}

wait_e recv_frame_sliced(Routed& routed, zmq::message_t& frame, const Deadline& deadline)
{
    return sliced(routed.socket(), timeo_e::recv, deadline, [&](bool wait) {
        return routed.recv_frame(frame, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait);
    });
}

wait_e send_sliced(Routed& routed, zmq::multipart_t& mmsg, const remote_identity_t& remid,
                   const Deadline& deadline, send_e& sent)
{
    // On SERVER and CLIENT each attempt encodes mmsg again inside Routed::send; send_frame_sliced
    // retries a frame that is already encoded.
    return send_sliced_with(routed.socket(), deadline, sent,
                            [&](zmq::send_flags flags) { return routed.send(mmsg, remid, flags); });
}

wait_e send_frame_sliced(Routed& routed, zmq::message_t& frame, const remote_identity_t& remid,
                         const Deadline& deadline, send_e& sent)
{
    return send_sliced_with(routed.socket(), deadline, sent, [&](zmq::send_flags flags) {
        return routed.send_frame(frame, remid, flags);
    });
}

}  // namespace qel::core
