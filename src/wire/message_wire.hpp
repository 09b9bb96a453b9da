// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Message's own wire code for the library's internals: the single-frame form written
// straight from a message, for the ports' SERVER and CLIENT sends (docs/wire-formats.md).
// The byte encodings themselves live in core/frame.hpp.
#include "qel/message.hpp"

namespace qel::wire {

// The bytes toparts() followed by the multipart encoding give, sized up front and written
// in one pass: no multipart form in between, each byte copied once. No routing id.
// std::range_error "Invalid size, message part too large" for a part over 4294967295 bytes.
zmq::message_t encode_message(const Message& msg);

}  // namespace qel::wire
