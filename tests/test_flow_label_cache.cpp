// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The flow's label cache: what a label reads, by text, through replacement of old entries.
#include "flow/label_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qel::FlowLabelCache;
using qel::Message;
using qel::flow::direction_e;
using qel::flow::msgtype_e;

namespace {

Message labelled(const std::string& text)
{
    Message m("FORM");
    m.set_label(text);
    return m;
}

}  // namespace

TEST(FlowLabelCache, reads_each_label_right_through_replacement)
{
    struct Case {
        std::string text;
        msgtype_e type;
        direction_e dir;
        int credit;
        bool canonical;
    };
    // More labels than entries, so early ones are replaced and read again.
    const std::vector<Case> cases{
        {R"({"flow":"PAY"})", msgtype_e::pay, direction_e::unknown, -1, true},
        {R"({"credit":3,"direction":"extract","flow":"BOT"})", msgtype_e::bot, direction_e::extract, 3, true},
        {R"({ "flow" : "DAT" })", msgtype_e::dat, direction_e::unknown, -1, false},
        {"", msgtype_e::unknown, direction_e::unknown, -1, false},
        {"not json", msgtype_e::unknown, direction_e::unknown, -1, false},
        {R"({"direction":"inject","flow":"EOT"})", msgtype_e::eot, direction_e::inject, -1, true},
    };
    static_assert(FlowLabelCache::capacity < 6, "the table must outgrow the cache");
    FlowLabelCache cache;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            const Message m = labelled(c.text);
            const auto& info = cache.info(m);
            EXPECT_EQ(info.msgtype, c.type);
            EXPECT_EQ(info.direction, c.dir);
            EXPECT_EQ(info.credit, c.credit);
            EXPECT_EQ(cache.canonical(m), c.canonical);
            // Asked again at once: the same answer.
            EXPECT_EQ(cache.info(m).msgtype, c.type);
        }
    }
}

TEST(FlowLabelCache, a_remembered_label_is_read_from_memory_and_canonical)
{
    FlowLabelCache cache;
    // What the engine notes after writing a label itself: taken as given.
    const Message m = labelled(R"({"flow":"DAT","step":7})");
    cache.remember(m, {msgtype_e::dat, direction_e::extract, 5});
    EXPECT_EQ(cache.info(m).credit, 5);
    EXPECT_EQ(cache.info(m).direction, direction_e::extract);
    EXPECT_TRUE(cache.canonical(m));
    // A label already known keeps what it read.
    cache.remember(m, {msgtype_e::pay, direction_e::inject, 9});
    EXPECT_EQ(cache.info(m).msgtype, msgtype_e::dat);
}
