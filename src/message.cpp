// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/message.hpp"

#include "core/bounds.hpp"
#include "core/frame.hpp"
#include "core/peer_log.hpp"
#include "core/routed.hpp"
#include "wire/message_wire.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qel {

namespace {

using core::frame::get_le64;
using core::frame::put_le64;

// A bad prefix comes from a peer: one bounded, rate-limited line, never a line per byte.
void warn_bad_prefix(std::size_t nparts, std::string_view p)
{
    QEL_PEER_WARN("part 0/{} is {} of size {}", nparts, core::peer_bytes{p}, p.size());
}

void warn_bad_prefix(const zmq::multipart_t& mpmsg)
{
    // An empty multipart has no part 0 to index, so it is reported as an empty prefix of size 0.
    const std::string_view p = mpmsg.empty() ? std::string_view()
                                             : std::string_view(mpmsg[0].data<char>(), mpmsg[0].size());
    warn_bad_prefix(mpmsg.size(), p);
}

}  // namespace

// The level's number is the index into the table, so the names must keep the order of the enum's
// values: 4 gives "info", 9 or more gives "". The result is never null.
const char* level::name(MessageLevel lvl)
{
    static const std::array<const char*, 9> names = {"undefined", "trace",   "verbose",
                                                     "debug",     "info",    "summary",
                                                     "warning",   "error",   "fatal"};
    // A negative value would become a huge index here, so the single upper bound covers both ends.
    const auto i = static_cast<std::size_t>(lvl);
    return i < names.size() ? names[i] : "";
}

// The string gets its full size from prefix_size before put_prefix writes into it, so both calls
// must see the same form and label.
std::string PrefixHeader::dumps() const
{
    std::string p(core::frame::prefix_size(form, label), '\0');
    core::frame::put_prefix(reinterpret_cast<unsigned char*>(&p[0]), static_cast<std::uint32_t>(level),
                            form, label);
    return p;
}

namespace {

void assign_if_changed(std::string& s, const char* p, std::size_t n)
{
    if (s.size() != n || std::memcmp(s.data(), p, n) != 0) s.assign(p, n);
}

// Parses a prefix frame in place; false (and prefix unchanged) unless at least 8 bytes
// starting with "QEL". Assigns into the strings already there, so a message that is
// received into again and again keeps their buffers.
bool load_prefix(const char* p, std::size_t size, PrefixHeader& prefix)
{
    // Must come first: with fewer than 8 bytes, size - 8 below would wrap round to a huge length.
    if (!core::frame::prefix_ok(p, size)) return false;
    // The number is taken as it comes, so level can hold a value without a name; level::name
    // answers "" for it.
    prefix.level = static_cast<level::MessageLevel>(core::frame::prefix_level(p));
    // A flow's messages repeat form and label: comparing is cheaper than assigning.
    assign_if_changed(prefix.form, p + 4, 4);
    // The label is whatever follows byte 8: a 20-byte prefix gives a 12-byte label, an 8-byte one
    // an empty label.
    assign_if_changed(prefix.label, p + 8, size - 8);
    return true;
}

}  // namespace

bool PrefixHeader::loads(const std::string& p)
{
    return load_prefix(p.data(), p.size(), *this);
}

// Three little-endian 64-bit numbers at offsets 0, 8 and 16. toparts() and wire::encode_message()
// write the same layout themselves and load_coord() reads it, so all four must change together.
std::string dump_coord(const CoordHeader& coord)
{
    std::string out(coord_frame_size, '\0');
    put_le64(coord.origin, &out[0]);
    put_le64(coord.granule, &out[8]);
    put_le64(coord.seqno, &out[16]);
    return out;
}

// A size other than the exact one is refused with coord unchanged. The callers here check the size
// beforehand and so ignore the result.
bool load_coord(const void* data, std::size_t size, CoordHeader& coord)
{
    if (size != coord_frame_size) return false;
    const auto* b = static_cast<const unsigned char*>(data);
    coord.origin = get_le64(b);
    coord.granule = get_le64(b + 8);
    coord.seqno = get_le64(b + 16);
    return true;
}

Message::Message(const std::string& form, level::MessageLevel lvl)
{
    m_header.prefix.level = lvl;
    set_form(form);
}

Message::Message(header_t h) : m_header(std::move(h)) {}

