// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/endpoint.hpp"

namespace qel {

namespace {

constexpr std::string_view TCP_SCHEME{"tcp://"};

}  // namespace

std::string TcpAddress::bare_host() const
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::optional<std::uint16_t> TcpAddress::port_value() const
{
    if (!port || port->empty() || port->size() > 5 ||
        port->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long value = 0;
    for (const char c : *port) value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> TcpAddress::connect_port() const
{
    const auto value = port_value();
    if (!value || *value == 0) return std::nullopt;
    return value;
}

bool TcpAddress::wildcard_port() const
{
    return port && (*port == "*" || *port == "0");
}

TcpAddress parse_host_port(std::string_view text)
{
    TcpAddress out;
    const auto colon = text.rfind(':');
    // A colon before a closing bracket is inside an IPv6 address.
    if (colon == std::string_view::npos || text.find(']', colon) != std::string_view::npos) {
        out.host = std::string(text);
        return out;
    }
    out.host = std::string(text.substr(0, colon));
    out.port = std::string(text.substr(colon + 1));
    return out;
}

std::optional<TcpAddress> parse_tcp(std::string_view endpoint)
{
    if (endpoint.substr(0, TCP_SCHEME.size()) != TCP_SCHEME) return std::nullopt;
    return parse_host_port(endpoint.substr(TCP_SCHEME.size()));
}

bool is_tcp_connect_endpoint(std::string_view endpoint)
{
    const auto address = parse_tcp(endpoint);
    return address && !address->host.empty() && address->connect_port();
}

std::vector<std::string> split_list(std::string_view list)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view item = list.substr(start, end - start);
        const auto a = item.find_first_not_of(" \t");
        if (a != std::string_view::npos) out.emplace_back(item.substr(a, item.find_last_not_of(" \t") - a + 1));
        start = end + 1;
    }
    return out;
}

}  // namespace qel
