// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The message model and its two wire forms (docs/wire-formats.md):
// multipart: prefix frame "QEL<level><form><label>", 24-byte coordinate frame, payload frames;
// single frame: cppzmq's multipart encoding of those frames, remote identity as routing id.
#include "qel/error.hpp"
#include "qel/util.hpp"

#include <cstdint>
#include <string>

namespace qel {

namespace level {
enum class MessageLevel : std::uint32_t {
    undefined = 0,
    trace = 1,
    verbose = 2,
    debug = 3,
    info = 4,
    summary = 5,
    warning = 6,
    error = 7,
    fatal = 8,
};
// The level's name; "" for a value outside the enumeration.
QEL_API const char* name(MessageLevel lvl);
}  // namespace level

struct QEL_API PrefixHeader {
    level::MessageLevel level{level::MessageLevel::undefined};
    std::string form{"    "};
    std::string label{};

    // "QEL", level character, form, label.
    std::string dumps() const;
    // False (and no change) unless at least 8 bytes starting with "QEL".
    bool loads(const std::string& p);
};

struct QEL_API CoordHeader {
    origin_t origin{0};
    granule_t granule{0};
    seqno_t seqno{0};
};

struct QEL_API Header {
    PrefixHeader prefix{};
    CoordHeader coord{};
};

// Size of the coordinate frame on the wire.
constexpr std::size_t coord_frame_size = 24;

// A message owns its payload frames: it moves, it does not copy.
class QEL_API Message {
  public:
    using header_t = Header;

    Message() = default;
    explicit Message(const std::string& form,
                     level::MessageLevel lvl = level::MessageLevel::undefined);
    explicit Message(header_t h);
    Message(header_t h, zmq::multipart_t&& pl);

    Message(Message&&) = default;
    Message& operator=(Message&&) = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    level::MessageLevel level() const { return m_header.prefix.level; }
    void set_level(level::MessageLevel level) { m_header.prefix.level = level; }

    std::string form() const { return m_header.prefix.form; }
    // Pads with spaces or cuts to exactly four characters.
    void set_form(const std::string& form);

    std::string label() const { return m_header.prefix.label; }
    void set_label(const std::string& label) { m_header.prefix.label = label; }
    // The label parsed as JSON; null when empty or not JSON.
    json label_object() const;
    // Compact JSON, keys in ascending order.
    void set_label_object(const json& lobj);

    const PrefixHeader& prefix() const { return m_header.prefix; }
    const CoordHeader& coord() const { return m_header.coord; }
    origin_t origin() const { return m_header.coord.origin; }
    granule_t granule() const { return m_header.coord.granule; }
    seqno_t seqno() const { return m_header.coord.seqno; }
    // gran 0 stamps the current time in microseconds; origin 0 keeps the origin.
    void set_coord(origin_t origin, granule_t gran);
    // Widened with its sign: -1 gives 2^64-1.
    void set_seqno(int seqno) { m_header.coord.seqno = static_cast<seqno_t>(static_cast<std::int64_t>(seqno)); }

    // Single-frame form, routing id from the remote identity when it is one.
    zmq::message_t encode() const;
    // Replaces header, payload and remote identity; on a malformed frame (a length past
    // its end, more parts than docs/wire-formats.md allows) throws std::out_of_range, on a
    // bad header std::runtime_error, and leaves the message unchanged.
    void decode(const zmq::message_t& data);
    // For receivers that drop bad input: decodes as decode does, but refuses a malformed
    // frame (docs/wire-formats.md) or a bad header without changing anything and without
    // throwing. Returns decode_e::ok when the message was replaced, else why not
    // (decode_text names it). The payload is copied once, straight out of data.
    decode_e try_decode(const zmq::message_t& data);
    // For receivers that drop bad input, the multipart form received into parts: checks
    // as fromparts does and refuses a bad header without changing anything and without
    // throwing (ok: taken, else why not). Payload frames of 8 KiB and more are taken
    // over from parts rather than copied; smaller ones are copied, so a small message
    // kept long never pins a larger receive buffer of the messaging library. Empties the
    // remote identity and parts when it takes the message.
    decode_e try_fromparts(zmq::multipart_t& parts);
    // Multipart form: copies, the message is unchanged.
    zmq::multipart_t toparts() const;
    // The same frames appended to parts, so a sender can reuse one sequence.
    void toparts(zmq::multipart_t& parts) const;
    // Replaces header and payload and empties the remote identity; throws
    // std::runtime_error "failed to parse prefix from parts" on a bad prefix, on fewer
    // than two frames or on a coordinate frame that is not 24 bytes.
    void fromparts(const zmq::multipart_t& mpmsg);

    const zmq::multipart_t& payload() const { return m_payload; }
    void clear_payload()
    {
        m_payload.clear();
        m_payload_own = false;
    }
    void add(zmq::message_t&& spmsg)
    {
        m_payload.add(std::move(spmsg));
        m_payload_own = false;
    }

    remote_identity_t remote_id() const { return m_remid; }
    void set_remote_id(remote_identity_t remid) { m_remid = std::move(remid); }

  private:
    // Header, payload and identity from the parts of a checked frame.
    void load_frame(const zmq::message_t& data, std::size_t nparts, const char* prefix,
                    std::size_t psize, const unsigned char* coord);
    // Whether a received payload of these sizes can be copied into the frames held.
    template <class Sizes>
    bool payload_fits(std::size_t n, Sizes sizes) const;

    header_t m_header{};
    zmq::multipart_t m_payload{};
    // The payload frames are copies this message made when it was received into, held by
    // nobody else: a message received into again reuses them when the sizes repeat,
    // instead of freeing and allocating frames for every message.
    bool m_payload_own{false};
    remote_identity_t m_remid{};
};

// Byte codecs of the coordinate frame.
QEL_API std::string dump_coord(const CoordHeader& coord);
// False unless exactly 24 bytes.
QEL_API bool load_coord(const void* data, std::size_t size, CoordHeader& coord);

}  // namespace qel
