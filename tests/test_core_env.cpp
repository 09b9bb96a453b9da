// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// core/env.hpp, the one reader of the environment: unset, set but empty, and set.
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr const char* NAME = "QEL_TEST_CORE_ENV_VARIABLE";

}  // namespace

TEST(CoreEnv, unset_empty_and_set_are_told_apart)
{
    ::unsetenv(NAME);
    EXPECT_FALSE(qel::core::env_value(NAME).has_value());
    EXPECT_EQ(qel::core::env_text(NAME), "");

    ::setenv(NAME, "", 1);
    ASSERT_TRUE(qel::core::env_value(NAME).has_value());
    EXPECT_EQ(*qel::core::env_value(NAME), "");
    EXPECT_EQ(qel::core::env_text(NAME), "");

    ::setenv(NAME, "tcp://127.0.0.1:5670", 1);
    EXPECT_EQ(qel::core::env_value(NAME).value_or("?"), "tcp://127.0.0.1:5670");
    EXPECT_EQ(qel::core::env_text(NAME), "tcp://127.0.0.1:5670");
    ::unsetenv(NAME);
}
