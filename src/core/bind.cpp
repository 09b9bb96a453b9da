// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "core/bind.hpp"

namespace qel::core {

std::string tcp_endpoint(const std::string& host, std::uint32_t port)
{
    return "tcp://" + host + ":" + std::to_string(port);
}

// With ports 5000 to 5002 and 5000 refused and skipped, the result is 5001. If first is above
// last, nothing is tried and the result is empty.
std::optional<std::uint32_t> bind_first_free(zmq::socket_t& sock, const std::string& host,
                                             std::uint32_t first, std::uint32_t last,
                                             const bind_skip_t& skip)
{
    // The 32-bit counter can step past 65535, so a search up to the last TCP port ends instead of
    // wrapping to 0.
    for (std::uint32_t port = first; port <= last; ++port) {
        const std::string endpoint = tcp_endpoint(host, port);
        try {
            sock.bind(endpoint);
            return port;
        }
        catch (const zmq::error_t& err) {
            // The bare throw passes on the original error, and later ports are not tried.
            if (!skip(endpoint, err)) throw;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> bind_first_free(zmq::socket_t& sock, const std::vector<std::string>& hosts,
                                             std::uint32_t first, std::uint32_t last,
                                             const bind_skip_t& skip)
{
    if (hosts.size() == 1) return bind_first_free(sock, hosts.front(), first, last, skip);
    for (std::uint32_t port = first; port <= last; ++port) {
        std::vector<std::string> done;
        bool all = true;
        for (const auto& host : hosts) {
            const std::string endpoint = tcp_endpoint(host, port);
            try {
                sock.bind(endpoint);
                done.push_back(endpoint);
            }
            catch (const zmq::error_t& err) {
                // If the second host refuses 5000, the first is unbound from it before both try
                // 5001. A failed unbind is ignored so the remaining ones are still undone.
                for (const auto& ep : done) {
                    try {
                        sock.unbind(ep);
                    } catch (const zmq::error_t&) {
                    }
                }
                // Asked only after the undoing, so a refusal that ends the search also gives up
                // the hosts bound at this port.
                if (!skip(endpoint, err)) throw;
                all = false;
                break;
            }
        }
        if (all) return port;
    }
    return std::nullopt;
}

}  // namespace qel::core
