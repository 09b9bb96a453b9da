// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Network namespaces for tests and benchmarks. Discovery broadcasts, so a program that runs
// it first moves into a fresh network namespace of its own (before any thread exists, see
// PrivateNetnsAtStart): parallel programs never hear each other and nothing reaches a real
// network. A single check can run in a forked child with a namespace of its own
// (in_private_netns), and child processes can get namespaces of their own, joined to a
// bridge by veth pairs (Bridge).
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel_test {

inline bool set_lo_up()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

inline bool only_loopback()
{
    struct if_nameindex* list = ::if_nameindex();
    if (!list) {
        return false;
    }
    bool only = true;
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) {
        only = only && std::strcmp(i->if_name, "lo") == 0;
    }
    ::if_freenameindex(list);
    return only;
}

inline bool& netns_created()
{
    static bool created = false;
    return created;
}

// True when this process now runs in a network namespace that holds nothing but
// loopback: a fresh one (netns_created() then tells so), or, without the right to make
// one, the one it was started in.
inline bool enter_private_netns()
{
    if (::unshare(CLONE_NEWNET) == 0) {
        netns_created() = true;
        return set_lo_up();
    }
    return only_loopback() && set_lo_up();
}

// Runs a shell command; true when it exits 0.
inline bool sh(const std::string& cmd)
{
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Runs fn in a forked child inside a new network namespace with only loopback up, so
// fixed port numbers (the free-port search) are not raced by other tests.
// Returns fn's message: empty means success; anything else describes the failure.
inline std::string in_private_netns(const std::function<std::string()>& fn)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::unshare(CLONE_NEWNET) != 0) {
            out = "unshare(CLONE_NEWNET) failed";
        }
        else if (!set_lo_up()) {
            out = "bringing lo up failed";
        }
        else {
            try {
                out = fn();
            }
            catch (const std::exception& err) {
                out = std::string("exception: ") + err.what();
            }
        }
        if (!out.empty()) {
            [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
        }
        ::close(fds[1]);
        ::_exit(out.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        out = "child ended abnormally, status " + std::to_string(status);
    }
    return out;
}

// A child process with a pipe on its stdin and one on its stdout. The destructor kills
// (SIGKILL) and reaps a child that is still running.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        close_stdin();
        if (m_out >= 0) {
            ::close(m_out);
        }
    }

    pid_t pid() const { return m_pid; }
    int stdout_fd() const { return m_out; }

    void write_line(const std::string& line)
    {
        const std::string l = line + "\n";
        if (m_in >= 0) {
            [[maybe_unused]] const auto n = ::write(m_in, l.data(), l.size());
        }
    }

    void close_stdin()
    {
        if (m_in >= 0) {
            ::close(m_in);
            m_in = -1;
        }
    }

    // The next line of output, or empty when none came in time (or the child ended).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            if (m_out < 0) {
                return std::nullopt;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
                if (left.count() <= 0) {
                    return std::nullopt;
                }
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            m_buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one equals `want` or starts with it when `prefix`; false on time-out.
    bool wait_line(const std::string& want, std::chrono::milliseconds timeout,
                   std::string* got = nullptr)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            const auto line = read_line(left);
            if (!line) {
                return false;
            }
            if (line->compare(0, want.size(), want) == 0) {
                if (got) {
                    *got = *line;
                }
                return true;
            }
        }
    }

    void signal(int sig) const
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, sig);
        }
    }

    // The exit status (as waitpid gives it) once the child ended, or empty after timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0 && !m_reaped) {
            int st = 0;
            if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_reaped = true;
                return st;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return std::nullopt;
            }
            ::usleep(5000);
        }
        return std::nullopt;
    }

  private:
    pid_t m_pid{-1};
    int m_in{-1};
    int m_out{-1};
    bool m_reaped{false};
    std::string m_buf;
};

