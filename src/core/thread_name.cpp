// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2027 The qel developers
#include "core/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace qel::core {

void name_this_thread(const char* name) noexcept
{
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    // Only a label: a failure leaves the inherited name, which is harmless.
    (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace qel::core
