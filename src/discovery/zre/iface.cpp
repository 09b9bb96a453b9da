// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/iface.hpp"

#include "core/env.hpp"

#include "qel/endpoint.hpp"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qel::zre {

// Takes over the descriptor and leaves -1 in the source, so exactly one Fd closes it. A descriptor
// this object already held is closed first.
Fd& Fd::operator=(Fd&& o) noexcept
{
    // Without this test a self-move would close the descriptor in reset() and keep nothing.
    if (this != &o) {
        reset();
        m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
}

void Fd::reset()
{
    // -1 means empty, so a second reset(), or the destructor after a move, closes nothing. That
    // matters because the system reuses descriptor numbers: closing twice could hit another
    // socket.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::string ip_text(const in_addr& a)
{
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string ip_text(const in6_addr& a)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

namespace {

bool is_link_local(const in6_addr& a)
{
    // fe80::/10: the first byte must match whole, the second only in its top two bits. febf::
    // passes (0xbf & 0xc0 is 0x80), fec0:: does not (0xc0 & 0xc0 is 0xc0).
    return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

NetChoice loopback_choice(const BeaconFamily& family)
{
    NetChoice c;
    c.loopback = true;
    c.ifname = "lo";
    c.ifindex = ::if_nametoindex("lo");
    if (family.ipv6) {
        c.family = AF_INET6;
        c.addr6 = in6addr_loopback;
        std::memset(&c.mask6, 0xff, sizeof c.mask6);
        c.group6 = family.group6;
        return c;
    }
    c.addr.s_addr = htonl(INADDR_LOOPBACK);
    c.mask.s_addr = htonl(0xFF000000);
    c.bcast.s_addr = family.group4 ? family.group4->s_addr : htonl(0x7FFFFFFF);  // 127.255.255.255
    return c;
}

bool usable_flags(const ifaddrs& ifa, bool ipv6)
{
    const unsigned flags = ifa.ifa_flags;
    // Point-to-point has to be ruled out before ifa_broadaddr means anything: on Linux that field
    // shares its storage with the peer address of such a link.
    return (flags & IFF_UP) && !(flags & IFF_LOOPBACK) && !(flags & IFF_POINTOPOINT) &&
           !(flags & IFF_SLAVE) &&
           (ipv6 ? (flags & IFF_MULTICAST) != 0 : (flags & IFF_BROADCAST) && ifa.ifa_broadaddr);
}

bool of_family(const ifaddrs& ifa, bool ipv6)
{
    // getifaddrs() may list an interface without an address, hence the null test before the family
    // is read.
    return ifa.ifa_addr && ifa.ifa_addr->sa_family == (ipv6 ? AF_INET6 : AF_INET);
}

// Builds the choice from one address entry. ifa_addr must be non-null and IPv4 or IPv6, which
// callers check beforehand; flags are not looked at here.
NetChoice from_ifaddr(const ifaddrs& ifa, const BeaconFamily& family)
{
    NetChoice c;
    c.ifname = ifa.ifa_name ? ifa.ifa_name : "";
    c.ifindex = ::if_nametoindex(c.ifname.c_str());
    if (ifa.ifa_addr->sa_family == AF_INET6) {
        c.family = AF_INET6;
        c.addr6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr)->sin6_addr;
        if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET6) {
            c.mask6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask)->sin6_addr;
        }
        c.group6 = family.group6;
        return c;
    }
    c.addr = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr;
    // From the netmask, as CZMQ does: an address added without "brd" has no broadcast set.
    if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET) {
        c.mask = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask)->sin_addr;
        c.bcast.s_addr = (c.addr.s_addr & c.mask.s_addr) | ~c.mask.s_addr;
    } else if (ifa.ifa_broadaddr) {
        c.bcast = reinterpret_cast<const sockaddr_in*>(ifa.ifa_broadaddr)->sin_addr;
    }
    // Comes last so that a multicast group replaces whichever broadcast address was found above.
    if (family.group4) {
        c.bcast = *family.group4;
    }
    return c;
}

