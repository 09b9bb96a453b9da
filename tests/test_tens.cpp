// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/tens.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>

using namespace qel;

TEST(Tens, label_byte_for_byte)
{
    Message m;
    const float data[6] = {1, 2, 3, 4, 5, 6};
    tens::append(m, data, {2, 3});
    EXPECT_EQ(m.form(), "TENS");
    EXPECT_EQ(m.label(), R"({"TENS":{"tensors":[{"dtype":"f","part":0,"shape":[2,3],"word":4}]}})");
    ASSERT_EQ(m.payload().size(), 1u);
    EXPECT_EQ(m.payload()[0].size(), sizeof(data));
}

TEST(Tens, parts_follow_the_payload_and_other_members_stay)
{
    Message m;
    m.set_label(R"({"other":"kept"})");
    m.add(zmq::message_t(std::string("not a tensor")));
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
    nopart.set_label(R"({"TENS":{"tensors":[{"word":1},{"word":1}]}})");
    EXPECT_EQ(tens::at(nopart, 1).to_string(), "one!!");

    Message past;
    past.set_label(R"({"TENS":{"tensors":[{"part":3}]}})");
    EXPECT_EQ(tens::at(past, 0).size(), 0u);

    Message wrong;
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

    m.set_label("[1,2]");
    EXPECT_THROW(tens::append(m, zmq::message_t(1), {1}, 1, "u", json()), json::type_error);
    m.set_label(R"({"TENS":{"tensors":{}}})");
    EXPECT_THROW(tens::append(m, zmq::message_t(1), {1}, 1, "u", json()), json::type_error);
    EXPECT_EQ(m.label(), R"({"TENS":{"tensors":{}}})");
    EXPECT_TRUE(m.payload().empty());
}

TEST(Tens, type_names)
{
    const std::vector<std::pair<const std::type_info*, std::string>> cases = {
        {&typeid(float), "f"},         {&typeid(long double), "f"},
        {&typeid(char), "i"},          {&typeid(signed char), "i"},
        {&typeid(std::int64_t), "i"},  {&typeid(unsigned long), "u"},
        {&typeid(std::uint8_t), "u"},  {&typeid(bool), "b"},
        {&typeid(std::complex<double>), "c"}, {&typeid(std::string), "?"}};
    for (const auto& [t, letter] : cases) EXPECT_EQ(tens::type_name(*t), letter) << t->name();
}
