#pragma once
// One helper for routed sockets (SERVER, CLIENT, ROUTER, DEALER): the send and receive
// functions are picked once from the socket's kind, would-block reads one way, and input
// that cannot be unpacked comes back as a reason to count and drop, never as an exception.
#include "qel/util.hpp"

#include <cstddef>

namespace qel::core {

enum class recv_e { message, would_block, undecodable };
enum class send_e { sent, would_block, unroutable };

// What can be wrong with a single-frame encoding, in the order a walk meets it.
enum class frame_fault { none, size_past_end, part_past_end, too_many_parts };

// Walks a whole single-frame encoding without unpacking it: every length within the
// frame, at most max_parts parts. Counts the parts into nparts.
frame_fault check_frame(const zmq::message_t& encoded, std::size_t max_parts, std::size_t& nparts);
// The reason texts of Routed for a fault ("part length past the end of the frame", "too
// many parts in one frame"); nullptr for none.
const char* frame_fault_text(frame_fault fault);

// Reads the parts of a frame check_frame passed, in place: views into the frame.
class FrameReader {
  public:
    explicit FrameReader(const zmq::message_t& encoded)
        : m_p(encoded.data<unsigned char>()), m_end(m_p + encoded.size())
    {
    }
    bool more() const { return m_p < m_end; }
    // The next part's bytes and size; only after more().
    const unsigned char* next(std::size_t& size)
    {
        size = *m_p++;
        if (size == 0xFF) {
            size = (std::size_t{m_p[0]} << 24) | (std::size_t{m_p[1]} << 16) |
                   (std::size_t{m_p[2]} << 8) | std::size_t{m_p[3]};
            m_p += 4;
        }
        const unsigned char* part = m_p;
        m_p += size;
        return part;
    }

  private:
    const unsigned char* m_p;
    const unsigned char* m_end;
};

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

    // SERVER and CLIENT only: the one frame as it travels, left encoded. recv_frame only
    // receives: the caller checks and decodes the frame (Message::try_decode does both)
    // and reads the sender's routing id from it. send_frame sends frame as it is (on
    // SERVER to remid, whose routing id it sets), with the results of send; frame is
    // emptied once sent and kept otherwise.
    bool recv_frame(zmq::message_t& frame, zmq::recv_flags flags = zmq::recv_flags::dontwait);
    send_e send_frame(zmq::message_t& frame, const remote_identity_t& remid,
                      zmq::send_flags flags = zmq::send_flags::dontwait);
    bool single_frame() const { return m_kind == ZMQ_SERVER || m_kind == ZMQ_CLIENT; }

  private:
    zmq::socket_t& m_sock;
    int m_kind;
    const char* m_reason = "";
};

}  // namespace qel::core