std::string address_text(const sockaddr* sa)
{
    if (sa->sa_family == AF_INET) {
        return ip_text(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    }
    return ip_text(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// The address of `name` to use: in IPv6 mode a global (or unique-local) one before a
// link-local one, which needs a zone in every endpoint; ZSYS_IPV6_ADDRESS wins.
const ifaddrs* best_address(const ifaddrs* list, const std::string& name, const BeaconFamily& family)
{
    const ifaddrs* best = nullptr;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name || name != ifa->ifa_name || !of_family(*ifa, family.ipv6)) {
            continue;
        }
        if (!family.ipv6) {
            return ifa;
        }
        const auto& a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
        // The comparison is between texts, so the setting matches when it is written the way
        // inet_ntop() prints the address.
        if (!family.ipv6_address.empty() && address_text(ifa->ifa_addr) == family.ipv6_address) {
            return ifa;
        }
        // The first address is kept unless it is link-local and a later one is not. With fe80::1,
        // fd00::1 and 2001:db8::1 in that order the result is fd00::1: the second replaces the
        // first, the third replaces nothing.
        if (!best || (is_link_local(reinterpret_cast<const sockaddr_in6*>(best->ifa_addr)->sin6_addr) &&
                      !is_link_local(a6))) {
            best = ifa;
        }
    }
    return best;
}

std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find_first_of(", \t", at);
        const auto stop = end == std::string::npos ? text.size() : end;
        // Adjacent separators give an empty span, which is skipped: "eth0, eth1" yields eth0 from
        // 0 to 4, nothing at the space after the comma, then eth1.
        if (stop > at) out.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

}  // namespace

BeaconFamily BeaconFamily::from_env()
{
    BeaconFamily f;
    f.ipv6 = core::env_text("ZSYS_IPV6") == "1";
    f.ipv6_address = core::env_text("ZSYS_IPV6_ADDRESS");
    const std::string group6 = core::env_text("ZSYS_IPV6_MCAST_ADDRESS");
    // inet_pton() returns 1 only for a valid address, so both an unset and a malformed setting
    // fall back to ff02::1; only the malformed one is logged.
    if (group6.empty() || ::inet_pton(AF_INET6, group6.c_str(), &f.group6) != 1) {
        if (!group6.empty()) {
            spdlog::warn("[zre] ZSYS_IPV6_MCAST_ADDRESS={} is not an IPv6 address; using ff02::1", group6);
        }
        ::inet_pton(AF_INET6, "ff02::1", &f.group6);
    }
    const std::string group4 = core::env_text("ZSYS_IPV4_MCAST_ADDRESS");
    in_addr g{};
    if (!group4.empty()) {
        if (::inet_pton(AF_INET, group4.c_str(), &g) == 1 && (ntohl(g.s_addr) >> 28) == 0xE) {
            f.group4 = g;
        } else {
            spdlog::warn("[zre] ZSYS_IPV4_MCAST_ADDRESS={} is not an IPv4 multicast address; "
                         "beacons are broadcast", group4);
        }
    }
    return f;
}

bool NetChoice::link_local() const
{
    return family == AF_INET6 && is_link_local(addr6);
}

std::string NetChoice::host() const
{
    if (family == AF_INET) return ip_text(addr);
    // The zone goes inside the brackets, after the address, and only for a link-local address,
    // which is ambiguous without it.
    return "[" + ip_text(addr6) + (link_local() ? "%" + ifname : std::string{}) + "]";
}

std::string NetChoice::host_unscoped() const
{
    if (family == AF_INET) return ip_text(addr);
    return "[" + ip_text(addr6) + "]";
}

bool NetChoice::on_segment(const sockaddr_storage& peer) const
{
    if (peer.ss_family != family) {
        return false;
    }
    if (family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
        return (a.s_addr & mask.s_addr) == (addr.s_addr & mask.s_addr);
    }
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    // A source without a zone (scope 0) cannot be told apart, so any interface whose own address
    // is link-local accepts it. The masks are not consulted for these addresses.
    if (is_link_local(p.sin6_addr)) {
        // Every interface has fe80::/64: the zone says which.
        return p.sin6_scope_id == ifindex || (p.sin6_scope_id == 0 && link_local());
    }
    for (std::size_t i = 0; i < 16; ++i) {
        if ((p.sin6_addr.s6_addr[i] & mask6.s6_addr[i]) != (addr6.s6_addr[i] & mask6.s6_addr[i])) {
            return false;
        }
    }
    return true;
}

