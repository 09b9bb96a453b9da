// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/endpoint.hpp"

#include <algorithm>
#include <cctype>

namespace qel {

namespace {

// Splits endpoint text into transport, host, port or path, and decides whether it may be used to
// bind or to connect. Splitting and checking are separate: parse_host_port and parse_tcp only cut
// the text and accept odd hosts and ports, while parse_endpoint adds the host and port checks that
// depend on the use. endpoint_problem runs parse_endpoint again to choose its message, so the two
// cannot disagree on what is valid. The functions keep no state between calls.
constexpr std::string_view TCP_SCHEME{"tcp://"};

}  // namespace

std::string TcpAddress::bare_host() const
{
    // The size test leaves a bare "[]" as it is; "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::optional<std::uint16_t> TcpAddress::port_value() const
{
    // Five digits at most keep the sum below 100000, so it cannot overflow; "65536" gets through
    // here and is refused by the range test after the loop.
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
    // Port 0 is a number port_value accepts, but nothing can connect to it.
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
    // The last colon splits "[::1]:5555" into "[::1]" and "5555"; in "[::1]" it lies inside the
    // brackets, so the whole text is the host.
    const auto colon = text.rfind(':');
    // A colon before a closing bracket is inside an IPv6 address.
    if (colon == std::string_view::npos || text.find(']', colon) != std::string_view::npos) {
        out.host = std::string(text);
        return out;
    }
    out.host = std::string(text.substr(0, colon));
    // Text ending in a colon gives a port that is present but empty, which port_value refuses.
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
    // Start may equal the size after a trailing comma; that last empty item is dropped, and the
    // next start, size + 1, ends the loop. "a, b,," gives "a" and "b".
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

namespace {

bool name_char(char c)
{
    // The cast matters: std::isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool valid_host(std::string_view host, endpoint_use_e use)
{
    if (host == "*") return use == endpoint_use_e::bind;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // An IPv6 address, then perhaps "%" and the zone (an interface name).
        const auto inner = host.substr(1, host.size() - 2);
        const auto zone = inner.find('%');
        // Without a zone the count is npos, which takes all of inner. "fe80::1%eth0" splits into
        // "fe80::1" and "eth0".
        const auto address = inner.substr(0, zone);
        const bool address_ok = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        });
        if (zone == std::string_view::npos) return address_ok;
        const auto name = inner.substr(zone + 1);
        return address_ok && !name.empty() && std::all_of(name.begin(), name.end(), name_char);
    }
    // A colon is no name character, so an IPv6 address without brackets fails here.
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), name_char);
}

bool valid_port(const TcpAddress& address, endpoint_use_e use)
{
    if (address.port && *address.port == "*") return use == endpoint_use_e::bind;
    return address.connect_port().has_value();
}

}  // namespace

std::optional<endpoint_t> parse_endpoint(std::string_view text, endpoint_use_e use)
{
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    endpoint_t ep;
    ep.transport = std::string(text.substr(0, sep));
    if (ep.transport == "ipc" || ep.transport == "inproc") {
        const auto rest = text.substr(sep + 3);
        if (rest.empty()) return std::nullopt;
        ep.path = std::string(rest);
        return ep;
    }
    // parse_tcp gets the whole text again, so any other transport is refused here.
    const auto address = parse_tcp(text);
    if (!address || !address->port || !valid_host(address->host, use) || !valid_port(*address, use))
        return std::nullopt;
    // Checked with its brackets, stored without them; the port stays text, since a bind may hold
    // "*".
    ep.host = address->bare_host();
    ep.port = *address->port;
    return ep;
}

// Returns an empty string when the endpoint is valid for this use.
std::string endpoint_problem(std::string_view text, endpoint_use_e use)
{
    if (parse_endpoint(text, use)) return {};
    const std::string shown = text.empty() ? std::string("\"\"") : std::string(text);
    // A bind's wildcards are the one thing a connect cannot take that a bind can.
    if (use == endpoint_use_e::connect && parse_endpoint(text, endpoint_use_e::bind))
        return shown + " is not an endpoint to connect to: name the host and the port, tcp://HOST:PORT";
    return shown + " is not an endpoint: use tcp://HOST:PORT";
}

}  // namespace qel
