// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/tens.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>

using namespace qel;

TEST(Tens, label_byte_for_byte)
{
    Message m;
    const float data[6] = {1, 2, 3, 4, 5, 6};
    tens::append(m, data, {2, 3});
    EXPECT_EQ(m.form(), "TENS");
    // The members come out in alphabetical order because the JSON object sorts its keys; word is
    // sizeof(float), 4.
    EXPECT_EQ(m.label(), R"({"TENS":{"tensors":[{"dtype":"f","part":0,"shape":[2,3],"word":4}]}})");
    ASSERT_EQ(m.payload().size(), 1u);
    EXPECT_EQ(m.payload()[0].size(), sizeof(data));
}

TEST(Tens, parts_follow_the_payload_and_other_members_stay)
{
    Message m;
    m.set_label(R"({"other":"kept"})");
    // This frame takes payload index 0, so tensor 0 gets part 1 and tensor 1 gets part 2: part
    // counts payload frames, not tensors.
    m.add(zmq::message_t(std::string("not a tensor")));
    // Null metadata leaves the member out of the entry instead of writing null.
    tens::append(m, zmq::message_t(8), {2}, 4, "i", json());
    tens::append(m, zmq::message_t(3), {3}, 1, "u", json{{"unit", "m"}});
    const json l = m.label_object();
    EXPECT_EQ(l["other"], "kept");
    EXPECT_EQ(l["TENS"]["tensors"][0]["part"], 1);
    EXPECT_EQ(l["TENS"]["tensors"][1]["part"], 2);
    EXPECT_FALSE(l["TENS"]["tensors"][0].contains("metadata"));
    EXPECT_EQ(l["TENS"]["tensors"][1]["metadata"], (json{{"unit", "m"}}));
    EXPECT_EQ(tens::at(m, 0).size(), 8u);
    EXPECT_EQ(tens::at(m, 1).size(), 3u);
    EXPECT_EQ(tens::at(m, 2).size(), 0u);
    EXPECT_EQ(tens::at(m, 5).size(), 0u);
    EXPECT_EQ(tens::at(m, size_t(1) << 40).size(), 0u);
}

TEST(Tens, at_edge_cases)
{
    Message none;
    EXPECT_EQ(tens::at(none, 0).size(), 0u);

    Message nopart;
    nopart.add(zmq::message_t(std::string("zero")));
    nopart.add(zmq::message_t(std::string("one!!")));
    // Neither entry has a part, so the tensor's own index picks the frame: tensor 1 reads payload
    // frame 1.
    nopart.set_label(R"({"TENS":{"tensors":[{"word":1},{"word":1}]}})");
    EXPECT_EQ(tens::at(nopart, 1).to_string(), "one!!");

    Message past;
    // The entry exists but points at part 3 of an empty payload, which gives an empty frame and no
    // exception.
    past.set_label(R"({"TENS":{"tensors":[{"part":3}]}})");
    EXPECT_EQ(tens::at(past, 0).size(), 0u);

    Message wrong;
    // An absent list or index gives an empty answer, but a list or entry of the wrong JSON type
    // throws, so a malformed label is not taken for a message without tensors.
    wrong.set_label(R"({"TENS":{"tensors":{"a":1}}})");
    EXPECT_THROW(tens::at(wrong, 0), json::type_error);
    wrong.set_label(R"({"TENS":{"tensors":[7]}})");
    EXPECT_THROW(tens::at(wrong, 0), json::type_error);
}

TEST(Tens, append_errors_leave_label_and_payload)
{
    Message m;
    m.set_label("not json");
    EXPECT_THROW(tens::append(m, zmq::message_t(1), {1}, 1, "u", json()), json::parse_error);
    EXPECT_EQ(m.label(), "not json");
    EXPECT_TRUE(m.payload().empty());
    EXPECT_EQ(m.form(), "TENS");

    // Valid JSON that is not an object fails with type_error, where text that does not parse fails
    // with parse_error.
    m.set_label("[1,2]");
    EXPECT_THROW(tens::append(m, zmq::message_t(1), {1}, 1, "u", json()), json::type_error);
    m.set_label(R"({"TENS":{"tensors":{}}})");
    EXPECT_THROW(tens::append(m, zmq::message_t(1), {1}, 1, "u", json()), json::type_error);
    EXPECT_EQ(m.label(), R"({"TENS":{"tensors":{}}})");
    EXPECT_TRUE(m.payload().empty());
}

TEST(Tens, type_names)
{
    // The letter tells the kind and not the size, so float and long double share f and only the
    // word can tell them apart; bool has a letter of its own, and std::string, which is no number,
    // gives a question mark.
    const std::vector<std::pair<const std::type_info*, std::string>> cases = {
        {&typeid(float), "f"},         {&typeid(long double), "f"},
        {&typeid(char), "i"},          {&typeid(signed char), "i"},
        {&typeid(std::int64_t), "i"},  {&typeid(unsigned long), "u"},
        {&typeid(std::uint8_t), "u"},  {&typeid(bool), "b"},
        {&typeid(std::complex<double>), "c"}, {&typeid(std::string), "?"}};
    for (const auto& [t, letter] : cases) EXPECT_EQ(tens::type_name(*t), letter) << t->name();
}

