// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// What a flow's labels read, remembered by label text: a flow's labels repeat, and
// parsing JSON for every guard would dominate small messages. A few entries, the oldest
// replaced first; the one asked for last is tried first.
#include "qel/flow.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace qel {

class FlowLabelCache {
  public:
    using label_info = FlowFSM::label_info;
    static constexpr std::size_t capacity = 4;

    // What a Label reads from msg's label (parsed once per label text).
    const label_info& info(const Message& msg);
    // Whether a Label committing msg's keys unchanged would give back the same text.
    bool canonical(const Message& msg);
    // Notes that msg's label, as just written from its keys, reads as info (and so is
    // canonical). A label already known is left as it is.
    void remember(const Message& msg, const label_info& info);

    // The label of the engine's own PAY of `credit`, as a Label commit would write it;
    // a taker pays the same amount again and again, so the text is made once per amount.
    const std::string& pay_label(int credit);

  private:
    struct Entry {
        std::string text;
        label_info info;
        int canonical;  // -1 until asked
    };
    Entry& find_or_read(const Message& msg);
    // The slot the next new label takes.
    Entry& take_slot();

    std::array<Entry, capacity> m_entries{};
    std::size_t m_next{0};
    std::size_t m_used{0};
    std::size_t m_last{0};
    int m_pay_credit{-1};
    std::string m_pay_label;
};

}  // namespace qel
