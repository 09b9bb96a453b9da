#pragma once
// The single-frame form of a Message written straight from the message, for the ports'
// SERVER and CLIENT sends (docs/wire-formats.md).
#include "qel/message.hpp"

namespace qel::core {

// The bytes toparts() followed by the multipart encoding give, sized up front and written
// in one pass: no multipart form in between, each byte copied once. No routing id.
// std::range_error "Invalid size, message part too large" for a part over 4294967295 bytes.
zmq::message_t encode_message(const Message& msg);

}  // namespace qel::core
