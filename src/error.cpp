// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/error.hpp"

namespace qel {

// Out of line, so each class has one home for its type information across the library.
timeout_error::timeout_error(const std::string& what) : std::runtime_error(what) {}
timeout_error::~timeout_error() = default;

// Both classes derive from std::runtime_error, so a handler for that type catches them too and
// must come after any handler for one of these.
interrupted_error::interrupted_error(const std::string& what) : std::runtime_error(what) {}
interrupted_error::~interrupted_error() = default;

// Returns string literals, never null, so the caller may keep the pointer and must not free it.
const char* decode_text(decode_e outcome)
{
    switch (outcome) {
    case decode_e::ok: return "ok";
    // Two outcomes share one text, so code that must tell them apart has to compare the enum
    // value.
    case decode_e::size_past_end:
    case decode_e::part_past_end: return "part length past the end of the frame";
    case decode_e::too_many_parts: return "too many parts in one frame";
    case decode_e::too_many_frames: return "too many parts in one message";
    case decode_e::no_delimiter: return "no empty delimiter before the message";
    case decode_e::bad_prefix: return "failed to parse prefix from parts";
    case decode_e::short_header: return "short header";
    case decode_e::bad_signature: return "bad signature";
    case decode_e::bad_version: return "bad version";
    case decode_e::bad_id: return "bad id";
    case decode_e::truncated: return "truncated";
    case decode_e::absurd_count: return "absurd count";
    case decode_e::value_too_long: return "value too long";
    case decode_e::trailing_bytes: return "trailing bytes";
    }
    // Reached only by a value without a case above; with no default label, compilers can warn when
    // a new outcome lacks its text.
    return "malformed";
}

}  // namespace qel
