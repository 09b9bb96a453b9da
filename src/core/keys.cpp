// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/keys.hpp"

#include <zmq.h>

#include <cstdlib>
#include <cstring>

namespace qel::core {

// Converts CURVE keys between raw bytes and Z85 text, wipes the secret half on destruction, and
// reads a peer's key from its message's metadata.
std::string z85_of(const curve_key_t& key)
{
    // Z85 turns 4 bytes into 5 characters: 32 bytes give 40, plus the terminating NUL.
    char text[41] = {};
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
    // The decoder reads up to a NUL, which a string_view does not promise.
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

Curve::~Curve()
{
    // Unlike a memset before destruction, this is not optimised away as a dead store.
    explicit_bzero(secret_key.data(), secret_key.size());
}

PeerKey peer_key(const zmq::message_t& msg)
{
    PeerKey pk;
    // zmq_msg_gets on a const message: libzmq only reads its metadata.
    auto* raw = const_cast<zmq_msg_t*>(msg.handle());
    const char* user = zmq_msg_gets(raw, "User-Id");
    if (!user || std::strlen(user) != 40) return pk;
    const char* list = zmq_msg_gets(raw, ALLOW_LIST_PROPERTY);
    if (!list) return pk;
    // Filled only once both properties are found, so every early return gives an empty() key.
    pk.key = user;
    pk.list = std::strtoull(list, nullptr, 10);
    return pk;
}

}  // namespace qel::core
