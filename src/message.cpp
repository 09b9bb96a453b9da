#include "qel/message.hpp"

#include "core/bounds.hpp"
#include "core/peer_log.hpp"
#include "core/routed.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace qel {

namespace {

// On a little-endian machine the wire order is the memory order: one copy per field.
constexpr bool host_is_le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void put_le64(std::uint64_t v, char* out)
{
    if constexpr (host_is_le) {
        std::memcpy(out, &v, sizeof v);
    } else {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xffu);
    }
}

std::uint64_t get_le64(const unsigned char* in)
{
    std::uint64_t v = 0;
    if constexpr (host_is_le) {
        std::memcpy(&v, in, sizeof v);
    } else {
        for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    }
    return v;
}

// A bad prefix comes from a peer: one bounded, rate-limited line, never a line per byte.
void warn_bad_prefix(const zmq::multipart_t& mpmsg)
{
    const std::string_view p = mpmsg.empty() ? std::string_view()
                                             : std::string_view(mpmsg[0].data<char>(), mpmsg[0].size());
    QEL_PEER_WARN("part 0/{} is {} of size {}", mpmsg.size(), core::peer_bytes{p}, p.size());
}

// Walks a single-frame encoding before anything is unpacked, with the binding decoder's
// texts for a length past the end. Bounded: a frame of N zero bytes would otherwise
// become N empty parts (docs/wire-formats.md).
void check_encoding(const zmq::message_t& data)
{
    const auto* p = data.data<unsigned char>();
    const auto* const end = p + data.size();
    std::size_t parts = 0;
    while (p < end) {
        std::size_t size = *p++;
        if (size == 0xFF) {
            if (end - p < 4) throw std::out_of_range("Malformed encoding, overflow in reading size");
            size = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
                   std::size_t{p[3]};
            p += 4;
        }
        if (static_cast<std::size_t>(end - p) < size)
            throw std::out_of_range("Malformed encoding, overflow in reading part");
        if (++parts > bounds::MAX_PARTS) throw std::out_of_range("too many parts in one frame");
        p += size;
    }
}

}  // namespace

const char* level::name(MessageLevel lvl)
{
    static const std::array<const char*, 9> names = {"undefined", "trace",   "verbose",
                                                     "debug",     "info",    "summary",
                                                     "warning",   "error",   "fatal"};
    const auto i = static_cast<std::size_t>(lvl);
    return i < names.size() ? names[i] : "";
}

std::string PrefixHeader::dumps() const
{
    std::string p;
    p.reserve(4 + form.size() + label.size());
    p += "QEL";
    p += static_cast<char>('0' + static_cast<std::uint32_t>(level));
    p += form;
    p += label;
    return p;
}

namespace {

// Parses a prefix frame in place; false (and prefix unchanged) unless at least 8 bytes
// starting with "QEL". Assigns into the strings already there, so a message that is
// received into again and again keeps their buffers.
bool load_prefix(const char* p, std::size_t size, PrefixHeader& prefix)
{
    if (size < 8) return false;
    if (std::memcmp(p, "QEL", 3) != 0) return false;
    prefix.level = static_cast<level::MessageLevel>(static_cast<std::uint32_t>(
        static_cast<int>(static_cast<unsigned char>(p[3])) - static_cast<int>('0')));
    prefix.form.assign(p + 4, 4);
    prefix.label.assign(p + 8, size - 8);
    return true;
}

}  // namespace

bool PrefixHeader::loads(const std::string& p)
{
    return load_prefix(p.data(), p.size(), *this);
}

std::string dump_coord(const CoordHeader& coord)
{
    std::string out(coord_frame_size, '\0');
    put_le64(coord.origin, &out[0]);
    put_le64(coord.granule, &out[8]);
    put_le64(coord.seqno, &out[16]);
    return out;
}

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

void Message::set_form(const std::string& form)
{
    std::string f(4, ' ');
    f.replace(0, std::min<std::size_t>(4, form.size()), form, 0, 4);
    m_header.prefix.form = std::move(f);
}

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

void Message::set_coord(origin_t origin, granule_t gran)
{
    if (gran == 0) gran = static_cast<granule_t>(now_us().count());
    m_header.coord.granule = gran;
    if (origin != 0) m_header.coord.origin = origin;
}

zmq::message_t Message::encode() const
{
    zmq::message_t frame = toparts().encode();
    const auto rid = to_rid(m_remid);
    if (rid != 0) frame.set_routing_id(rid);
    return frame;
}

void Message::decode(const zmq::message_t& data)
{
    // Unpack into a scratch sequence first so a malformed frame leaves us untouched.
    check_encoding(data);
    zmq::multipart_t parts;
    if (const char* why = core::decode_parts(data, parts, bounds::MAX_PARTS)) {
        throw std::out_of_range(why);
    }
    fromparts(parts);
    m_remid = to_remid(data.routing_id());
}

zmq::multipart_t Message::toparts() const
{
    zmq::multipart_t parts;
    toparts(parts);
    return parts;
}

void Message::toparts(zmq::multipart_t& parts) const
{
    // Written straight into the frames: no text or byte string in between.
    const PrefixHeader& prefix = m_header.prefix;
    zmq::message_t pframe(4 + prefix.form.size() + prefix.label.size());
    auto* p = pframe.data<char>();
    std::memcpy(p, "QEL", 3);
    p[3] = static_cast<char>('0' + static_cast<std::uint32_t>(prefix.level));
    std::memcpy(p + 4, prefix.form.data(), prefix.form.size());
    std::memcpy(p + 4 + prefix.form.size(), prefix.label.data(), prefix.label.size());
    parts.add(std::move(pframe));
    zmq::message_t cframe(coord_frame_size);
    auto* c = cframe.data<char>();
    put_le64(m_header.coord.origin, c);
    put_le64(m_header.coord.granule, c + 8);
    put_le64(m_header.coord.seqno, c + 16);
    parts.add(std::move(cframe));
    for (const auto& frame : m_payload) parts.addmem(frame.data(), frame.size());
}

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
}

}  // namespace qel
