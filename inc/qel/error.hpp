// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The outcomes of a wait that did not end in what it waited for, as types: callers branch on
// these, never on the text, so a text can be reworded (or keep a historic spelling) freely.
// Both derive from std::runtime_error, so code that catches that keeps working. Like
// qel/types.hpp this needs nothing else of the library, so every layer may throw them.
// Beside them the one outcome of every decoder of peer bytes, decode_e.
#include "qel/export.hpp"

#include <stdexcept>
#include <string>

namespace qel {

// A wait ran out of time: "timed out waiting for ...", "qel::domo::Client timeout", and the
// flow's qel::flow::timeout_error.
class QEL_API timeout_error : public virtual std::runtime_error {
  public:
    explicit timeout_error(const std::string& what);
    ~timeout_error() override;
};

// A wait was ended by interrupted() or stop_requested(): "interrupted while waiting for ...",
// "qel::domo::Client interupted on recv".
class QEL_API interrupted_error : public virtual std::runtime_error {
  public:
    explicit interrupted_error(const std::string& what);
    ~interrupted_error() override;
};

// What a decoder of peer bytes made of its input: the one outcome of the message frames
// (Message::try_decode, try_fromparts, the routed sockets) and of the ZRE and ZGOSSIP codecs.
// ok is the only success; decode_text gives each its text for a log line.
enum class decode_e {
    ok,
    size_past_end,   // a part's long length runs past the end of the frame
    part_past_end,   // a part's bytes run past the end of the frame
    too_many_parts,  // more parts in one frame than docs/wire-formats.md allows
    too_many_frames, // more parts in one multipart message than it allows
    no_delimiter,    // no empty delimiter frame before the message (ROUTER, DEALER)
    bad_prefix,      // no QEL prefix, or no 24-byte coordinate after it
    short_header,    // fewer bytes than the codec's fixed header
    bad_signature,   // not the protocol's signature bytes
    bad_version,     // not the protocol's version
    bad_id,          // not one of the protocol's message ids
    truncated,       // a field or a length runs past the end of the frame
    absurd_count,    // a list or dictionary count larger than the bytes left could hold
    value_too_long,  // a value longer than the cap the receiver gave
    trailing_bytes,  // bytes left after the last field
};

// "ok", "part length past the end of the frame", "failed to parse prefix from parts", ...
QEL_API const char* decode_text(decode_e outcome);

}  // namespace qel
