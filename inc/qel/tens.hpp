// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The "TENS" form: each tensor is one payload frame of raw element bytes plus one entry in
// the JSON label, under "TENS" then "tensors", in the order the tensors were appended
// (docs/wire-formats.md#tensor-messages-form-tens):
//
//   {"TENS":{"tensors":[{"dtype":"f","metadata":{"units":"m"},"part":0,"shape":[2,3],"word":4}]},
//    "run":7}
//
//   shape     dimensions, in the caller's order
//   word      bytes per element
//   dtype     "f" float, "i" signed, "u" unsigned, "b" bool, "c" complex, "?" other
//   part      the index of the tensor's frame in the payload
//   metadata  the metadata given to append, inside the tensor's own entry (absent when none)
//
// The label's other members ("run" above) are the application's and stay. The readers
// below take the entry of tensor `index` (0 for the first appended); an index past the
// last is "no such tensor" (an empty frame, shape, dtype; null metadata), and a label whose
// "TENS" members have the wrong JSON type throws the JSON library's type_error.
#include "qel/message.hpp"

#include <complex>
#include <stdexcept>
#include <string>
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

// How many tensors the label describes (0 for a message without a "TENS" member).
QEL_API size_t count(const Message& msg);
// The index-th tensor's dimensions; empty when there is no such tensor.
QEL_API std::vector<size_t> shape(const Message& msg, size_t index);
// Its dtype ("f", "i", "u", "b", "c", "?"); empty when there is no such tensor.
QEL_API std::string dtype(const Message& msg, size_t index);
// Its bytes per element; 0 when there is no such tensor.
QEL_API size_t word(const Message& msg, size_t index);
// Its metadata as given to append; null when none was given or there is no such tensor.
QEL_API json metadata(const Message& msg, size_t index);

// The elements of a tensor as T, in place (no copy), valid while msg's payload lives.
template <typename T>
struct view_t {
    const T* data = nullptr;
    size_t size = 0;  // elements
    const T* begin() const { return data; }
    const T* end() const { return data + size; }
    const T& operator[](size_t i) const { return data[i]; }
};

// The index-th tensor read as T. Throws std::invalid_argument naming the tensor when there
// is none, when its dtype or word is not T's, or when its frame's size is not the product
// of its shape times its word (a frame from the network is checked, never trusted).
template <typename T>
view_t<T> view(const Message& msg, size_t index)
{
    const std::string where = "tensor " + std::to_string(index);
    if (index >= count(msg)) throw std::invalid_argument(where + ": no such tensor (the message has " +
                                                         std::to_string(count(msg)) + ")");
    const std::string want = type_name(typeid(T));
    const std::string got = dtype(msg, index);
    const size_t w = word(msg, index);
    if (got != want || w != sizeof(T))
        throw std::invalid_argument(where + " is dtype " + got + " of " + std::to_string(w) + " bytes, not " + want +
                                    " of " + std::to_string(sizeof(T)));
    size_t elements = 1;
    for (auto d : shape(msg, index)) {
        if (d != 0 && elements > static_cast<size_t>(-1) / sizeof(T) / d)
            throw std::invalid_argument(where + ": its shape holds more elements than memory can");
        elements *= d;
    }
    const zmq::message_t& frame = at(msg, index);
    if (frame.size() % sizeof(T) != 0 || frame.size() / sizeof(T) != elements)
        throw std::invalid_argument(where + ": its frame holds " + std::to_string(frame.size()) +
                                    " bytes, its shape " + std::to_string(elements) + " elements of " +
                                    std::to_string(sizeof(T)));
    return {static_cast<const T*>(frame.data()), elements};
}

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
