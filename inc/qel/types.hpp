// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The library's plain type aliases: identities, header sets, coordinates and time units.
// Nothing here needs a socket, so every layer, the innermost included, may use them.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qel {

// Names the remote peer of a message: four routing-id bytes (SERVER) or the identity frame (ROUTER).
using remote_identity_t = std::string;
using nickname_t = std::string;
using uuid_t = std::string;
using header_key_t = std::string;
using header_value_t = std::string;
using headerset_t = std::map<header_key_t, header_value_t>;
using origin_t = std::uint64_t;
using granule_t = std::uint64_t;
using seqno_t = std::uint64_t;
// A span of time. A point in time is a time_point_t: the compiler keeps the two apart, so
// a function that wants a point cannot be handed a span.
using time_unit_t = std::chrono::milliseconds;
// A point on the library's steady clock (only differences mean anything; see Broker::now).
using time_point_t = std::chrono::steady_clock::time_point;
// The one time-out of the API. Empty (no_limit): wait without limit; zero: do not wait.
using timeout_t = std::optional<time_unit_t>;
// The one "no limit".
inline constexpr timeout_t no_limit{};

class Port;
using portptr_t = std::shared_ptr<Port>;

}  // namespace qel
