// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Quick start 1: a message with a JSON label and one tensor.
#include "qel/main.hpp"
#include "qel/message.hpp"
#include "qel/tens.hpp"

#include <cstdio>
#include <vector>

int main()
{
    qel::init_all();
    qel::Message msg("DATA", qel::level::MessageLevel::info);
    msg.set_label_object({{"run", 7}});
    std::vector<double> v(100);
    qel::tens::append(msg, v.data(), {10, 10});  // one payload frame; the form becomes "TENS"
    std::printf("form %s, label %s, %zu frame(s)\n", msg.form().c_str(), msg.label().c_str(),
                msg.payload().size());
}
