// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The free-port search: the first port that takes the bind, refusals skipped or passed on.
#include "core/bind.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

std::uint32_t port_of(const std::string& endpoint)
{
    return static_cast<std::uint32_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
}

const qel::core::bind_skip_t skip_in_use = [](const std::string&, const zmq::error_t& err) {
    return err.num() == EADDRINUSE;
};

}  // namespace

TEST(CoreBind, first_free_port_of_the_range)
{
    zmq::context_t ctx;
    zmq::socket_t taken(ctx, zmq::socket_type::router);
    taken.set(zmq::sockopt::linger, 0);
    taken.bind("tcp://127.0.0.1:*");
    const std::uint32_t busy = port_of(taken.get(zmq::sockopt::last_endpoint));

    zmq::socket_t sock(ctx, zmq::socket_type::router);
    sock.set(zmq::sockopt::linger, 0);
    // Only the taken port: nothing is bound.
    EXPECT_EQ(qel::core::bind_first_free(sock, "127.0.0.1", busy, busy, skip_in_use), std::nullopt);
    // A refusal the caller does not skip leaves as it was.
    EXPECT_THROW(qel::core::bind_first_free(sock, "127.0.0.1", busy, busy,
                                            [](const std::string&, const zmq::error_t&) { return false; }),
                 zmq::error_t);
    // A host that is not ours refuses every port for another reason than a port in use.
    EXPECT_THROW(qel::core::bind_first_free(sock, "192.0.2.1", 50000, 50001, skip_in_use), zmq::error_t);

    // The taken port is skipped and the search goes on to the next that takes it; each
    // refused endpoint is shown to the caller.
    std::vector<std::string> refused;
    const auto bound = qel::core::bind_first_free(
        sock, "127.0.0.1", busy, 65535, [&](const std::string& ep, const zmq::error_t& err) {
            refused.push_back(ep);
            return err.num() == EADDRINUSE;
        });
    ASSERT_TRUE(bound);
    EXPECT_GT(*bound, busy);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), qel::core::tcp_endpoint("127.0.0.1", busy));
    EXPECT_EQ(refused.size(), *bound - busy);
    EXPECT_EQ(sock.get(zmq::sockopt::last_endpoint), qel::core::tcp_endpoint("127.0.0.1", *bound));
}
