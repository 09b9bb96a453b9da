// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "gossip_env.hpp"

#include "qel/endpoint.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qel::cli {

namespace {

// Reads the hub list from the environment, validates it, and can probe the hubs over TCP.
// gossip_hubs parses and checks each entry; unanswered_gossip_hubs runs it again and tries the
// hubs in order until one accepts. Nothing is cached, so each call reads the variable afresh.
constexpr const char* variable = "QEL_GOSSIP_CONNECT";
// The limit for one address, not for the whole probe: a host with two silent addresses can take 2
// s.
constexpr int probe_ms = 1000;

// "tcp://HOST:PORT": its host (no brackets) and port, or false.
bool split_tcp(const std::string& endpoint, std::string& host, std::string& port)
{
    const auto ep = parse_endpoint(endpoint, endpoint_use_e::connect);
    if (!ep || ep->transport != "tcp") return false;
    host = ep->host;
    port = ep->port;
    return true;
}

// Whether something accepts a TCP connection at host:port within probe_ms.
bool accepts(const std::string& host, const std::string& port)
{
    // The family stays unspecified, so both IPv4 and IPv6 addresses are tried.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    // Frees the list on both returns below.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and poll sets the time limit.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!ok && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t len = sizeof error;
            // A failed connect makes the socket ready as well, so SO_ERROR decides. A timeout (0)
            // or a failed poll (-1) counts as no answer.
            ok = ::poll(&p, 1, probe_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                 error == 0;
        }
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> gossip_hubs()
{
    const char* value = std::getenv(variable);
    std::vector<std::string> hubs;
    if (value == nullptr) return hubs;
    const std::string list = value;
    for (const std::string& hub : split_list(list)) {
        std::string host, port;
        // One bad entry rejects the whole list, quoted together with that entry.
        if (!split_tcp(hub, host, port))
            throw std::runtime_error(std::string(variable) + "=" + list + ": \"" + hub +
                                     "\" is not a hub endpoint tcp://HOST:PORT");
        hubs.push_back(hub);
    }
    return hubs;
}

std::string unanswered_gossip_hubs()
{
    const auto hubs = gossip_hubs();
    if (hubs.empty()) return {};
    std::string list;
    for (const auto& hub : hubs) {
        std::string host, port;
        // The result needs no check: gossip_hubs has already passed each entry through the same
        // split.
        split_tcp(hub, host, port);
        // One hub that accepts is enough, and the rest are not probed.
        if (accepts(host, port)) return {};
        list += (list.empty() ? "" : ", ") + hub;
    }
    return "no gossip hub answered at " + list + " (" + variable + ")";
}

}  // namespace qel::cli
