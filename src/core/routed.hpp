// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// One helper for routed sockets (SERVER, CLIENT, ROUTER, DEALER): the send and receive
// functions are picked once from the socket's kind, would-block reads one way, and input
// that cannot be unpacked comes back as a reason to count and drop, never as an exception.
#include "core/keys.hpp"
#include "core/frame.hpp"
#include "qel/types.hpp"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <cstddef>

namespace qel::core {

enum class recv_e { message, would_block, undecodable };
enum class send_e { sent, would_block, unroutable };

// The framing of core/frame.hpp over a ZeroMQ frame.
inline decode_e check_frame(const zmq::message_t& encoded, std::size_t max_parts,
                               std::size_t& nparts)
{
    return frame::check(encoded.data<unsigned char>(), encoded.size(), max_parts, nparts);
}

class FrameReader : public frame::Reader {
  public:
    explicit FrameReader(const zmq::message_t& encoded)
        : frame::Reader(encoded.data<unsigned char>(), encoded.size())
    {
    }
};

// Unpacks one single-frame encoded message, appending its parts to out, after checking
// the whole frame first, so a malformed frame leaves out as it was. Returns ok, or why the
// frame was refused (a length past the end, more than max_parts parts).
decode_e decode_parts(const zmq::message_t& encoded, zmq::multipart_t& out,
                         std::size_t max_parts);
// The single-frame form of parts, sized up front and written in one pass. No routing id.
// std::range_error "Invalid size, message part too large" for a part over 4294967295 bytes.
zmq::message_t encode_parts(const zmq::multipart_t& parts);

// The building blocks of Routed, also under the public routed functions of qel/util.hpp.
// recv_parts receives every part of one message into mmsg (replacing it), keeping at most
// max_parts; false on EAGAIN before the first part. Parts beyond the cap are read and
// dropped so the next message starts clean; too_many reports that.
bool recv_parts(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::recv_flags flags,
                std::size_t max_parts, bool& too_many);
// Sends and removes parts from the front. A refusal (EAGAIN, or EHOSTUNREACH under
// mandatory routing) can only come at the first part, since libzmq takes a message whole;
// the refused part is put back, so mmsg is as it was. Other errors throw zmq::error_t.
send_e send_parts(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::send_flags flags);

// Holds the socket by reference; the socket must outlive it.
class Routed {
  public:
    // Throws std::runtime_error "routed socket requires SERVER, CLIENT, ROUTER or DEALER".
    explicit Routed(zmq::socket_t& sock);

    int kind() const { return m_kind; }
    bool serverish() const { return m_kind == ZMQ_SERVER || m_kind == ZMQ_ROUTER; }
    zmq::socket_t& socket() { return m_sock; }

    // Receives one message into mmsg (replacing its content); on SERVER and ROUTER also
    // the sender's identity into remid. A refused message is consumed whole from the
    // socket and leaves mmsg empty; reason() says why.
    recv_e recv(zmq::multipart_t& mmsg, remote_identity_t& remid,
                zmq::recv_flags flags = zmq::recv_flags::dontwait);
    decode_e reason() const { return m_reason; }

    // Sends mmsg (to remid on SERVER and ROUTER). would_block on EAGAIN; unroutable when
    // the peer is unknown or gone (EHOSTUNREACH: SERVER, or ROUTER with mandatory
    // routing). mmsg is consumed on success; after a failure it holds the payload again.
    // Other errors throw zmq::error_t.
    send_e send(zmq::multipart_t& mmsg, const remote_identity_t& remid,
                zmq::send_flags flags = zmq::send_flags::dontwait);

    // SERVER and CLIENT only: the one frame as it travels, left encoded. recv_frame only
    // receives: the caller checks and decodes the frame (Message::try_decode does both)
    // and reads the sender's routing id from it. send_frame sends frame as it is (on
    // SERVER to remid, whose routing id it sets), with the results of send; frame is
    // emptied once sent and kept otherwise.
    bool recv_frame(zmq::message_t& frame, zmq::recv_flags flags = zmq::recv_flags::dontwait);
    send_e send_frame(zmq::message_t& frame, const remote_identity_t& remid,
                      zmq::send_flags flags = zmq::send_flags::dontwait);
    bool single_frame() const { return m_kind == ZMQ_SERVER || m_kind == ZMQ_CLIENT; }

    // Secure mode: recv() remembers the key of the connection each message came on (the
    // parts of a SERVER or CLIENT message are decoded copies, which carry no metadata).
    void track_keys(bool on) { m_track_keys = on; }
    const PeerKey& last_key() const { return m_last_key; }

  private:
    zmq::socket_t& m_sock;
    int m_kind;
    decode_e m_reason = decode_e::ok;
    bool m_track_keys = false;
    PeerKey m_last_key;
};

}  // namespace qel::core
