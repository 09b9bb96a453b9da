// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Segments that do not route to each other, for multi-homed and IPv6 tests: bridges in the
// caller's (private) namespace with no address of their own and no forwarding, and hosts,
// each a child process in a network namespace of its own, with one veth pair end (eth0,
// eth1, ...) on each bridge it is given. Addresses are given with their prefix length,
// IPv4 or IPv6 ("10.71.0.2/24", "fd71::2/64"); IPv6 ones skip duplicate-address
// detection, so they are usable at once.
#include "qel_test/netns.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qel_test {

class Segments {
  public:
    struct Link {
        int bridge;           // 1..count
        std::string address;  // with its prefix length; IPv6 when it holds ':'; empty:
                              // none but the IPv6 link-local one
    };

    explicit Segments(int count, std::string tag = "qs") : m_tag(std::move(tag)), m_count(count)
    {
        m_ok = true;
        for (int k = 1; k <= count; ++k) {
            m_ok = m_ok && sh("ip link add " + bridge(k) + " type bridge") &&
                   sh("ip link set " + bridge(k) + " up");
        }
    }
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;
    ~Segments()
    {
        for (int k = 1; k <= m_count; ++k) {
            sh("ip link del " + bridge(k));
        }
    }

    bool ok() const { return m_ok; }

    // Starts argv on a host with one interface per link (eth0 on links[0], ...); `env`
    // entries (NAME=VALUE) go into its environment. With `release` it runs at once, else
    // after go(). Check ok() after.
    std::unique_ptr<Child> host(const std::vector<Link>& links, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {}, bool release = true)
    {
        bool v6 = false;
        for (const auto& l : links) v6 = v6 || l.address.empty() || l.address.find(':') != std::string::npos;
        std::string script = "echo NS; read wired; ip link set lo up";
        if (v6) {
            script += " && sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";
        }
        for (std::size_t i = 0; i < links.size(); ++i) {
            const std::string dev = "eth" + std::to_string(i);
            const bool v6 = links[i].address.find(':') != std::string::npos;
            if (v6) script += " && sysctl -qw net.ipv6.conf." + dev + ".accept_dad=0";
            script += " && ip link set " + dev + " up";
            if (!links[i].address.empty()) {
                script += " && ip " + std::string(v6 ? "-6 " : "") + "addr add " +
                          links[i].address + " dev " + dev + (v6 ? " nodad" : "");
            }
        }
        // An IPv6 link-local address appears once the link is up; wait for it, so the
        // program starts with every address it will have.
        if (v6) {
            script += " && for i in $(seq 50); do ip -6 addr show scope link | grep -q inet6 && "
                      "! ip -6 addr show tentative | grep -q inet6 && break; sleep 0.1; done";
        }
        script += release ? " && echo READY && exec" : " && echo READY && read go && exec";
        if (!env.empty()) {
            script += " /usr/bin/env";
            for (const auto& e : env) script += " '" + e + "'";
        }
        for (const auto& a : argv) script += " '" + a + "'";
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c", script});
        if (!child->wait_line("NS", std::chrono::seconds(10))) {
            m_ok = false;
            return child;
        }
        for (std::size_t i = 0; i < links.size(); ++i) {
            const std::string veth = m_tag + std::to_string(++serial());
            m_ok = m_ok &&
                   sh("ip link add " + veth + " type veth peer name eth" + std::to_string(i) +
                      " netns " + std::to_string(child->pid())) &&
                   sh("ip link set " + veth + " master " + bridge(links[i].bridge)) &&
                   sh("ip link set " + veth + " up");
        }
        child->write_line("wired");
        m_ok = m_ok && child->wait_line("READY", std::chrono::seconds(10));
        return child;
    }

    static void go(Child& child) { child.write_line("go"); }

    // Starts argv in the network namespace of `host` (another process on that host).
    static std::unique_ptr<Child> join(const Child& host, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env = {})
    {
        std::vector<std::string> cmd{"/usr/bin/nsenter", "-t", std::to_string(host.pid()), "-n",
                                     "--", "/usr/bin/env"};
        cmd.insert(cmd.end(), env.begin(), env.end());
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return std::make_unique<Child>(cmd);
    }

  private:
    std::string bridge(int k) const { return m_tag + "br" + std::to_string(k); }
    // veth names stay unique for the program's life: a namespace (with its end of a
    // pair) may outlive its process for a moment.
    static int& serial()
    {
        static int n = 0;
        return n;
    }

    std::string m_tag;
    int m_count;
    bool m_ok{false};
};

}  // namespace qel_test
