// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/routed.hpp"

#include "core/bounds.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qel::core {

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
            // Leaves part empty and ready for the next receive, which replaces it anyway.
            mmsg.add(std::move(part));
        } else {
            too_many = true;
        }
        if (!more) return true;
        // The rest of a message is already queued once its first part arrived.
        (void)sock.recv(part, zmq::recv_flags::none);
    }
}

namespace {

// Sends mmsg's parts in place (no part moved out first); mmsg is emptied when all went. A
// part libzmq refuses is left intact, the parts before it are dropped from mmsg (they
// are gone).
send_e send_parts_from(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::send_flags flags)
{
    const std::size_t n = mmsg.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto part_flags = i + 1 == n ? flags : (flags | zmq::send_flags::sndmore);
        send_e res = send_e::sent;
        try {
            // A sent part is left empty in its place.
            if (!sock.send(mmsg[i], part_flags)) res = send_e::would_block;
        } catch (const zmq::error_t& err) {
            if (err.num() != EHOSTUNREACH) throw;
            res = send_e::unroutable;
        }
        if (res != send_e::sent) {
            for (std::size_t k = 0; k < i; ++k) (void)mmsg.pop();
            return res;
        }
    }
    mmsg.clear();
    return send_e::sent;
}

}  // namespace

send_e send_parts(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::send_flags flags)
{
    return send_parts_from(sock, mmsg, flags);
}

decode_e decode_parts(const zmq::message_t& encoded, zmq::multipart_t& out,
                      std::size_t max_parts)
{
    std::size_t nparts = 0;
    if (const decode_e why = check_frame(encoded, max_parts, nparts); why != decode_e::ok) return why;
    FrameReader reader(encoded);
    while (reader.more()) {
        std::size_t size = 0;
        const unsigned char* part = reader.next(size);
        out.addmem(part, size);
    }
    return decode_e::ok;
}

zmq::message_t encode_parts(const zmq::multipart_t& parts)
{
    std::size_t total = 0;
    // This sum has to follow the same size rule as put_part_size, because the second pass writes
    // through a bare pointer with no bounds check.
    for (const auto& part : parts) total += frame::encoded_size(part.size());
    zmq::message_t encoded(total);
    auto* out = encoded.data<unsigned char>();
    for (const auto& part : parts) {
        const std::size_t size = part.size();
        out = frame::put_part_size(out, size);
        // An empty part may have no data pointer at all.
        if (size != 0) std::memcpy(out, part.data(), size);
        out += size;
    }
    return encoded;
}

Routed::Routed(zmq::socket_t& sock) : m_sock(sock), m_kind(sock.get(zmq::sockopt::type))
{
    if (m_kind != ZMQ_SERVER && m_kind != ZMQ_CLIENT && m_kind != ZMQ_ROUTER &&
        m_kind != ZMQ_DEALER) {
        throw std::runtime_error("routed socket requires SERVER, CLIENT, ROUTER or DEALER");
    }
}

recv_e Routed::recv(zmq::multipart_t& mmsg, remote_identity_t& remid, zmq::recv_flags flags)
{
    m_reason = decode_e::ok;
    if (single_frame()) {
        zmq::message_t frame;
        if (!recv_frame(frame, flags)) return recv_e::would_block;
        if (m_track_keys) m_last_key = peer_key(frame);
        mmsg.clear();
        if (m_kind == ZMQ_SERVER) remid = frame::identity_of(frame.routing_id());
        if (const decode_e why = decode_parts(frame, mmsg, bounds::MAX_PARTS); why != decode_e::ok) {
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
    if (m_track_keys && !mmsg.empty()) m_last_key = peer_key(mmsg.back());
    if (m_kind == ZMQ_ROUTER) {
        // A ROUTER always delivers the identity frame.
        remid = mmsg.popstr();
    }
    if (too_many) {
        mmsg.clear();
        m_reason = decode_e::too_many_frames;
        return recv_e::undecodable;
    }
    if (mmsg.empty() || mmsg.front().size() != 0) {
        mmsg.clear();
        m_reason = decode_e::no_delimiter;
        return recv_e::undecodable;
    }
    mmsg.pop();
    return recv_e::message;
}

bool Routed::recv_frame(zmq::message_t& frame, zmq::recv_flags flags)
{
    if (!single_frame()) throw std::logic_error("recv_frame requires SERVER or CLIENT");
    return static_cast<bool>(m_sock.recv(frame, flags));
}

send_e Routed::send_frame(zmq::message_t& frame, const remote_identity_t& remid, zmq::send_flags flags)
{
    if (!single_frame()) throw std::logic_error("send_frame requires SERVER or CLIENT");
    if (m_kind == ZMQ_SERVER) {
        // Routing id 0 names no peer (libzmq refuses it), and is what an identity that
        // is not four bytes maps to.
        const std::uint32_t rid = frame::routing_id_of(remid);
        if (rid == 0) return send_e::unroutable;
        frame.set_routing_id(rid);
    }
    try {
        if (!m_sock.send(frame, flags)) return send_e::would_block;
    } catch (const zmq::error_t& err) {
        if (err.num() == EHOSTUNREACH) return send_e::unroutable;
        throw;
    }
    return send_e::sent;
}

send_e Routed::send(zmq::multipart_t& mmsg, const remote_identity_t& remid, zmq::send_flags flags)
{
    if (single_frame()) {
        if (m_kind == ZMQ_SERVER && frame::routing_id_of(remid) == 0) return send_e::unroutable;
        zmq::message_t frame = encode_parts(mmsg);
        const send_e res = send_frame(frame, remid, flags);
        if (res == send_e::sent) mmsg.clear();
        return res;
    }
    // The envelope goes straight from remid: no frames pushed in front of mmsg. The first
    // part decides (a full pipe or an unknown peer refuses it); libzmq takes the rest of
    // a message it has begun without a high-water mark check, so mmsg stays intact
    // whenever nothing went out.
    const auto more = flags | zmq::send_flags::sndmore;
    const auto rest = flags & ~zmq::send_flags::dontwait;
    const auto delimiter = mmsg.empty() ? rest : (rest | zmq::send_flags::sndmore);
    try {
        if (m_kind == ZMQ_ROUTER) {
            if (!m_sock.send(zmq::const_buffer(remid.data(), remid.size()), more)) return send_e::would_block;
            (void)m_sock.send(zmq::const_buffer(nullptr, 0), delimiter);
        }
        else if (!m_sock.send(zmq::const_buffer(nullptr, 0), mmsg.empty() ? flags : more)) {
            return send_e::would_block;
        }
    } catch (const zmq::error_t& err) {
        if (err.num() == EHOSTUNREACH) return send_e::unroutable;
        throw;
    }
    if (mmsg.empty()) return send_e::sent;
    return send_parts_from(m_sock, mmsg, rest);
}

}  // namespace qel::core