Message::Message(header_t h, zmq::multipart_t&& pl) : m_header(std::move(h)), m_payload(std::move(pl))
{
}

// Keeps the form at exactly four bytes, which load_prefix() relies on when it reads it from a
// fixed place. "AB" becomes "AB" and two spaces, "ABCDE" is cut to "ABCD", and an empty form gives
// four spaces.
void Message::set_form(const std::string& form)
{
    std::string f(4, ' ');
    f.replace(0, std::min<std::size_t>(4, form.size()), form, 0, 4);
    m_header.prefix.form = std::move(f);
}

// Gives a null json both for an empty label and for one that is not JSON, so a caller cannot tell
// the two apart here.
json Message::label_object() const
{
    const auto& label = m_header.prefix.label;
    if (label.empty()) return json();
    try {
        return json::parse(label, nullptr, true);
    } catch (const json::parse_error&) {
        return json();
    }
}

void Message::set_label_object(const json& lobj) { m_header.prefix.label = lobj.dump(); }

// Zero means "not given" for either argument: a zero gran is replaced by the current count of
// now_us(), a zero origin leaves the stored one. The seqno is not touched.
void Message::set_coord(origin_t origin, granule_t gran)
{
    if (gran == 0) gran = static_cast<granule_t>(now_us().count());
    m_header.coord.granule = gran;
    if (origin != 0) m_header.coord.origin = origin;
}

zmq::message_t Message::encode() const
{
    zmq::message_t frame = wire::encode_message(*this);
    const auto rid = to_rid(m_remid);
    // The routing id travels as a property of the ZeroMQ message, not in its bytes. ZeroMQ refuses
    // 0 as an id, so 0 stands for none.
    if (rid != 0) frame.set_routing_id(rid);
    return frame;
}

namespace {

// Received frames at least this large are the messaging library's own allocation (smaller
// ones may share its receive buffer); they are taken over instead of copied.
constexpr std::size_t take_over_size = 8192;

// The two header parts of a frame core::check_frame passed, as views into it.
struct FrameHead {
    std::size_t nparts = 0;
    const char* prefix = nullptr;
    std::size_t psize = 0;
    const unsigned char* coord = nullptr;
    std::size_t csize = 0;

    // Says nothing about the prefix's content. With a single part, csize is still 0 and coord
    // null, so callers must ask this before they use coord.
    bool complete() const { return nparts >= 2 && csize == coord_frame_size; }
    bool prefix_ok() const { return core::frame::prefix_ok(prefix, psize); }
};

// Takes the parts in order and leaves the reader at the first payload part. The pointers lead into
// the message's own memory, so they are good only while it lives unchanged.
FrameHead read_head(core::FrameReader& reader, std::size_t nparts)
{
    FrameHead head;
    head.nparts = nparts;
    if (nparts > 0) head.prefix = reinterpret_cast<const char*>(reader.next(head.psize));
    if (nparts > 1) head.coord = reader.next(head.csize);
    return head;
}

}  // namespace

// True when the present payload frames can be overwritten in place. sizes is called with 0, 1, 2
// and so on, stopping at the first mismatch; load_frame() depends on that order, since its
// callback ignores the index and just steps on.
template <class Sizes>
bool Message::payload_fits(std::size_t n, Sizes sizes) const
{
    if (!m_payload_own || m_payload.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (m_payload[i].size() != sizes(i)) return false;
    return true;
}

// Needs a frame that passed check_frame, complete() and prefix_ok(); it checks nothing again. If
// the old payload has parts of 100 and 20 bytes and the new one too, the bytes are copied over
// without allocating; with 100 and 21 the payload is rebuilt.
void Message::load_frame(const zmq::message_t& data, std::size_t nparts, const char* prefix,
                         std::size_t psize, const unsigned char* coord)
{
    // The reader is past the two header parts again: the rest is the payload.
    core::FrameReader reader(data);
    std::size_t skip = 0;
    reader.next(skip);
    reader.next(skip);
    load_prefix(prefix, psize, m_header.prefix);
    load_coord(coord, coord_frame_size, m_header.coord);
    // Cannot wrap below zero, because complete() has made sure of at least two parts.
    const std::size_t n = nparts - 2;
    // A copy of the reader walks ahead to compare sizes, so the original still stands at the first
    // payload part for the copying below.
    core::FrameReader probe = reader;
    const bool fits = payload_fits(n, [&probe](std::size_t) {
        std::size_t size = 0;
        probe.next(size);
        return size;
    });
    if (fits) {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t size = 0;
            const unsigned char* part = reader.next(size);
            if (size != 0) std::memcpy(m_payload[i].data(), part, size);
        }
    }
    else {
        m_payload.clear();
        while (reader.more()) {
            std::size_t size = 0;
            const unsigned char* part = reader.next(size);
            m_payload.addmem(part, size);
        }
    }
    m_payload_own = true;
    const std::uint32_t rid = data.routing_id();
    // Kept as the id's raw bytes in host order, and written even when the id is 0, so it replaces
    // the id of an earlier message.
    assign_if_changed(m_remid, reinterpret_cast<const char*>(&rid), sizeof rid);
}

