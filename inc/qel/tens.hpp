// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The "TENS" form: each tensor is one payload frame plus an entry under the label's
// "TENS"/"tensors" array (shape, word, dtype, part, optional metadata).
#include "qel/message.hpp"

#include <complex>
#include <typeinfo>
#include <vector>

namespace qel::tens {

QEL_API extern const std::string form;

// "f", "i", "u", "b", "c" or "?" for the element type.
QEL_API const char* type_name(const std::type_info& t);

// Adds one tensor: the frame to the payload, its entry to the label, and sets the message's
// form to "TENS" whatever it was before (a "DATA" message becomes a "TENS" one); the label's
// other members stay. The JSON library's errors reach the caller when the label cannot take
// the entry (not JSON, or a JSON type that cannot take it): label and payload are then
// unchanged, the form is already "TENS".
QEL_API void append(Message& msg, zmq::message_t&& data, const std::vector<size_t>& shape,
                    size_t word_size, const char* tn, const json& metadata = json());

// The frame of the index-th tensor, or a shared empty frame. Valid while msg's payload lives.
QEL_API const zmq::message_t& at(const Message& msg, size_t index);

// Convenience: packs a contiguous array of T.
template <typename T>
void append(Message& msg, const T* data, const std::vector<size_t>& shape,
            const json& metadata = json())
{
    size_t count = 1;
    for (auto d : shape) count *= d;
    append(msg, zmq::message_t(data, count * sizeof(T)), shape, sizeof(T), type_name(typeid(T)),
           metadata);
}

}  // namespace qel::tens
