// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The flow label: keys "flow", "direction", "credit" in a message's JSON label, and the
// flow protocol's exception classes.
#include "qel/flow.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <climits>

namespace qel::flow {

namespace {
constexpr std::array<const char*, 5> msgtype_texts{nullptr, "BOT", "DAT", "PAY", "EOT"};
constexpr std::array<const char*, 3> direction_texts{nullptr, "inject", "extract"};
constexpr std::array<const char*, 5> msgtype_names{"?msg?", "BOT", "DAT", "PAY", "EOT"};
constexpr std::array<const char*, 3> direction_names{"?dir?", "INJECT", "EXTRACT"};

// The string under key, or nullptr when absent or not a string.
const std::string* string_at(const json& obj, const char* key)
{
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

template <std::size_t N>
int find_text(const std::array<const char*, N>& texts, const std::string* s)
{
    if (s == nullptr) return 0;
    for (std::size_t i = 1; i < N; ++i)
        if (*s == texts[i]) return static_cast<int>(i);
    return 0;
}

// The label as JSON; a number too large for a double makes it as unreadable as a syntax
// error, so a peer's label cannot make reading fail.
json parse_label(const Message& msg)
{
    try {
        return msg.label_object();
    }
    catch (const json::out_of_range&) {
        return json();
    }
}

// Sets or (text nullptr) removes key, as the JSON library allows on m_fobj's type.
void put_text(json& obj, const char* key, const char* text)
{
    if (text != nullptr)
        obj[key] = text;
    else
        obj.erase(key);
}
}  // namespace

Label::Label(Message& msg) : m_msg(msg), m_fobj(parse_label(msg)) {}

Label::~Label()
{
    try {
        commit();
    }
    catch (const std::exception& e) {
        spdlog::error("[flow label] commit failed: {}", e.what());
    }
}

void Label::commit()
{
    if (!m_dirty) return;
    m_msg.set_label_object(m_fobj);
    m_dirty = false;
}

msgtype_e Label::msgtype() const
{
    return static_cast<msgtype_e>(find_text(msgtype_texts, string_at(m_fobj, "flow")));
}

direction_e Label::direction() const
{
    return static_cast<direction_e>(find_text(direction_texts, string_at(m_fobj, "direction")));
}

int Label::credit() const
{
    if (!m_fobj.is_object()) return -1;
    const auto it = m_fobj.find("credit");
    if (it == m_fobj.end() || !it->is_number()) return -1;
    // Network input: a value an int cannot hold is no credit, not undefined behaviour.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<int>(u) : -1;
    }
    if (it->is_number_integer()) {
        const auto i = it->get<std::int64_t>();
        return i >= INT_MIN && i <= INT_MAX ? static_cast<int>(i) : -1;
    }
    const auto f = it->get<double>();
    return f > static_cast<double>(INT_MIN) - 1.0 && f < static_cast<double>(INT_MAX) + 1.0
               ? static_cast<int>(f)
               : -1;
}

void Label::msgtype(msgtype_e t)
{
    const auto i = static_cast<int>(t);
    if (i >= 0 && i < static_cast<int>(msgtype_texts.size()))
        put_text(m_fobj, "flow", msgtype_texts[static_cast<std::size_t>(i)]);
    m_dirty = true;
}

void Label::direction(direction_e d)
{
    const auto i = static_cast<int>(d);
    if (i >= 0 && i < static_cast<int>(direction_texts.size()))
        put_text(m_fobj, "direction", direction_texts[static_cast<std::size_t>(i)]);
    m_dirty = true;
}

void Label::credit(int c)
{
    if (c >= 0)
        m_fobj["credit"] = c;
    else
        m_fobj.erase("credit");
    m_dirty = true;
}

std::string Label::str() const
{
    return "<flow mt:" + std::string(msgtype_names[static_cast<std::size_t>(msgtype())]) +
           " dir:" + direction_names[static_cast<std::size_t>(direction())] +
           " cred:" + std::to_string(credit()) + ">";
}

// Out-of-line destructors anchor the type information in the library, so that a catch in
// an application matches what the library throws.
local_error::local_error(const std::string& what) : std::logic_error(what) {}
local_error::local_error(const char* what) : std::logic_error(what) {}
local_error::~local_error() = default;

remote_error::remote_error(const std::string& what) : std::runtime_error(what) {}
remote_error::~remote_error() = default;

timeout_error::timeout_error(const std::string& what) : std::runtime_error(what), qel::timeout_error(what) {}
timeout_error::~timeout_error() = default;

end_of_transmission::end_of_transmission(const std::string& what) : std::out_of_range(what) {}
end_of_transmission::~end_of_transmission() = default;

}  // namespace qel::flow
