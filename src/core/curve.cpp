// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/curve.hpp"

#include <czmq.h>

#include <cstring>

namespace qel::core {

std::string z85_of(const curve_key_t& key)
{
    char text[41] = {};
    // Z85 writes 4 bytes as 5 characters, so 32 bytes give 40, plus the terminating null.
    zmq_z85_encode(text, key.data(), key.size());
    return std::string(text, 40);
}

std::optional<curve_key_t> curve_key_of(std::string_view text)
{
    curve_key_t key{};
    if (text.size() == key.size()) {
        std::memcpy(key.data(), text.data(), key.size());
        return key;
    }
    if (text.size() != 40) return std::nullopt;
    // The decoder needs a null-terminated string, which a string_view does not promise.
    const std::string z85(text);
    if (!zmq_z85_decode(key.data(), z85.c_str())) return std::nullopt;
    return key;
}

std::string short_key(std::string_view z85)
{
    constexpr std::size_t SHOWN = 8;
    if (z85.size() <= SHOWN) return std::string(z85);
    return std::string(z85.substr(0, SHOWN)) + "...";
}

AllowList::AllowList(std::string where) : m_where(std::move(where)) {}

AllowList::~AllowList()
{
    auto* store = static_cast<zcertstore_t*>(m_store);
    if (store) zcertstore_destroy(&store);
}

bool AllowList::admits(const std::string& z85)
{
    if (any()) return true;
    // Held through the lookup too, since another thread's reload would destroy the store being
    // searched.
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

Curve::~Curve()
{
    // A plain memset just before the object ends could be optimized away.
    explicit_bzero(secret_key.data(), secret_key.size());
}

}  // namespace qel::core
