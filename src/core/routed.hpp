#pragma once
// One helper for routed sockets (SERVER, CLIENT, ROUTER, DEALER): the send and receive
// functions are picked once from the socket's kind, would-block reads one way, and input
// that cannot be unpacked comes back as a reason to count and drop, never as an exception.
#include "qel/util.hpp"

#include <cstddef>

namespace qel::core {

enum class recv_e { message, would_block, undecodable };
enum class send_e { sent, would_block, unroutable };

// Unpacks one single-frame encoded message into out, after checking the whole frame
// first, so a malformed frame leaves out as it was. Returns nullptr on success or why
// the frame was refused (a length past the end, more than max_parts parts).
const char* decode_parts(const zmq::message_t& encoded, zmq::multipart_t& out,
                         std::size_t max_parts);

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
    const char* reason() const { return m_reason; }

    // Sends mmsg (to remid on SERVER and ROUTER). would_block on EAGAIN; unroutable when
    // the peer is unknown or gone (EHOSTUNREACH: SERVER, or ROUTER with mandatory
    // routing). mmsg is consumed on success; after a failure it holds the payload again.
    // Other errors throw zmq::error_t.
    send_e send(zmq::multipart_t& mmsg, const remote_identity_t& remid,
                zmq::send_flags flags = zmq::send_flags::dontwait);

  private:
    zmq::socket_t& m_sock;
    int m_kind;
    const char* m_reason = "";
};

}  // namespace qel::core
