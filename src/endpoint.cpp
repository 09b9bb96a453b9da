// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/endpoint.hpp"

#include <algorithm>
#include <cctype>

namespace qel {

namespace {

bool name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool valid_port(std::string_view port, endpoint_use_e use)
{
    if (port == "*") return use == endpoint_use_e::bind;
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    const long p = std::stol(std::string(port));
    return p >= 1 && p <= 65535;
}

bool valid_host(std::string_view host, endpoint_use_e use)
{
    if (host == "*") return use == endpoint_use_e::bind;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // An IPv6 address, then perhaps "%" and the zone (an interface name).
        const auto inner = host.substr(1, host.size() - 2);
        const auto zone = inner.find('%');
        const auto address = inner.substr(0, zone);
        const bool address_ok = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        });
        if (zone == std::string_view::npos) return address_ok;
        const auto name = inner.substr(zone + 1);
        return address_ok && !name.empty() && std::all_of(name.begin(), name.end(), name_char);
    }
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), name_char);
}

}  // namespace

std::optional<endpoint_t> parse_endpoint(std::string_view text, endpoint_use_e use)
{
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    endpoint_t ep;
    ep.transport = std::string(text.substr(0, sep));
    const auto rest = text.substr(sep + 3);
    if (ep.transport == "ipc" || ep.transport == "inproc") {
        if (rest.empty()) return std::nullopt;
        ep.path = std::string(rest);
        return ep;
    }
    if (ep.transport != "tcp") return std::nullopt;
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto host = rest.substr(0, colon);
    const auto port = rest.substr(colon + 1);
    if (!valid_host(host, use) || !valid_port(port, use)) return std::nullopt;
    ep.host = host.front() == '[' ? std::string(host.substr(1, host.size() - 2)) : std::string(host);
    ep.port = std::string(port);
    return ep;
}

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