void Message::decode(const zmq::message_t& data)
{
    // The whole frame is checked before anything changes, so a malformed one leaves us
    // untouched; then the parts are read where they lie.
    std::size_t nparts = 0;
    // Two reasons have texts of their own; the others are worded by decode_text(). All of them
    // reach the caller as std::out_of_range, while a bad prefix or coordinate part is a
    // std::runtime_error.
    switch (const decode_e why = core::check_frame(data, bounds::MAX_PARTS, nparts)) {
    case decode_e::ok: break;
    case decode_e::size_past_end:
        throw std::out_of_range("Malformed encoding, overflow in reading size");
    case decode_e::part_past_end:
        throw std::out_of_range("Malformed encoding, overflow in reading part");
    default: throw std::out_of_range(decode_text(why));
    }
    core::FrameReader reader(data);
    const FrameHead head = read_head(reader, nparts);
    if (!head.complete()) throw std::runtime_error("failed to parse prefix from parts");
    m_remid.clear();
    if (!head.prefix_ok()) {
        warn_bad_prefix(nparts, std::string_view(head.prefix, head.psize));
        throw std::runtime_error("failed to parse prefix from parts");
    }
    load_frame(data, nparts, head.prefix, head.psize, head.coord);
}

// Every refusal comes before the first assignment, so both the message and parts stay as they
// were. On success parts is used up: large frames are moved out and the container is left empty.
decode_e Message::try_fromparts(zmq::multipart_t& parts)
{
    static constexpr decode_e refused = decode_e::bad_prefix;
    if (parts.size() < 2 || parts[1].size() != coord_frame_size) return refused;
    const auto& p0 = parts[0];
    const char* prefix = p0.data<char>();
    if (!core::frame::prefix_ok(prefix, p0.size())) {
        warn_bad_prefix(parts);
        return refused;
    }
    load_prefix(prefix, p0.size(), m_header.prefix);
    load_coord(parts[1].data(), coord_frame_size, m_header.coord);
    m_remid.clear();
    const std::size_t n = parts.size() - 2;
    // One large part rules out reuse for the whole payload. With parts of 100 and 9000 bytes the
    // first is copied and the second moved in, and m_payload_own turns false, so the next message
    // rebuilds the payload even if its sizes match.
    bool small = true;
    for (std::size_t i = 2; i < parts.size() && small; ++i) small = parts[i].size() < take_over_size;
    if (small && payload_fits(n, [&parts](std::size_t i) { return parts[i + 2].size(); })) {
        for (std::size_t i = 0; i < n; ++i)
            if (const auto size = parts[i + 2].size(); size != 0)
                std::memcpy(m_payload[i].data(), parts[i + 2].data(), size);
    }
    else {
        m_payload.clear();
        for (std::size_t i = 2; i < parts.size(); ++i) {
            auto& part = parts[i];
            if (part.size() >= take_over_size)
                m_payload.add(std::move(part));
            else
                m_payload.addmem(part.data(), part.size());
        }
    }
    // Frames taken over are the messaging library's, possibly shared: never written into.
    m_payload_own = small;
    // Comes last, since the prefix pointer and the payload copies above read from these frames.
    parts.clear();
    return decode_e::ok;
}

