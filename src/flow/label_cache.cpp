// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "flow/label_cache.hpp"

namespace qel {

// Answers questions about label texts from a small ring of entries, parsing a text when it is not
// held. info and canonical look up through find_or_read, which fills a slot on a miss; remember
// fills one from known values. Slots go 0, 1, 2, 3, 0, so a fifth text replaces the first, and a
// returned reference is good until its slot is reused.
FlowLabelCache::Entry& FlowLabelCache::take_slot()
{
    m_last = m_next;
    auto& slot = m_entries[m_next];
    m_next = (m_next + 1) % m_entries.size();
    if (m_used < m_entries.size()) ++m_used;
    return slot;
}

FlowLabelCache::Entry& FlowLabelCache::find_or_read(const Message& msg)
{
    const std::string& text = msg.prefix().label;
    // A flow's messages mostly repeat the label just looked at: try that one first.
    if (m_last < m_used && m_entries[m_last].text == text) return m_entries[m_last];
    for (std::size_t i = 0; i < m_used; ++i)
        if (m_entries[i].text == text) {
            m_last = i;
            return m_entries[i];
        }
    // Label needs a message it may modify, so a scratch one carries the text.
    Message probe;
    probe.set_label(text);
    const flow::Label lab(probe);
    auto& slot = take_slot();
    slot.text = text;
    slot.info = {lab.msgtype(), lab.direction(), lab.credit()};
    slot.canonical = -1;
    return slot;
}

const FlowLabelCache::label_info& FlowLabelCache::info(const Message& msg)
{
    return find_or_read(msg).info;
}

bool FlowLabelCache::canonical(const Message& msg)
{
    auto& entry = find_or_read(msg);
    // Worked out on first request, as it costs a parse and a rewrite.
    if (entry.canonical < 0) {
        const json obj = msg.label_object();
        Message probe;
        if (obj.is_object()) probe.set_label_object(obj);
        entry.canonical = obj.is_object() && probe.prefix().label == entry.text ? 1 : 0;
    }
    return entry.canonical == 1;
}

void FlowLabelCache::remember(const Message& msg, const label_info& info)
{
    const std::string& text = msg.prefix().label;
    for (std::size_t i = 0; i < m_used; ++i)
        if (m_entries[i].text == text) return;
    const std::size_t last = m_last;
    auto& slot = take_slot();
    // Storing is not a lookup, so the entry tried first stays the same.
    m_last = last;
    slot.text = text;
    slot.info = info;
    slot.canonical = 1;
}

const std::string& FlowLabelCache::pay_label(int credit)
{
    if (credit != m_pay_credit || m_pay_label.empty()) {
        m_pay_label = R"({"credit":)" + std::to_string(credit) + R"(,"flow":"PAY"})";
        m_pay_credit = credit;
    }
    return m_pay_label;
}

}  // namespace qel
