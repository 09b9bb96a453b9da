// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/tens.hpp"

#include <complex>
#include <typeindex>

namespace qel::tens {

// Keeps tensors in a message as raw payload parts, each described by a JSON entry in the label
// under "TENS", "tensors". append() writes the entry and the part together; the readers fetch the
// label object anew on each call and walk it through tensors(), element() and member(). Those pass
// null along, so a missing step ends in an empty result, while a value of the wrong kind throws.
const std::string form = "TENS";

// Gives only the kind of number; append() records the size apart as "word", so float and double
// are both "f". Plain char counts as "i" even where it is unsigned, and an unlisted type gives
// "?".
const char* type_name(const std::type_info& t)
{
    const std::type_index ti(t);
    if (ti == typeid(float) || ti == typeid(double) || ti == typeid(long double)) return "f";
    if (ti == typeid(signed char) || ti == typeid(char) || ti == typeid(short) || ti == typeid(int) ||
        ti == typeid(long) || ti == typeid(long long))
        return "i";
    if (ti == typeid(unsigned char) || ti == typeid(unsigned short) || ti == typeid(unsigned int) ||
        ti == typeid(unsigned long) || ti == typeid(unsigned long long))
        return "u";
    if (ti == typeid(bool)) return "b";
    if (ti == typeid(std::complex<float>) || ti == typeid(std::complex<double>) ||
        ti == typeid(std::complex<long double>))
        return "c";
    return "?";
}

void append(Message& msg, zmq::message_t&& data, const std::vector<size_t>& shape, size_t word_size,
            const char* tn, const json& metadata)
{
    msg.set_form(form);
    json lobj = json::object();
    const std::string label = msg.label();
    // Starting from the label already there keeps the entries of earlier tensors and any other
    // members.
    if (!label.empty()) lobj = json::parse(label);

    json entry = json::object();
    entry["shape"] = shape;
    entry["word"] = word_size;
    entry["dtype"] = tn;
    // Read before msg.add(), so it is the index the data is about to get: with two parts present,
    // 2.
    entry["part"] = msg.payload().size();
    if (!metadata.is_null()) entry["metadata"] = metadata;

    lobj[form]["tensors"].push_back(std::move(entry));
    msg.set_label_object(lobj);
    msg.add(std::move(data));
}

namespace {

// One lookup step: null for a missing member or position, the JSON library's type error
// when the value cannot take the step (never grows anything, whatever the index).
const json* member(const json* node, const char* key)
{
    if (node == nullptr || node->is_null()) return nullptr;
    if (!node->is_object()) (void)node->at(key);  // throws type_error
    const auto it = node->find(key);
    return it == node->end() ? nullptr : &*it;
}

const json* element(const json* node, size_t index)
{
    if (node == nullptr || node->is_null()) return nullptr;
    if (!node->is_array()) (void)node->at(index);  // throws type_error
    return index < node->size() ? &(*node)[index] : nullptr;
}

const json* tensors(const json& lobj)
{
    return member(member(&lobj, form.c_str()), "tensors");
}

}  // namespace

size_t count(const Message& msg)
{
    const json lobj = msg.label_object();
    const json* all = tensors(lobj);
    if (all == nullptr || all->is_null()) return 0;
    if (!all->is_array()) (void)all->at(0);  // throws type_error
    return all->size();
}

std::vector<size_t> shape(const Message& msg, size_t index)
{
    // Held in a local, since the pointers from the lookup point into it and must not outlive it.
    const json lobj = msg.label_object();
    const json* s = member(element(tensors(lobj), index), "shape");
    return s == nullptr || s->is_null() ? std::vector<size_t>{} : s->get<std::vector<size_t>>();
}

std::string dtype(const Message& msg, size_t index)
{
    const json lobj = msg.label_object();
    const json* d = member(element(tensors(lobj), index), "dtype");
    return d == nullptr || d->is_null() ? std::string{} : d->get<std::string>();
}

size_t word(const Message& msg, size_t index)
{
    const json lobj = msg.label_object();
    const json* w = member(element(tensors(lobj), index), "word");
    return w == nullptr || w->is_null() ? 0 : w->get<size_t>();
}

json metadata(const Message& msg, size_t index)
{
    const json lobj = msg.label_object();
    const json* m = member(element(tensors(lobj), index), "metadata");
    return m == nullptr ? json() : *m;
}

const zmq::message_t& at(const Message& msg, size_t index)
{
    // Static, so that the reference returned for a missing tensor stays valid after the call.
    static const zmq::message_t empty;
    const json lobj = msg.label_object();
    const json* entry = element(tensors(lobj), index);
    if (entry == nullptr || entry->is_null()) return empty;
    size_t part = index;
    const json* p = member(entry, "part");
    // Without a numeric "part", the tensor's own index serves. A part of -1 turns into a huge
    // size_t and fails the bound check below, giving the empty message.
    if (p != nullptr && p->is_number()) part = p->get<size_t>();
    if (part >= msg.payload().size()) return empty;
    return msg.payload()[part];
}

}  // namespace qel::tens
