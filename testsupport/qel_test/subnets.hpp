// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Routed subnets for gossip tests and benchmarks: bridges in the caller's (private)
// namespace, bridge k carrying 10.60+k.0.0/24 with the caller at .1 as the router between
// them, so broadcasts stay on their own bridge while unicast crosses. Each host is a
// child process in a network namespace of its own, attached by a veth pair.
#include "qel_test/netns.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qel_test {

class Subnets {
  public:
    // Bridges 1..count; `tag` keeps names apart from other sets in the same namespace.
    explicit Subnets(int count, std::string tag = "qg") : m_tag(std::move(tag)), m_count(count)
    {
        m_ok = true;
        for (int k = 1; k <= count; ++k) {
            const std::string br = bridge(k);
            m_ok = m_ok && sh("ip link add " + br + " type bridge") && sh("ip link set " + br + " up") &&
                   sh("ip addr add " + gateway(k) + "/24 dev " + br);
        }
        std::ofstream fwd("/proc/sys/net/ipv4/ip_forward");
        fwd << "1\n";
        m_ok = m_ok && fwd.good();
    }
    Subnets(const Subnets&) = delete;
    Subnets& operator=(const Subnets&) = delete;
    ~Subnets()
    {
        for (int k = 1; k <= m_count; ++k) {
            sh("ip link del " + bridge(k));
        }
    }

    bool ok() const { return m_ok; }
    static std::string address(int net, int n)
    {
        return "10." + std::to_string(60 + net) + ".0." + std::to_string(n);
    }
    static std::string gateway(int net) { return address(net, 1); }

    // Starts argv as host n (2..254) of subnet net; `env` entries (NAME=VALUE) go into its
    // environment. With `release` it runs at once, else after go(). Check ok() after.
    std::unique_ptr<Child> host(int net, int n, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {}, bool release = true)
    {
        std::string script = "echo NS; read wired; ip link set lo up && ip link set eth0 up && "
                             "ip addr add " + address(net, n) + "/24 dev eth0 && ip route add "
                             "default via " + gateway(net) + " && echo READY";
        script += release ? " && exec" : " && read go && exec";
        if (!env.empty()) {
            script += " /usr/bin/env";
            for (const auto& e : env) {
                script += " '" + e + "'";
            }
        }
        for (const auto& a : argv) {
            script += " '" + a + "'";
        }
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c", script});
        if (!child->wait_line("NS", std::chrono::seconds(10))) {
            m_ok = false;
            return child;
        }
        const std::string veth = m_tag + std::to_string(++serial());
        m_ok = m_ok &&
               sh("ip link add " + veth + " type veth peer name eth0 netns " +
                  std::to_string(child->pid())) &&
               sh("ip link set " + veth + " master " + bridge(net)) &&
               sh("ip link set " + veth + " up");
        child->write_line("wired");
        m_ok = m_ok && child->wait_line("READY", std::chrono::seconds(10));
        return child;
    }
    static void go(Child& child) { child.write_line("go"); }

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
