// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "security/curve.hpp"

#include <czmq.h>

namespace qel::core {

AllowList::AllowList(std::string where) : m_where(std::move(where)) {}

AllowList::~AllowList()
{
    auto* store = static_cast<zcertstore_t*>(m_store);
    if (store) zcertstore_destroy(&store);
}

bool AllowList::admits(const std::string& z85)
{
    if (any()) return true;
    const std::lock_guard<std::mutex> lock(m_mutex);
    // zcertstore refreshes itself by the directory's time stamp, which has whole seconds
    // and misses a change made in the second of the last reading: read it afresh instead.
    constexpr auto FRESH = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    auto* store = static_cast<zcertstore_t*>(m_store);
    if (!store || now - m_loaded >= FRESH) {
        if (store) zcertstore_destroy(&store);
        store = zcertstore_new(m_where.c_str());
        m_store = store;
        m_loaded = now;
    }
    return store && zcertstore_lookup(store, z85.c_str()) != nullptr;
}

}  // namespace qel::core
