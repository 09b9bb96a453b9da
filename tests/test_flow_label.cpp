// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/flow.hpp"

#include <gtest/gtest.h>

using namespace qel;
using flow::direction_e;
using flow::Label;
using flow::msgtype_e;

namespace {

// Stores the text as given, without going through Label, so a test can start from spacing, key
// order or broken JSON that a written label would not have.
Message with_label(const std::string& text)
{
    Message m("FLOW");
    m.set_label(text);
    return m;
}

struct ReadCase {
    const char* label;
    msgtype_e mt;
    direction_e dir;
    int credit;
    // Null where the printed form is not compared; the three values are checked in any case.
    const char* str;
};

// Whatever cannot be read yields unknown or -1 for that key alone, so a PAY with a bad credit is
// still a PAY. The range rows guard against narrowing: 4294967297 is 2^32 + 1 and cut to 32 bits
// would pass for a credit of 1. The last row shows that a flow key inside a nested object is not
// picked up.
const ReadCase read_cases[] = {
    {"", msgtype_e::unknown, direction_e::unknown, -1, "<flow mt:?msg? dir:?dir? cred:-1>"},
    {"plain words", msgtype_e::unknown, direction_e::unknown, -1, "<flow mt:?msg? dir:?dir? cred:-1>"},
    {"[1,2]", msgtype_e::unknown, direction_e::unknown, -1, "<flow mt:?msg? dir:?dir? cred:-1>"},
    {"42", msgtype_e::unknown, direction_e::unknown, -1, "<flow mt:?msg? dir:?dir? cred:-1>"},
    {"\"BOT\"", msgtype_e::unknown, direction_e::unknown, -1, "<flow mt:?msg? dir:?dir? cred:-1>"},
    {R"({"credit":4,"direction":"inject","flow":"BOT"})", msgtype_e::bot, direction_e::inject, 4,
     "<flow mt:BOT dir:INJECT cred:4>"},
    {R"({"flow":"DAT"})", msgtype_e::dat, direction_e::unknown, -1, "<flow mt:DAT dir:?dir? cred:-1>"},
    {R"({"flow":"PAY","credit":0})", msgtype_e::pay, direction_e::unknown, 0, "<flow mt:PAY dir:?dir? cred:0>"},
    {R"({"flow":"EOT","direction":"extract"})", msgtype_e::eot, direction_e::extract, -1,
     "<flow mt:EOT dir:EXTRACT cred:-1>"},
    // Case matters for both keys; wrong JSON types read as absent.
    {R"({"flow":"bot","direction":"INJECT"})", msgtype_e::unknown, direction_e::unknown, -1, nullptr},
    {R"({"flow":1,"direction":2,"credit":"4"})", msgtype_e::unknown, direction_e::unknown, -1, nullptr},
    {R"({"flow":"PAY","credit":true})", msgtype_e::pay, direction_e::unknown, -1, nullptr},
    {R"({"flow":"PAY","credit":null})", msgtype_e::pay, direction_e::unknown, -1, nullptr},
    // Floating credits truncate toward zero.
    {R"({"credit":2.9})", msgtype_e::unknown, direction_e::unknown, 2, nullptr},
    {R"({"credit":-2.9})", msgtype_e::unknown, direction_e::unknown, -2, nullptr},
    // Numbers an int cannot hold are no credit (a cast would wrap or be undefined).
    {R"({"credit":4294967297})", msgtype_e::unknown, direction_e::unknown, -1, nullptr},
    {R"({"credit":18446744073709551615})", msgtype_e::unknown, direction_e::unknown, -1, nullptr},
    {R"({"credit":-4294967297})", msgtype_e::unknown, direction_e::unknown, -1, nullptr},
    {R"({"credit":1e300})", msgtype_e::unknown, direction_e::unknown, -1, nullptr},
    {R"({"credit":2147483647})", msgtype_e::unknown, direction_e::unknown, 2147483647, nullptr},
    {R"({"flow":"DAT","extra":{"flow":"PAY"}})", msgtype_e::dat, direction_e::unknown, -1, nullptr},
};

TEST(FlowLabel, reads_flow_keys_from_any_label)
{
    for (const auto& c : read_cases) {
        SCOPED_TRACE(c.label);
        auto m = with_label(c.label);
        {
            // The inner scope ends before the label is compared, so a write made by the destructor
            // would be seen too.
            const Label lab(m);
            EXPECT_EQ(lab.msgtype(), c.mt);
            EXPECT_EQ(lab.direction(), c.dir);
            EXPECT_EQ(lab.credit(), c.credit);
            if (c.str) {
                EXPECT_EQ(lab.str(), c.str);
            }
        }
        // Reading alone never rewrites the label.
        EXPECT_EQ(m.label(), c.label);
    }
}

// A rewrite would give compact text with the keys sorted as a, flow, z. Identical bytes therefore
// prove that neither the explicit commit nor the one on destruction wrote anything.
TEST(FlowLabel, untouched_label_keeps_its_bytes)
{
    const std::string text = "{ \"flow\" : \"DAT\",  \"z\":1, \"a\":2 }";
    auto m = with_label(text);
    {
        Label lab(m);
        EXPECT_EQ(lab.msgtype(), msgtype_e::dat);
        lab.commit();
    }
    EXPECT_EQ(m.label(), text);
}

// Covers the life of an edit: setters change the parsed object, commit or destruction writes it to
// the message, and keys the flow does not know come through both ways.
TEST(FlowLabel, setters_write_compact_sorted_object_and_keep_foreign_keys)
{
    auto m = with_label(R"({"zeta":[1,2],"alpha":"x"})");
    {
        Label lab(m);
        lab.msgtype(msgtype_e::bot);
        lab.direction(direction_e::extract);
        lab.credit(7);
        // Visible before the commit.
        EXPECT_EQ(lab.str(), "<flow mt:BOT dir:EXTRACT cred:7>");
    }  // destruction commits
    EXPECT_EQ(m.label(), R"({"alpha":"x","credit":7,"direction":"extract","flow":"BOT","zeta":[1,2]})");

    {
        Label lab(m);
        // The values that stand for an absent key when read remove that key when set, so no
        // "credit":-1 is written and just alpha and zeta remain.
        lab.credit(-1);
        lab.direction(direction_e::unknown);
        lab.msgtype(msgtype_e::unknown);
        lab.commit();
        EXPECT_EQ(m.label(), R"({"alpha":"x","zeta":[1,2]})");
        // A second commit writes nothing: a change made behind its back survives.
        m.set_label("changed");
        // The first commit cleared the modified mark. Were it still set, this call or the
        // destructor would put the old object back over "changed".
        lab.commit();
        EXPECT_EQ(m.label(), "changed");
    }
    EXPECT_EQ(m.label(), "changed");
}

TEST(FlowLabel, credit_zero_is_written_and_out_of_range_enums_change_nothing)
{
    auto m = with_label(R"({"flow":"PAY","direction":"inject"})");
    {
        Label lab(m);
        // Zero is a real credit and must be written, unlike -1, which removes the key.
        lab.credit(0);
        // Neither value names an enumerator, so PAY and inject have to stay as they were instead
        // of being removed or replaced.
        lab.msgtype(static_cast<msgtype_e>(9));
        lab.direction(static_cast<direction_e>(-3));
    }
    // The out-of-range setters still mark the label modified, so it is rewritten.
    EXPECT_EQ(m.label(), R"({"credit":0,"direction":"inject","flow":"PAY"})");
}

// Neither text yields an object to edit, so the setter begins a new one and the old text is lost
// on commit.
TEST(FlowLabel, non_json_or_empty_label_is_replaced_by_flow_keys)
{
    for (const char* text : {"", "free text, not json"}) {
        auto m = with_label(text);
        {
            Label lab(m);
            lab.msgtype(msgtype_e::dat);
            lab.commit();
        }
        EXPECT_EQ(m.label(), R"({"flow":"DAT"})");
    }
}

// Setting a key turns a null value into an object, but removing one from null is a type error, as
// is either edit on an array or a number. An empty label therefore accepts a DAT type yet throws
// when asked to drop its type.
TEST(FlowLabel, impossible_edits_raise_the_json_type_error_and_commit_nothing)
{
    struct Case {
        const char* label;
        // A plain function pointer suffices because the lambdas below capture nothing.
        void (*edit)(Label&);
    };
    const Case cases[] = {
        {"", [](Label& l) { l.msgtype(msgtype_e::unknown); }},      // remove from null
        {"", [](Label& l) { l.credit(-1); }},                       // remove from null
        {"[1]", [](Label& l) { l.direction(direction_e::unknown); }},
        {"[1]", [](Label& l) { l.msgtype(msgtype_e::dat); }},       // set on an array
        {"12", [](Label& l) { l.credit(3); }},                      // set on a number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = with_label(c.label);
        {
            Label lab(m);
            EXPECT_THROW(c.edit(lab), json::type_error);
            // The failed edit must not have marked the label modified, or this commit would
            // rewrite it. The destructor then gets the same chance before the text is compared.
            lab.commit();
        }
        EXPECT_EQ(m.label(), c.label);
    }
}

// A peer's label holding a number no double can hold parses to nothing: reading it as a
// flow label must not throw the JSON library's out-of-range error into the engine.
TEST(FlowLabel, label_with_number_too_large_reads_as_no_flow_keys)
{
    // One bad number costs the whole label: in the second text it sits under a foreign key, and
    // the valid DAT beside it still reads as unknown.
    for (const char* text : {R"({"credit":1e999,"flow":"PAY"})", R"({"flow":"DAT","x":-1e400})"}) {
        SCOPED_TRACE(text);
        auto m = with_label(text);
        {
            const Label lab(m);
            EXPECT_EQ(lab.msgtype(), msgtype_e::unknown);
            EXPECT_EQ(lab.direction(), direction_e::unknown);
            EXPECT_EQ(lab.credit(), -1);
        }
        EXPECT_EQ(m.label(), text);
        {
            Label lab(m);
            // Nothing was parsed, so there are no foreign keys to keep: x is gone from the result
            // along with the old flow value.
            lab.msgtype(msgtype_e::eot);
        }
        EXPECT_EQ(m.label(), R"({"flow":"EOT"})") << "an unreadable label is replaced like free text";
    }
}

}  // namespace
