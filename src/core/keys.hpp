// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A CURVE key pair as the socket profiles set it. Who is admitted (the allow list, the ZAP
// handler) is security's (security/curve.hpp); core only carries the pointer.
#include <zmq.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qel::core {

using curve_key_t = std::array<std::uint8_t, 32>;

// 40 Z85 characters.
std::string z85_of(const curve_key_t& key);
// A key from 40 Z85 characters or 32 raw bytes; empty for anything else.
std::optional<curve_key_t> curve_key_of(std::string_view text);
// The first characters of a Z85 key, enough to tell keys apart in a log line.
std::string short_key(std::string_view z85);

// The ZAP metadata property that names the list which admitted a connection.
inline constexpr const char* ALLOW_LIST_PROPERTY = "X-Qel-Allow";

// The key (Z85) and admitting list of the connection a message came on, from the ZAP
// metadata (empty: a connection no ZAP handler of ours admitted, inproc or plain).
struct PeerKey {
    std::string key;
    std::uint64_t list = 0;
    bool empty() const { return key.empty(); }
    bool operator==(const PeerKey& o) const { return key == o.key && list == o.list; }
};
PeerKey peer_key(const zmq::message_t& msg);
class AllowList;  // security/allow_list.hpp

// A node's own key pair and its allow list. The secret key never leaves this object
// except into a socket option.
struct Curve {
    curve_key_t public_key{};
    curve_key_t secret_key{};
    std::string public_z85;
    std::shared_ptr<AllowList> allow;
    std::string cert_file;  // where the pair came from, for messages

    Curve() = default;
    Curve(const Curve&) = delete;
    Curve& operator=(const Curve&) = delete;
    ~Curve();
};

}  // namespace qel::core