// Same steps as decode(), but the reason is returned instead of thrown. The message changes only
// in load_frame(), after every check has passed.
decode_e Message::try_decode(const zmq::message_t& data)
{
    std::size_t nparts = 0;
    if (const decode_e why = core::check_frame(data, bounds::MAX_PARTS, nparts); why != decode_e::ok)
        return why;
    core::FrameReader reader(data);
    const FrameHead head = read_head(reader, nparts);
    if (!head.complete()) return decode_e::bad_prefix;
    if (!head.prefix_ok()) {
        warn_bad_prefix(nparts, std::string_view(head.prefix, head.psize));
        return decode_e::bad_prefix;
    }
    load_frame(data, nparts, head.prefix, head.psize, head.coord);
    return decode_e::ok;
}

zmq::multipart_t Message::toparts() const
{
    zmq::multipart_t parts;
    toparts(parts);
    return parts;
}

// Appends to parts without clearing it, so the caller passes an empty one to get just this
// message. The payload is copied and the message stays usable.
void Message::toparts(zmq::multipart_t& parts) const
{
    // Written straight into the frames: no text or byte string in between.
    const PrefixHeader& prefix = m_header.prefix;
    zmq::message_t pframe(core::frame::prefix_size(prefix.form, prefix.label));
    core::frame::put_prefix(pframe.data<unsigned char>(), static_cast<std::uint32_t>(prefix.level),
                            prefix.form, prefix.label);
    parts.add(std::move(pframe));
    zmq::message_t cframe(coord_frame_size);
    auto* c = cframe.data<char>();
    put_le64(m_header.coord.origin, c);
    put_le64(m_header.coord.granule, c + 8);
    put_le64(m_header.coord.seqno, c + 16);
    parts.add(std::move(cframe));
    for (const auto& frame : m_payload) parts.addmem(frame.data(), frame.size());
}

// The input is const, so even large parts are copied, unlike in try_fromparts(), and the payload
// is then ours to overwrite later.
void Message::fromparts(const zmq::multipart_t& mpmsg)
{
    if (mpmsg.size() < 2 || mpmsg[1].size() != coord_frame_size) {
        throw std::runtime_error("failed to parse prefix from parts");
    }
    m_remid.clear();
    // Read from the frame itself: no copy of it as text first.
    if (!load_prefix(mpmsg[0].data<char>(), mpmsg[0].size(), m_header.prefix)) {
        warn_bad_prefix(mpmsg);
        throw std::runtime_error("failed to parse prefix from parts");
    }
    load_coord(mpmsg[1].data(), mpmsg[1].size(), m_header.coord);
    m_payload.clear();
    for (std::size_t i = 2; i < mpmsg.size(); ++i) m_payload.addmem(mpmsg[i].data(), mpmsg[i].size());
    m_payload_own = true;
}

namespace wire {

// Works in two passes: add up the encoded sizes, allocate once, then fill. No part count is
// written; check_frame() finds it by walking the sizes.
zmq::message_t encode_message(const Message& msg)
{
    using core::frame::encoded_size;
    using core::frame::put_part_size;
    const PrefixHeader& prefix = msg.prefix();
    const std::size_t prefix_size = core::frame::prefix_size(prefix.form, prefix.label);
    // Must count exactly what the writes below produce, as nothing checks out against the frame's
    // end.
    std::size_t total = encoded_size(prefix_size) + encoded_size(coord_frame_size);
    for (const auto& part : msg.payload()) total += encoded_size(part.size());

    zmq::message_t frame(total);
    auto* out = frame.data<unsigned char>();
    out = put_part_size(out, prefix_size);
    out = core::frame::put_prefix(out, static_cast<std::uint32_t>(prefix.level), prefix.form,
                                  prefix.label);
    out = put_part_size(out, coord_frame_size);
    const CoordHeader& coord = msg.coord();
    put_le64(coord.origin, out);
    put_le64(coord.granule, out + 8);
    put_le64(coord.seqno, out + 16);
    // put_le64 does not move out, unlike put_part_size and put_prefix, so the step is made by
    // hand.
    out += coord_frame_size;
    for (const auto& part : msg.payload()) {
        const std::size_t size = part.size();
        out = put_part_size(out, size);
        // An empty part may have no data pointer at all.
        if (size != 0) std::memcpy(out, part.data(), size);
        out += size;
    }
    return frame;
}

}  // namespace wire

}  // namespace qel
