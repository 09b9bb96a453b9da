// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Waits inside blocking socket calls, one slice at a time. A blocking receive waits on the
// socket's own signal, where every zmq_poll on SERVER or CLIENT sets up a poller with a
// descriptor of its own; and SERVER, which always polls as writable, cannot be waited on
// for room by a poll at all. The three outcomes are core/wait's: ready, timed_out,
// interrupted (stop_requested() is asked between slices). A signal that interrupts a call
// (EINTR) is absorbed, and the caller's socket time-out is put back when the wait ends.
#include "core/routed.hpp"
#include "core/wait.hpp"

#include <zmq.hpp>

#include <algorithm>
#include <cerrno>

namespace qel::core {

enum class timeo_e { recv, send };

// Holds a socket's receive or send time-out for the calls of one wait, and puts back the
// value it found when it goes.
class SliceTimeout {
  public:
    SliceTimeout(zmq::socket_t& sock, timeo_e which);
    ~SliceTimeout();
    SliceTimeout(const SliceTimeout&) = delete;
    SliceTimeout& operator=(const SliceTimeout&) = delete;
    // Sets the time-out only when it changes: the loops set it once per call.
    void set(time_unit_t slice);

  private:
    zmq::socket_t& m_sock;
    const timeo_e m_which;
    const int m_saved;
    int m_current;
};

// The next blocking call's time-out: up to one slice, at least 1 ms (0 would not wait,
// -1 would wait for ever), and never past the deadline.
time_unit_t call_slice(const Deadline& deadline);

// One call that does not wait; a signal that interrupts it counts as nothing done, so
// the caller's next wait looks at the flag.
template <typename Call>
bool call_once(Call&& call)
{
    try {
        return call();
    }
    catch (const zmq::error_t& err) {
        if (err.num() != EINTR) throw;
        return false;
    }
}

// The sliced loop. attempt(wait) makes one call: with wait true a blocking one, bounded by
// the socket time-out this sets (which), with wait false (the deadline has passed) one
// that does not wait; it says whether the wait is over. Ready as soon as it is;
// interrupted when stop_requested() at the end of a call, so, as in wait_any, what comes
// within the slice is still taken; timed_out once the deadline has passed, after at least
// one call. Errors other than EINTR leave through the caller.
template <typename Attempt>
wait_e sliced(zmq::socket_t& sock, timeo_e which, const Deadline& deadline, Attempt&& attempt)
{
    SliceTimeout timeo(sock, which);
    while (true) {
        // One clock read decides both whether to wait and for how long.
        const time_unit_t left = deadline.remaining();
        const bool wait = left.count() > 0;
        if (wait) timeo.set(std::max(time_unit_t{1}, std::min(left, WAIT_SLICE)));
        if (call_once([&] { return attempt(wait); })) return wait_e::ready;
        if (stop_requested()) return wait_e::interrupted;
        if (!wait || deadline.expired()) return wait_e::timed_out;
    }
}

// Receives one message through routed, waiting in slices. Ready with got set to message
// or undecodable (a refused message was consumed, routed.reason() says why); otherwise
// got is would_block and mmsg untouched.
wait_e recv_sliced(Routed& routed, zmq::multipart_t& mmsg, remote_identity_t& remid,
                   const Deadline& deadline, recv_e& got);
// SERVER and CLIENT: receives one frame, left encoded (Routed::recv_frame).
wait_e recv_frame_sliced(Routed& routed, zmq::message_t& frame, const Deadline& deadline);

// Sends mmsg through routed (to remid on SERVER and ROUTER), waiting in slices for room.
// Ready with sent set to sent (mmsg consumed) or unroutable (the peer is unknown or
// gone); otherwise sent is would_block and mmsg holds the payload again.
wait_e send_sliced(Routed& routed, zmq::multipart_t& mmsg, const remote_identity_t& remid,
                   const Deadline& deadline, send_e& sent);
// SERVER and CLIENT: sends one encoded frame (Routed::send_frame), kept unless sent.
wait_e send_frame_sliced(Routed& routed, zmq::message_t& frame, const remote_identity_t& remid,
                         const Deadline& deadline, send_e& sent);

// The send loop of both: send(flags) makes one routed send. After a send that found no
// room the socket is asked for its events: a peer that left is forgotten only once its
// inbound side has been read to the end, which that does, so a send to a vanished peer
// comes back unroutable instead of waiting out its deadline.
template <typename Send>
wait_e send_sliced_with(zmq::socket_t& sock, const Deadline& deadline, send_e& sent, Send&& send)
{
    sent = send_e::would_block;
    return sliced(sock, timeo_e::send, deadline, [&](bool wait) {
        sent = send(wait ? zmq::send_flags::none : zmq::send_flags::dontwait);
        if (sent != send_e::would_block) return true;
        (void)sock.get(zmq::sockopt::events);
        return false;
    });
}

}  // namespace qel::core
