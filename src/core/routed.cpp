#include "core/routed.hpp"

#include "core/bounds.hpp"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace qel::core {

namespace {

// Reads one size of the single-frame encoding; false when it runs past the end.
bool read_part_size(const unsigned char*& p, const unsigned char* end, std::size_t& size)
{
    if (p >= end) return false;
    size = *p++;
    if (size == 0xFF) {
        if (end - p < 4) return false;
        size = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
               std::size_t{p[3]};
        p += 4;
    }
    return static_cast<std::size_t>(end - p) >= size;
}

// Receives every part of one message, keeping at most max_parts; false on EAGAIN before
// the first part. Parts beyond the cap are read and dropped so the next message starts
// clean; too_many reports that.
bool recv_parts(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::recv_flags flags,
                std::size_t max_parts, bool& too_many)
{
    mmsg.clear();
    too_many = false;
    zmq::message_t part;
    if (!sock.recv(part, flags)) return false;
    while (true) {
        const bool more = part.more();
        if (mmsg.size() < max_parts) {
            mmsg.add(std::move(part));
        } else {
            too_many = true;
        }
        if (!more) return true;
        part = zmq::message_t{};
        // The rest of a message is already queued once its first part arrived.
        (void)sock.recv(part, zmq::recv_flags::none);
    }
}

// Sends and removes frames from the front. A refusal (EAGAIN, or EHOSTUNREACH under
// mandatory routing) can only come at the first frame, since libzmq takes a message
// whole; the refused frame is put back, so mmsg is as it was.
send_e send_parts(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::send_flags flags)
{
    while (!mmsg.empty()) {
        zmq::message_t part = mmsg.pop();
        const auto part_flags = mmsg.empty() ? flags : (flags | zmq::send_flags::sndmore);
        try {
            if (!sock.send(part, part_flags)) {
                mmsg.push(std::move(part));
                return send_e::would_block;
            }
        } catch (const zmq::error_t& err) {
            mmsg.push(std::move(part));
            if (err.num() == EHOSTUNREACH) return send_e::unroutable;
            throw;
        }
    }
    return send_e::sent;
}

}  // namespace

const char* decode_parts(const zmq::message_t& encoded, zmq::multipart_t& out,
                         std::size_t max_parts)
{
    const auto* const begin = encoded.data<unsigned char>();
    const auto* const end = begin + encoded.size();
    std::size_t parts = 0;
    for (const unsigned char* p = begin; p < end;) {
        std::size_t size = 0;
        if (!read_part_size(p, end, size)) return "part length past the end of the frame";
        if (++parts > max_parts) return "too many parts in one frame";
        p += size;
    }
    for (const unsigned char* p = begin; p < end;) {
        std::size_t size = 0;
        read_part_size(p, end, size);
        out.addmem(p, size);
        p += size;
    }
    return nullptr;
}

Routed::Routed(zmq::socket_t& sock) : m_sock(sock), m_kind(sock_type(sock))
{
    if (m_kind != ZMQ_SERVER && m_kind != ZMQ_CLIENT && m_kind != ZMQ_ROUTER &&
        m_kind != ZMQ_DEALER) {
        throw std::runtime_error("routed socket requires SERVER, CLIENT, ROUTER or DEALER");
    }
}

recv_e Routed::recv(zmq::multipart_t& mmsg, remote_identity_t& remid, zmq::recv_flags flags)
{
    m_reason = "";
    if (m_kind == ZMQ_SERVER || m_kind == ZMQ_CLIENT) {
        zmq::message_t frame;
        if (!m_sock.recv(frame, flags)) return recv_e::would_block;
        mmsg.clear();
        if (m_kind == ZMQ_SERVER) remid = to_remid(frame.routing_id());
        if (const char* why = decode_parts(frame, mmsg, bounds::MAX_PARTS)) {
            m_reason = why;
            return recv_e::undecodable;
        }
        return recv_e::message;
    }
    bool too_many = false;
    // Room for the envelope (identity, delimiter) beside the payload's parts.
    if (!recv_parts(m_sock, mmsg, flags, bounds::MAX_PARTS + 2, too_many)) {
        return recv_e::would_block;
    }
    if (m_kind == ZMQ_ROUTER) {
        // A ROUTER always delivers the identity frame.
        remid = mmsg.popstr();
    }
    if (too_many) {
        mmsg.clear();
        m_reason = "too many parts in one message";
        return recv_e::undecodable;
    }
    if (mmsg.empty() || mmsg.front().size() != 0) {
        mmsg.clear();
        m_reason = "no empty delimiter before the message";
        return recv_e::undecodable;
    }
    mmsg.pop();
    return recv_e::message;
}

send_e Routed::send(zmq::multipart_t& mmsg, const remote_identity_t& remid, zmq::send_flags flags)
{
    if (m_kind == ZMQ_SERVER || m_kind == ZMQ_CLIENT) {
        // Routing id 0 names no peer (libzmq refuses it), and is what an identity that
        // is not four bytes maps to.
        const std::uint32_t rid = m_kind == ZMQ_SERVER ? to_rid(remid) : 0;
        if (m_kind == ZMQ_SERVER && rid == 0) return send_e::unroutable;
        zmq::message_t frame = mmsg.encode();
        if (m_kind == ZMQ_SERVER) frame.set_routing_id(rid);
        try {
            if (!m_sock.send(frame, flags)) return send_e::would_block;
        } catch (const zmq::error_t& err) {
            if (err.num() == EHOSTUNREACH) return send_e::unroutable;
            throw;
        }
        mmsg.clear();
        return send_e::sent;
    }
    mmsg.push(zmq::message_t{});
    if (m_kind == ZMQ_ROUTER) mmsg.pushstr(remid);
    const send_e res = send_parts(m_sock, mmsg, flags);
    if (res != send_e::sent) {
        // Nothing went out: take the envelope off again.
        if (m_kind == ZMQ_ROUTER) mmsg.pop();
        mmsg.pop();
    }
    return res;
}

}  // namespace qel::core