// Reading a TENS message meant indexing the label by hand, and the metadata's place (in the
// tensor's own entry) was nowhere said.
TEST(TensReader, count_shape_dtype_word_metadata_and_view)
{
    Message m("DATA", level::MessageLevel::info);
    m.set_label_object({{"run", 7}});
    const std::vector<double> d = {1, 2, 3, 4, 5, 6};
    const std::vector<std::uint8_t> u = {9, 8, 7};
    tens::append(m, d.data(), {2, 3}, json{{"units", "m"}});
    tens::append(m, u.data(), {3});
    // run was in the label first but comes last, as keys sort by byte value and upper case
    // precedes lower case.
    EXPECT_EQ(m.label(), R"({"TENS":{"tensors":[{"dtype":"f","metadata":{"units":"m"},"part":0,"shape":[2,3],)"
                         R"("word":8},{"dtype":"u","part":1,"shape":[3],"word":1}]},"run":7})");
    EXPECT_EQ(tens::count(m), 2u);
    EXPECT_EQ(tens::shape(m, 0), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(tens::shape(m, 1), (std::vector<size_t>{3}));
    EXPECT_EQ(tens::dtype(m, 0), "f");
    EXPECT_EQ(tens::dtype(m, 1), "u");
    EXPECT_EQ(tens::word(m, 0), 8u);
    EXPECT_EQ(tens::metadata(m, 0), (json{{"units", "m"}}));
    EXPECT_TRUE(tens::metadata(m, 1).is_null());

    const auto dv = tens::view<double>(m, 0);
    EXPECT_EQ(std::vector<double>(dv.begin(), dv.end()), d);
    const auto uv = tens::view<std::uint8_t>(m, 1);
    // ASSERT ends the test here on a wrong size, so uv[2] is not read out of range.
    ASSERT_EQ(uv.size, 3u);
    EXPECT_EQ(uv[2], 7);

    // No such tensor: empty answers, and view says so.
    EXPECT_EQ(tens::shape(m, 2), std::vector<size_t>{});
    EXPECT_EQ(tens::dtype(m, 2), "");
    EXPECT_EQ(tens::word(m, 2), 0u);
    EXPECT_TRUE(tens::metadata(m, 2).is_null());
    Message none;
    EXPECT_EQ(tens::count(none), 0u);
}

TEST(TensReader, view_checks_type_and_frame_size_before_reading)
{
    Message m;
    const std::vector<float> f = {1, 2};
    tens::append(m, f.data(), {2});
    struct Case {
        std::function<void()> read;
        std::string says;
    };
    Message short_frame;
    short_frame.add(zmq::message_t(std::string("abc")));
    short_frame.set_label(R"({"TENS":{"tensors":[{"dtype":"f","part":0,"shape":[2],"word":4}]}})");
    // A million times a million is 10^12, which still fits a 64-bit size_t, so this case gets past
    // the overflow check and fails on the frame size.
    Message huge_shape;
    huge_shape.add(zmq::message_t(std::string("abcdefgh")));
    huge_shape.set_label(R"({"TENS":{"tensors":[{"dtype":"f","part":0,"shape":[1000000,1000000],"word":4}]}})");
    Message overflow;
    // 2^32 times 2^32 is 2^64, which wraps to 0 in 64 bits; an unchecked product would ask for 0
    // bytes and match this message's missing frame.
    overflow.set_label(R"({"TENS":{"tensors":[{"dtype":"f","part":0,"shape":[4294967296,4294967296],"word":4}]}})");
    // The double case has the right letter with the wrong size and the int32 case the right size
    // with the wrong letter, so view must compare both.
    const std::vector<Case> cases = {
        {[&] { tens::view<float>(overflow, 0); }, "tensor 0: its shape holds more elements than memory can"},
        {[&] { tens::view<double>(m, 0); }, "tensor 0 is dtype f of 4 bytes, not f of 8"},
        {[&] { tens::view<std::int32_t>(m, 0); }, "tensor 0 is dtype f of 4 bytes, not i of 4"},
        {[&] { tens::view<float>(m, 1); }, "tensor 1: no such tensor (the message has 1)"},
        {[&] { tens::view<float>(short_frame, 0); }, "tensor 0: its frame holds 3 bytes, its shape 2 elements of 4"},
        {[&] { tens::view<float>(huge_shape, 0); },
         "tensor 0: its frame holds 8 bytes, its shape 1000000000000 elements of 4"},
    };
    for (const auto& c : cases) {
        try {
            // Only std::invalid_argument is caught below, so an exception of an unrelated type
            // escapes and Google Test reports the failure.
            c.read();
            ADD_FAILURE() << "no error; expected: " << c.says;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
        }
    }
    Message wrong;
    wrong.set_label(R"({"TENS":{"tensors":{"a":1}}})");
    EXPECT_THROW(tens::count(wrong), json::type_error);
}