// A bridge in the caller's (private) namespace with one child process per host, each in
// a network namespace of its own whose eth0 (10.77.<n / 250>.<n % 250 + 1>/16, MAC
// 02:77:00:00:<n / 256>:<n % 256>) is a veth pair end on the bridge. Everything disappears
// with the processes; the bridge is removed explicitly.
class Bridge {
  public:
    // veth ends on the bridge are named <veth_prefix><n>; names must be unused.
    explicit Bridge(std::string name = "qelbr0", std::string veth_prefix = "qv")
        : m_name(std::move(name)), m_prefix(std::move(veth_prefix))
    {
        m_ok = sh("ip link add " + m_name + " type bridge") &&
               sh("ip link set " + m_name + " up");
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge()
    {
        sh("ip link del " + m_name);
        if (!m_neigh_file.empty()) {
            ::unlink(m_neigh_file.c_str());
        }
    }

    bool ok() const { return m_ok; }

    static std::string address(int n)
    {
        return "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    }
    static std::string mac(int n)
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "02:77:00:00:%02x:%02x", (n >> 8) & 0xFF, n & 0xFF);
        return buf;
    }

    // Hosts made after this call start with a permanent neighbour entry for each of hosts
    // 1..count, so they never ARP for one another: a simulation of hundreds of hosts on one
    // bridge otherwise floods every ARP request to every namespace on one machine, which
    // a real segment spreads over its hosts.
    bool prefill_neighbours(int count)
    {
        char path[] = "/tmp/qel-neigh-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) {
            return false;
        }
        std::string batch;
        for (int n = 1; n <= count; ++n) {
            batch += "neigh replace " + address(n) + " lladdr " + mac(n) +
                     " dev eth0 nud permanent\n";
        }
        const bool written = ::write(fd, batch.data(), batch.size()) ==
                             static_cast<ssize_t>(batch.size());
        ::close(fd);
        m_neigh_file = path;
        return written;
    }

    // Starts `cmd` (an argv) in a new namespace attached to the bridge as host n (1-based).
    // With `release`, cmd runs at once; otherwise it waits for go(). Check pid() > 0 and
    // ok().
    std::unique_ptr<Child> host(int n, const std::vector<std::string>& cmd, bool release = true)
    {
        std::string script = "echo NS; read wired; ip link set lo up && ip link set eth0 address " +
                             mac(n) + " && ip link set eth0 up && ip addr add " + address(n) +
                             "/16 dev eth0 && ";
        if (!m_neigh_file.empty()) {
            script += "ip -batch " + m_neigh_file + " && ";
        }
        script += "echo READY && read go && exec";
        for (const auto& a : cmd) {
            script += " '" + a + "'";
        }
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c", script});
        if (!child->wait_line("NS", std::chrono::seconds(10))) {
            m_ok = false;
            return child;
        }
        const std::string veth = m_prefix + std::to_string(n);
        m_ok = m_ok &&
               sh("ip link add " + veth + " type veth peer name eth0 netns " +
                  std::to_string(child->pid())) &&
               sh("ip link set " + veth + " master " + m_name) && sh("ip link set " + veth + " up");
        child->write_line("wired");
        m_ok = m_ok && child->wait_line("READY", std::chrono::seconds(10));
        if (release) {
            go(*child);
        }
        return child;
    }

    static void go(Child& child) { child.write_line("go"); }

  private:
    std::string m_name;
    std::string m_prefix;
    std::string m_neigh_file;
    bool m_ok{false};
};

// True once PrivateNetnsAtStart moved the program into a namespace that holds nothing but
// loopback; false in a program that never asked.
inline bool& netns_ready()
{
    static bool ready = false;
    return ready;
}

// A program that runs discovery defines one of these at namespace scope, right after its
// includes, so that it moves into its own namespace during static initialisation, before
// any thread exists (a namespace switch moves only the calling thread):
//     const qel_test::PrivateNetnsAtStart private_netns;
struct PrivateNetnsAtStart {
    PrivateNetnsAtStart() { netns_ready() = enter_private_netns(); }
};

}  // namespace qel_test

#define REQUIRE_PRIVATE_NETNS()                                                             \
    do {                                                                                    \
        if (!qel_test::netns_ready()) {                                                     \
            GTEST_SKIP() << "no private network namespace: discovery would reach a real network"; \
        }                                                                                   \
    } while (0)
