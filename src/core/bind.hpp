// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The one search for a free TCP port to bind.
#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel::core {

// "tcp://HOST:PORT".
std::string tcp_endpoint(const std::string& host, std::uint32_t port);

// Whether a refused bind of endpoint moves the search on to the next port; a refusal it
// does not skip leaves bind_first_free as the zmq::error_t it was.
using bind_skip_t = std::function<bool(const std::string& endpoint, const zmq::error_t& err)>;

// Binds sock at tcp://HOST:PORT for the first port from first up to and including last
// that takes it, in increasing order; the port bound, or nothing when every one was
// refused (and skipped).
std::optional<std::uint32_t> bind_first_free(zmq::socket_t& sock, const std::string& host,
                                             std::uint32_t first, std::uint32_t last,
                                             const bind_skip_t& skip);

// The same with one port for every host: each bound at that port, or none (the ones
// bound are undone before the next port is tried).
std::optional<std::uint32_t> bind_first_free(zmq::socket_t& sock, const std::vector<std::string>& hosts,
                                             std::uint32_t first, std::uint32_t last,
                                             const bind_skip_t& skip);

}  // namespace qel::core
