// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/version.hpp"

namespace qel {

const char* version()
{
    return QEL_VERSION;
}

}  // namespace qel