// Every path returns at least one choice, loopback if need be; choose_interface() relies on that
// when it takes front(). The result follows the order of the system's list, or of the items in
// `wanted`.
std::vector<NetChoice> choose_interfaces(const std::string& wanted, const BeaconFamily& family,
                                         const std::string& who)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        spdlog::warn("[zre {}] cannot list interfaces, discovering over loopback", who);
        return {loopback_choice(family)};
    }
    // Frees the list on every return. The ifaddrs pointers used below point into it, so what is
    // returned must be copied out, as from_ifaddr() does.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);

    // The usable interfaces in the system's order, each once.
    std::vector<std::string> usable;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_name && of_family(*ifa, family.ipv6) && usable_flags(*ifa, family.ipv6)) {
            bool seen = false;
            // getifaddrs() has an entry per address, so an interface with two addresses turns up
            // twice. Repeats would also shift the index numbers used below.
            for (const auto& u : usable) seen = seen || u == ifa->ifa_name;
            if (!seen) usable.emplace_back(ifa->ifa_name);
        }
    }
    // ZSYS_IPV6_ADDRESS names its interface when nothing else does.
    std::vector<std::string> items = split_list(wanted == "*" ? std::string{} : wanted);
    std::vector<NetChoice> out;
    // An interface named twice, say by name and by index, is used once, with the address it was
    // first added with.
    const auto add = [&](const ifaddrs* ifa) {
        NetChoice c = from_ifaddr(*ifa, family);
        for (const auto& o : out) {
            if (o.ifname == c.ifname) return;
        }
        out.push_back(c);
    };
    // Turning the address into an interface name sends it through the named path below, where
    // best_address() picks that same address again. If no interface has it, the list stays empty
    // and every usable interface is taken.
    if (items.empty() && family.ipv6 && !family.ipv6_address.empty()) {
        for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
            if (of_family(*ifa, true) && address_text(ifa->ifa_addr) == family.ipv6_address) {
                items.emplace_back(ifa->ifa_name);
                break;
            }
        }
    }
    if (items.empty()) {
        for (const auto& name : usable) {
            // best_address() cannot return null here: each name in `usable` came from an entry
            // that passes the same name and family tests.
            add(best_address(list, name, family));
        }
        if (out.empty()) {
            spdlog::debug("[zre {}] no {} interface, discovering over loopback", who,
                          family.ipv6 ? "IPv6 multicast" : "broadcast");
            return {loopback_choice(family)};
        }
        return out;
    }
    for (const auto& item : items) {
        // An index is a single digit counted from 0 over `usable`: with eth0 and wlan0 usable, "1"
        // is wlan0. Longer items are compared as names and addresses.
        const bool index = item.size() == 1 && item[0] >= '0' && item[0] <= '9';
        if (index) {
            const auto n = static_cast<std::size_t>(item[0] - '0');
            if (n < usable.size()) {
                add(best_address(list, usable[n], family));
            } else {
                spdlog::warn("[zre {}] no usable interface number {}", who, item);
            }
            continue;
        }
        const ifaddrs* found = nullptr;
        for (const ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
            if (!of_family(*ifa, family.ipv6)) continue;
            // A name leaves the choice of address to best_address(), while an item that is an
            // address selects exactly that one, even when the interface has a better one.
            if (item == (ifa->ifa_name ? ifa->ifa_name : "")) {
                found = best_address(list, item, family);
            } else if (item == address_text(ifa->ifa_addr)) {
                found = ifa;
            }
        }
        if (!found) {
            spdlog::warn("[zre {}] interface {} not found{}", who, item,
                         items.size() == 1 ? ", discovering over loopback" : "");
            continue;
        }
        if (found->ifa_flags & IFF_LOOPBACK) {
            continue;  // loopback is what is left when nothing else is named
        }
        // Only a down interface is refused here. One that automatic choice would pass over, such
        // as a point-to-point link, may still be used when it is named.
        if (!usable_flags(*found, family.ipv6) && !(found->ifa_flags & IFF_UP)) {
            spdlog::warn("[zre {}] interface {} is down{}", who, item,
                         items.size() == 1 ? ", discovering over loopback" : "");
            continue;
        }
        // With a multicast group set, an IPv4 interface needs no broadcast address, because
        // beacons go to the group.
        if (!family.ipv6 && !((found->ifa_flags & IFF_BROADCAST) && found->ifa_broadaddr) && !family.group4) {
            spdlog::warn("[zre {}] interface {} cannot broadcast{}", who, item,
                         items.size() == 1 ? ", discovering over loopback" : "");
            continue;
        }
        add(found);
    }
    if (out.empty()) {
        return {loopback_choice(family)};
    }
    return out;
}

NetChoice choose_interface(const std::string& wanted, const std::string& who)
{
    return choose_interfaces(wanted, BeaconFamily::from_env(), who).front();
}

const NetChoice* segment_of(const std::vector<NetChoice>& nets, const sockaddr_storage& peer)
{
    for (const auto& n : nets) {
        // The first match wins, so the order of `nets` decides when segments overlap. The pointer
        // returned points into `nets` and lasts only as long as that vector is unchanged.
        if (n.on_segment(peer)) return &n;
    }
    return nullptr;
}

bool on_local_segment(const sockaddr_storage& peer)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    // A default family will do: its groups only affect where beacons are sent, which on_segment()
    // never reads.
    const BeaconFamily none;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) ||
            (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        if (from_ifaddr(*ifa, none).on_segment(peer)) return true;
    }
    return false;
}

std::string with_local_zone(const std::string& ep)
{
    // Names, IPv4 endpoints, endpoints that have a zone and addresses that are not link-local all
    // leave here unchanged.
    const auto at = endpoint_address(ep);
    if (!at || at->ss_family != AF_INET6 || ep.find('%') != std::string::npos ||
        !is_link_local(reinterpret_cast<const sockaddr_in6&>(*at).sin6_addr)) {
        return ep;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return ep;
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_name && of_family(*ifa, true) && (ifa->ifa_flags & IFF_UP) &&
            !(ifa->ifa_flags & IFF_LOOPBACK) &&
            is_link_local(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr)) {
            return with_zone(ep, ifa->ifa_name);
        }
    }
    return ep;
}

Fd udp_socket(const in_addr& addr, std::uint16_t port, bool share, bool broadcast)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return fd;
    }
    // The options have to be set before bind(), since address and port sharing is decided there.
    const int on = 1;
    if (share) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (broadcast) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    sin.sin_port = htons(port);
    // Closing on failure turns a failed bind into the same result as a failed socket(): get() is
    // negative.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        fd.reset();
    }
    return fd;
}

Fd udp_socket6(const in6_addr& addr, unsigned scope, std::uint16_t port, bool share)
{
    Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return fd;
    }
    // IPV6_V6ONLY keeps this socket off IPv4, so an IPv4 socket can hold the same port beside it.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (share) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    sockaddr_in6 sin{};
    sin.sin6_family = AF_INET6;
    sin.sin6_addr = addr;
    // A link-local bind needs the interface index to say which link is meant; other addresses are
    // bound without one.
    sin.sin6_scope_id = is_link_local(addr) ? scope : 0;
    sin.sin6_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        fd.reset();
    }
    return fd;
}

// Only "tcp://host:port" with a port in 1..65535 is worth a connect.
bool valid_endpoint(const std::string& ep)
{
    return is_tcp_connect_endpoint(ep);
}

std::optional<sockaddr_storage> endpoint_address(const std::string& ep)
{
    if (ep.compare(0, 6, "tcp://") != 0) return std::nullopt;
    const auto colon = ep.rfind(':');
    if (colon == std::string::npos || colon <= 6) return std::nullopt;
    // The port is neither checked nor stored: the result carries port 0 and serves for comparing
    // addresses, not for connecting.
    std::string host = ep.substr(6, colon - 6);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    sockaddr_storage out{};
    auto& s4 = reinterpret_cast<sockaddr_in&>(out);
    if (::inet_pton(AF_INET, host.c_str(), &s4.sin_addr) == 1) {
        s4.sin_family = AF_INET;
        return out;
    }
    auto& s6 = reinterpret_cast<sockaddr_in6&>(out);
    std::string zone;
    // inet_pton() does not accept a zone, so it is cut off first: "fe80::1%eth0" becomes address
    // fe80::1 and the index of eth0. A zone that names no interface here gives index 0, the same
    // as no zone.
    const auto pct = host.find('%');
    if (pct != std::string::npos) {
        zone = host.substr(pct + 1);
        host.resize(pct);
    }
    if (::inet_pton(AF_INET6, host.c_str(), &s6.sin6_addr) != 1) return std::nullopt;
    s6.sin6_family = AF_INET6;
    if (!zone.empty()) s6.sin6_scope_id = ::if_nametoindex(zone.c_str());
    return out;
}

std::string source_host(const sockaddr_storage& from)
{
    if (from.ss_family == AF_INET) {
        return ip_text(reinterpret_cast<const sockaddr_in&>(from).sin_addr);
    }
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(from);
    std::string zone;
    if (is_link_local(s6.sin6_addr) && s6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {0};
        // If the interface has gone since the datagram came, its index has no name and the host is
        // returned without a zone.
        if (::if_indextoname(s6.sin6_scope_id, name)) zone = std::string("%") + name;
    }
    return "[" + ip_text(s6.sin6_addr) + zone + "]";
}

std::string with_zone(const std::string& ep, const std::string& ifname)
{
    const auto at = endpoint_address(ep);
    if (!at || at->ss_family != AF_INET6 || ifname.empty()) return ep;
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(*at);
    if (!is_link_local(s6.sin6_addr) || ep.find('%') != std::string::npos) return ep;
    return "tcp://[" + ip_text(s6.sin6_addr) + "%" + ifname + "]" + ep.substr(ep.rfind(':'));
}

std::string host_name()
{
    char buf[256] = {0};
    // Leaving out the last byte of the zeroed buffer keeps the text terminated even if
    // gethostname() cuts a long name.
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        return "localhost";
    }
    return buf;
}

}  // namespace qel::zre
