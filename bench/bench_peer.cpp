// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Discovery figures: start to first ENTER, clean stop to EXIT, idle CPU of 19 peers, the
// time until N peers, each in its own network namespace on one bridge, all know each
// other, and for 100 and 250 such hosts also idle CPU per peer, SIGKILL to EXIT and polite
// stop to EXIT. Baselines measured side by side: a fresh TCP connection carrying one ZeroMQ
// message (the least a HELLO costs) and one UDP datagram over loopback (the least a
// leave beacon costs). The host figures come twice: as the hosts start (cold), and with
// every host's neighbour table filled beforehand, which takes away the ARP flood that one
// bridge on one machine makes of a start (labelled "neighbours pre-filled"; never a
// replacement for the cold figures). Each host run also counts the ARP requests that cross
// the bridge until all saw all (arp_requests, arp_per_pair; none when pre-filled). With
// TRACE_LINES set, each host's lines go to stderr with their times; with TRACE_ZRE set,
// qel's hosts of the cold mesh also trace their discovery steps, each written to stderr
// when the host ends.
//
// The program moves into a private network namespace of its own at start-up (it must run
// as root) and refuses to discover anywhere else.
#include "qel/security.hpp"
#include "qel/zre.hpp"

#include "qel_test/netns.hpp"
#include "qel_test/segments.hpp"
#include "qel_test/subnets.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <libgen.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

// Moves into a network namespace of its own before any thread exists.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel::zre::Agent;
using qel::zre::event_e;
using clk = std::chrono::steady_clock;

namespace {

// Samples per benchmark in milliseconds, for the summary after the run.
std::map<std::string, std::vector<double>>& samples()
{
    static std::map<std::string, std::vector<double>> s;
    return s;
}

double ms_since(clk::time_point t0, clk::time_point t1 = clk::now())
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

double minimum(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

bool guard(benchmark::State& state)
{
    if (!qel_test::netns_ready() || !qel_test::netns_created()) {
        state.SkipWithError("could not create a private network namespace (run as root): "
                            "discovery refused");
        return false;
    }
    return true;
}

// Waits for an event of this type on the node; the arrival time, or empty on time-out.
std::optional<clk::time_point> wait_event(Agent& n, qel::zre::event_e type,
                                          std::chrono::milliseconds timeout)
{
    const auto end = clk::now() + timeout;
    while (clk::now() < end) {
        zmq_pollitem_t item = {n.socket()->handle(), 0, ZMQ_POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now());
        if (zmq_poll(&item, 1, std::max<long>(left.count(), 1)) > 0) {
            const auto ev = n.recv_event();
            if (ev && ev->type == type) {
                return clk::now();
            }
        }
    }
    return std::nullopt;
}

void finish(benchmark::State& state, const std::string& name, const std::vector<double>& v)
{
    samples()[name] = v;
    state.counters["median_ms"] = median(v);
    state.counters["max_ms"] = maximum(v);
}

// Two peers start together; the time until each has its first ENTER.
void BM_FirstEnter(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    std::vector<double> both;
    std::vector<double> each;
    int late = 0;
    for (auto _ : state) {
        const auto t0 = clk::now();
        Agent a("a");
        Agent b("b");
        if (a.start() != 0 || b.start() != 0) {
            state.SkipWithError("start failed");
            return;
        }
        const auto ta = wait_event(a, event_e::enter, 5000ms);
        const auto tb = wait_event(b, event_e::enter, 5000ms);
        if (!ta || !tb) {
            state.SkipWithError("no ENTER");
            return;
        }
        each.push_back(ms_since(t0, *ta));
        each.push_back(ms_since(t0, *tb));
        const double t = ms_since(t0, std::max(*ta, *tb));
        both.push_back(t);
        late += t > 500.0 ? 1 : 0;  // met only at a later beacon
        state.SetIterationTime(t / 1000.0);
    }
    finish(state, "first ENTER (each peer)", each);
    state.counters["late_meetings"] = late;
}

// The least a HELLO costs: a new DEALER connects and one message arrives.
void BM_Baseline_TcpConnectOneMessage(benchmark::State& state)
{
    zmq::context_t ctx(1);
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind("tcp://127.0.0.1:*");
    const std::string ep = router.get(zmq::sockopt::last_endpoint);
    std::vector<double> v;
    for (auto _ : state) {
        const auto t0 = clk::now();
        zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect(ep);
        dealer.send(zmq::str_buffer("hello"), zmq::send_flags::none);
        zmq::multipart_t got(router);
        const double t = ms_since(t0);
        v.push_back(t);
        state.SetIterationTime(t / 1000.0);
    }
    finish(state, "baseline: TCP connect + one message", v);
}

// A clean stop: the time until the other peer's EXIT.
void BM_StopToExit(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    std::vector<double> v;
    for (auto _ : state) {
        Agent a("a");
        Agent b("b");
        if (a.start() != 0 || b.start() != 0 || !wait_event(a, event_e::enter, 5000ms) ||
            !wait_event(b, event_e::enter, 5000ms)) {
            state.SkipWithError("peers did not meet");
            return;
        }
        std::optional<clk::time_point> exit_at;
        std::thread waiter([&] { exit_at = wait_event(b, event_e::exit, 5000ms); });
        std::this_thread::sleep_for(20ms);  // the waiter is in its poll
        const auto t0 = clk::now();
        a.stop();
        waiter.join();
        if (!exit_at) {
            state.SkipWithError("no EXIT");
            return;
        }
        const double t = ms_since(t0, *exit_at);
        v.push_back(t);
        state.SetIterationTime(t / 1000.0);
    }
    finish(state, "clean stop to EXIT", v);
}

// The least a leave beacon costs: one datagram over loopback.
void BM_Baseline_UdpDatagram(benchmark::State& state)
{
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = lo;
    ::bind(rx, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&sin), &len);
    std::vector<double> v;
    char buf[64];
    for (auto _ : state) {
        const auto t0 = clk::now();
        ::sendto(tx, "ZRE", 3, 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::recv(rx, buf, sizeof buf, 0);
        const double t = ms_since(t0);
        v.push_back(t);
        state.SetIterationTime(t / 1000.0);
    }
    ::close(rx);
    ::close(tx);
    finish(state, "baseline: UDP datagram", v);
}

double process_cpu_s()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 19 peers that know each other, idle for one PING cycle: CPU per peer.
void BM_IdleCpu19(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    constexpr int N = 19;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Agent>> nodes;
        for (int i = 0; i < N; ++i) {
            nodes.push_back(std::make_unique<Agent>("n" + std::to_string(i)));
            if (nodes.back()->start() != 0) {
                state.SkipWithError("start failed");
                return;
            }
        }
        for (auto& n : nodes) {
            for (int k = 0; k < N - 1; ++k) {
                if (!wait_event(*n, event_e::enter, 5000ms)) {
                    state.SkipWithError("peers did not meet");
                    return;
                }
            }
        }
        const double cpu0 = process_cpu_s();
        const auto t0 = clk::now();
        std::this_thread::sleep_for(26s);  // one PING cycle, as in BM_Hosts
        const double cpu = process_cpu_s() - cpu0;
        const double wall = ms_since(t0) / 1000.0;
        state.SetIterationTime(wall);
        state.counters["cpu_pct_per_peer"] = 100.0 * cpu / wall / N;
        state.counters["cpu_pct_all_19"] = 100.0 * cpu / wall;
        samples()["idle CPU per peer, % of a core (19 peers)"] = {100.0 * cpu / wall / N};
    }
}

std::string tool_path()
{
    char buf[4096] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "tool_zre_peer";
    }
    return std::string(::dirname(buf)) + "/../tests/tool_zre_peer";
}

// With TRACE_LINES set, every line a host prints goes to stderr as "TL <host> <ms> <line>",
// the ms counted from the hosts' release: for a look at how a mesh grows.
bool trace_lines()
{
    static const bool on = std::getenv("TRACE_LINES") != nullptr;
    return on;
}

clk::time_point& trace_t0()
{
    static clk::time_point t;
    return t;
}

// When the last host said "STARTED" (tool_zre_peer does once its peer is bound and
// beaconing) since the hosts' release, as await_all read it; time_mesh clears it.
std::optional<clk::time_point>& last_started()
{
    static std::optional<clk::time_point> t;
    return t;
}

// Reads every host's output until each host in `which` printed `want` (a whole line, or
// the start of one followed by a space); the time the last of them did, or empty after the
// time-out (with a line on stderr for each kind of host still waiting). `each`, when
// given, gets the time of each host in the order they got there.
std::optional<clk::time_point> await_all(std::vector<std::unique_ptr<qel_test::Child>>& hosts,
                                         const std::vector<bool>& which, const std::string& want,
                                         clk::duration timeout,
                                         std::vector<clk::time_point>* each = nullptr)
{
    const auto end = clk::now() + timeout;
    std::vector<bool> done(hosts.size(), false);
    std::size_t left = static_cast<std::size_t>(std::count(which.begin(), which.end(), true));
    std::optional<clk::time_point> last;
    std::vector<std::string> seen(hosts.size());
    while (left > 0 && clk::now() < end) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (which[i] && !done[i]) {
                fds.push_back({hosts[i]->stdout_fd(), POLLIN, 0});
                index.push_back(i);
            }
        }
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP))) {
                continue;
            }
            const std::size_t i = index[k];
            while (auto line = hosts[i]->read_line(0ms)) {
                if (trace_lines()) {
                    std::fprintf(stderr, "TL %zu %.1f %s\n", i, ms_since(trace_t0()),
                                 line->c_str());
                }
                seen[i] = *line;
                if (*line == "STARTED") {
                    last_started() = clk::now();
                }
                // "PEERS 9" alone (tool_zre_peer -c) or followed by the table.
                if (line->compare(0, want.size(), want) == 0 &&
                    (line->size() == want.size() || (*line)[want.size()] == ' ')) {
                    done[i] = true;
                    last = clk::now();
                    if (each) {
                        each->push_back(*last);
                    }
                    --left;
                    break;
                }
            }
        }
    }
    if (left > 0) {
        std::map<std::string, int> stuck;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (which[i] && !done[i]) {
                ++stuck[seen[i].empty() ? "(nothing)" : seen[i]];
            }
        }
        for (const auto& [line, count] : stuck) {
            std::fprintf(stderr, "waiting for \"%s\": %d hosts last said \"%s\"\n",
                         want.c_str(), count, line.c_str());
        }
        return std::nullopt;
    }
    return last;
}


// The one way the mesh benchmarks time a start: hosts set up by the caller on whatever
// network it built, each held before its peer runs, are released by `go` at once; the
// time from the release until every host has seen all the others, or empty after the
// time-out. `each` as for await_all.
std::optional<double> time_mesh(std::vector<std::unique_ptr<qel_test::Child>>& hosts,
                                void (*go)(qel_test::Child&), clk::duration timeout,
                                std::vector<clk::time_point>* each = nullptr)
{
    last_started().reset();
    for (auto& h : hosts) {
        go(*h);
    }
    const auto released = clk::now();
    trace_t0() = released;
    if (trace_lines()) {
        std::fprintf(stderr, "TL-T0 %.6f wall %.6f\n",
                     std::chrono::duration<double>(released.time_since_epoch()).count(),
                     std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
    }
    const std::vector<bool> all(hosts.size(), true);
    const auto meshed =
        await_all(hosts, all, "PEERS " + std::to_string(hosts.size() - 1), timeout, each);
    if (!meshed) {
        return std::nullopt;
    }
    return ms_since(released, *meshed);
}

// Ends the hosts politely, and waits for them.
void stop_all(std::vector<std::unique_ptr<qel_test::Child>>& hosts, std::chrono::milliseconds wait)
{
    for (auto& h : hosts) {
        h->close_stdin();
    }
    for (auto& h : hosts) {
        h->wait_exit(wait);
    }
}

// N processes, each in its own namespace on one bridge, start at once: the time until
// every one of them has seen all the others.
void BM_AllSeen(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    const int n = static_cast<int>(state.range(0));
    static int run = 0;
    std::vector<double> v;
    const std::string tool = tool_path();
    for (auto _ : state) {
        ++run;
        qel_test::Bridge bridge("qbb" + std::to_string(run), "q" + std::to_string(run) + "h");
        std::vector<std::unique_ptr<qel_test::Child>> hosts;
        for (int i = 1; i <= n && bridge.ok(); ++i) {
            hosts.push_back(bridge.host(i, {tool, "p" + std::to_string(i), "i=" + std::to_string(i)},
                                        false));
        }
        if (!bridge.ok()) {
            state.SkipWithError("bridge set-up failed");
            return;
        }
        const auto t = time_mesh(hosts, qel_test::Bridge::go, 30s);
        if (!t) {
            state.SkipWithError("not all peers met within 30 s");
            return;
        }
        v.push_back(*t);
        state.SetIterationTime(*t / 1000.0);
        stop_all(hosts, 3000ms);
    }
    finish(state, "all of " + std::to_string(n) + " peers seen (own namespaces, one bridge)", v);
}

// CPU seconds a process has used (user + system), from /proc.
double pid_cpu_s(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string qel_app_path()
{
    char buf[4096] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n <= 0 ? "qel" : std::string(::dirname(buf)) + "/../apps/qel";
}

// 50 processes on 5 routed subnets (broadcasts stay on their own), each in its own
// namespace, all with QEL_GOSSIP_CONNECT naming one `qel gossip` hub on the first
// subnet: the time from their start until every one has seen all the others; then the
// hub's CPU while the 50 stay idle (their pings keep coming).
void BM_GossipAllSeen(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    constexpr int NETS = 5;
    const int n = static_cast<int>(state.range(0));
    static int run = 0;
    std::vector<double> v, cpu;
    const std::string tool = tool_path();
    for (auto _ : state) {
        ++run;
        qel_test::Subnets nets(NETS, "g" + std::to_string(run) + "x");
        const std::string hub_ep = "tcp://" + qel_test::Subnets::address(1, 2) + ":5670";
        auto hub = nets.host(1, 2, {qel_app_path(), "gossip", hub_ep});
        if (!nets.ok() || !hub->wait_line("hub ", 10s)) {
            state.SkipWithError("hub set-up failed");
            return;
        }
        std::vector<std::unique_ptr<qel_test::Child>> hosts;
        for (int i = 0; i < n && nets.ok(); ++i) {
            hosts.push_back(nets.host(1 + i % NETS, 3 + i / NETS,
                                      {tool, "p" + std::to_string(i)},
                                      {"QEL_GOSSIP_CONNECT=" + hub_ep}, false));
        }
        if (!nets.ok()) {
            state.SkipWithError("subnet set-up failed");
            return;
        }
        const auto t = time_mesh(hosts, qel_test::Subnets::go, 30s);
        if (!t) {
            state.SkipWithError("not all peers met within 30 s");
            return;
        }
        v.push_back(*t);
        state.SetIterationTime(*t / 1000.0);
        // Idle: drain what the peers print so they never block, and watch the hub.
        const double c0 = pid_cpu_s(hub->pid());
        const auto i0 = clk::now();
        while (clk::now() - i0 < 5s) {
            for (auto& h : hosts) {
                while (h->read_line(0ms)) {
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        cpu.push_back(100.0 * (pid_cpu_s(hub->pid()) - c0) / (ms_since(i0) / 1000.0));
        stop_all(hosts, 3000ms);
    }
    finish(state, "all of " + std::to_string(n) + " peers seen (5 subnets, one gossip hub)", v);
    samples()["gossip hub idle CPU, % of a core (" + std::to_string(n) + " peers)"] = cpu;
    state.counters["hub_idle_cpu_pct"] = median(cpu);
}

// CPU time of a process, all its threads, in seconds.
double cpu_of(pid_t pid)
{
    double total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    while (d) {
        const dirent* e = ::readdir(d);
        if (!e) {
            break;
        }
        if (e->d_name[0] == '.') {
            continue;
        }
        std::FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (f && std::fscanf(f, "%llu", &ns) == 1) {
            total += static_cast<double>(ns) / 1e9;
        }
        if (f) {
            std::fclose(f);
        }
    }
    if (d) {
        ::closedir(d);
    }
    return total;
}


// Counters of the TCP stack in a process's network namespace (TcpExt of
// /proc/PID/net/netstat, Tcp of /proc/PID/net/snmp), by name; missing names are 0.
std::map<std::string, double> tcp_counters(pid_t pid)
{
    std::map<std::string, double> out;
    for (const char* file : {"netstat", "snmp"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            std::istringstream n(names), v(values);
            std::string prefix, vprefix, name, value;
            n >> prefix;
            v >> vprefix;
            while (n >> name && v >> value) {
                try {
                    out[prefix + name] = std::stod(value);
                } catch (...) {
                }
            }
        }
    }
    return out;
}

// CPU seconds and voluntary switches (sleeps) of a process's threads, summed by thread
// name: the library names its own (qel-zre, qel-zap, ...), libzmq its (ZMQbg/IO/0, ...).
struct ThreadUse {
    double cpu_s = 0;
    double sleeps = 0;
};
std::map<std::string, ThreadUse> threads_of(pid_t pid)
{
    std::map<std::string, ThreadUse> out;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ThreadUse& use = out[name];
        std::ifstream sched(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (sched >> ns) use.cpu_s += static_cast<double>(ns) / 1e9;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::stod(line.substr(24));
        }
    }
    return out;
}

// What the hosts used until all saw all, added to net (their network counters, as count_tcp
// reads them, and "cpu_s": all their threads' CPU, which on a busy machine is what the mesh
// waits for) and, when given, to threads (by thread name).
void tally_hosts(const std::vector<std::unique_ptr<qel_test::Child>>& hosts, std::map<std::string, double>& net,
                 std::map<std::string, ThreadUse>* threads)
{
    for (const auto& h : hosts) {
        for (const auto& [k, v] : tcp_counters(h->pid())) {
            net[k] += v;
        }
        net["cpu_s"] += cpu_of(h->pid());
        if (!threads) continue;
        for (const auto& [name, use] : threads_of(h->pid())) {
            (*threads)[name].cpu_s += use.cpu_s;
            (*threads)[name].sleeps += use.sleeps;
        }
    }
}

// Summed over the hosts: what the network did to the connections (retransmitted SYNs
// mean lost SYNs or ARP answers that came late).
void count_tcp(benchmark::State& state, std::vector<std::unique_ptr<qel_test::Child>>& hosts)
{
    std::map<std::string, double> sum;
    for (auto& h : hosts) {
        for (const auto& [k, v] : tcp_counters(h->pid())) {
            sum[k] += v;
        }
    }
    for (const char* k : {"TcpExt:TCPSynRetrans", "TcpExt:ListenOverflows", "TcpExt:ListenDrops",
                          "Tcp:RetransSegs", "TcpExt:TCPTimeouts", "TcpExt:SyncookiesSent",
                          "Udp:RcvbufErrors", "Udp:InDatagrams", "TcpExt:TCPLossProbes",
                          "TcpExt:TCPBacklogDrop", "Tcp:ActiveOpens", "Tcp:PassiveOpens"}) {
        state.counters[std::string(k).substr(std::string(k).find(':') + 1)] = sum[k];
    }
}

// ARP requests crossing a bridge while it lives, counted where the bridge hands its
// broadcasts up to itself, so each request counts once however many ports it is flooded
// to. A thread of its own: a cold start of hundreds of hosts makes tens of thousands,
// more than a socket buffer holds. Drops (the reader fell behind) are counted too, so a
// low figure cannot hide lost frames.
class ArpCounter {
  public:
    explicit ArpCounter(const std::string& bridge)
    {
        const unsigned index = ::if_nametoindex(bridge.c_str());
        m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
        if (index == 0 || m_fd < 0) {
            return;
        }
        const int rcvbuf = 32 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ARP);
        at.sll_ifindex = static_cast<int>(index);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            return;
        }
        m_ok = true;
        m_reader = std::thread([this] { read(); });
    }
    ArpCounter(const ArpCounter&) = delete;
    ArpCounter& operator=(const ArpCounter&) = delete;
    ~ArpCounter()
    {
        m_stop = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool ok() const { return m_ok; }
    // Requests and drops so far; from now on the count starts again.
    std::pair<double, double> take()
    {
        tpacket_stats st{};
        socklen_t len = sizeof st;
        double drops = 0;
        if (::getsockopt(m_fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
            drops = st.tp_drops;  // reading resets the kernel's counts
        }
        return {static_cast<double>(m_requests.exchange(0)), drops};
    }

  private:
    void read()
    {
        char buf[256];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            while (true) {
                const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < static_cast<ssize_t>(sizeof(arphdr))) {
                    break;
                }
                arphdr h{};
                std::memcpy(&h, buf, sizeof h);
                if (ntohs(h.ar_op) == ARPOP_REQUEST) {
                    ++m_requests;
                }
            }
        }
    }

    int m_fd{-1};
    bool m_ok{false};
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_requests{0};
    std::thread m_reader;
};

// N hosts, each one Peer in a namespace of its own on one bridge, the four figures of a
// deployment: all see all (from the last start), idle CPU per peer with N-1 others, a
// peer killed with SIGKILL until every other has dropped it, and a polite stop likewise
// (from the moment the stopping peer says it stops).
void hosts_figures(benchmark::State& state, bool prefill)
{
    if (!guard(state)) {
        return;
    }
    const int n = static_cast<int>(state.range(0));
    static int run = 0;
    const std::string tool = tool_path();
    const std::string label =
        std::to_string(n) + (prefill ? " hosts, neighbours pre-filled: " : " hosts: ");
    for (auto _ : state) {
        ++run;
        qel_test::Bridge bridge("qhb" + std::to_string(run), "h" + std::to_string(run) + "v");
        if (prefill && !bridge.prefill_neighbours(n)) {
            state.SkipWithError("cannot write the neighbour entries");
            return;
        }
        std::vector<std::unique_ptr<qel_test::Child>> hosts;
        for (int i = 1; i <= n && bridge.ok(); ++i) {
            hosts.push_back(bridge.host(i, {tool, "-c", "p" + std::to_string(i),
                                            "qel.port.out.address=tcp://10.77.0." +
                                                std::to_string(i) + ":50000"},
                                        false));
        }
        if (!bridge.ok()) {
            state.SkipWithError("bridge set-up failed");
            return;
        }
        ArpCounter arp("qhb" + std::to_string(run));
        if (!arp.ok()) {
            state.SkipWithError("cannot count ARP requests on the bridge");
            return;
        }
        arp.take();  // what setting the hosts up cost is not the start's
        std::vector<clk::time_point> each;
        const auto meshed = time_mesh(hosts, qel_test::Bridge::go, 60s, &each);
        if (!meshed) {
            state.SkipWithError("not all peers met within 60 s");
            return;
        }
        // From the release until all saw all. One per pair is the least: the side that is
        // asked learns the asker's address from the request itself.
        const auto [requests, drops] = arp.take();
        state.counters["arp_requests"] = requests;
        state.counters["arp_per_pair"] = requests / (n * (n - 1) / 2.0);
        state.counters["arp_drops"] = drops;
        samples()[label + "all see all, from the last start (ms)"].push_back(*meshed);
        count_tcp(state, hosts);
        // How the hosts got there: the first, the median and the 90th percentile.
        state.counters["first_host_ms"] = ms_since(trace_t0(), each.front());
        state.counters["median_host_ms"] = ms_since(trace_t0(), each[each.size() / 2]);
        state.counters["p90_host_ms"] = ms_since(trace_t0(), each[each.size() * 9 / 10]);

        std::this_thread::sleep_for(2s);  // start-up traffic settles
        double cpu0 = 0;
        for (auto& h : hosts) {
            cpu0 += cpu_of(h->pid());
        }
        const auto t_idle = clk::now();
        // One whole PING cycle between our peers: a beacon keeps a peer from being evasive,
        // so each pair exchanges PING and PING-OK once its TCP silence reaches the expiry
        // less the evasive time (25 s, checked each 1 s tick). A shorter window could miss
        // the exchanges of peers that all met at the same moment.
        std::this_thread::sleep_for(26s);
        double cpu1 = 0;
        for (auto& h : hosts) {
            cpu1 += cpu_of(h->pid());
        }
        const double wall = ms_since(t_idle) / 1000.0;
        samples()[label + "idle CPU per peer (% of a core)"].push_back(100.0 * (cpu1 - cpu0) /
                                                                        wall / n);

        // SIGKILL of host 1: every other host drops it.
        std::vector<bool> others(hosts.size(), true);
        others[0] = false;
        const auto t_kill = clk::now();
        hosts[0]->signal(SIGKILL);
        const auto killed = await_all(hosts, others, "PEERS " + std::to_string(n - 2), 60s);
        if (!killed) {
            state.SkipWithError("the killed peer was not dropped everywhere within 60 s");
            return;
        }
        samples()[label + "SIGKILL to EXIT everywhere (ms)"].push_back(ms_since(t_kill, *killed));

        // Polite stop of host 2.
        others[1] = false;
        hosts[1]->close_stdin();
        if (!hosts[1]->wait_line("STOPPING", 5000ms)) {
            state.SkipWithError("the stopping peer did not stop");
            return;
        }
        const auto t_stop = clk::now();
        const auto stopped = await_all(hosts, others, "PEERS " + std::to_string(n - 3), 60s);
        if (!stopped) {
            state.SkipWithError("the stopped peer was not dropped everywhere within 60 s");
            return;
        }
        samples()[label + "polite stop to EXIT everywhere (ms)"].push_back(
            ms_since(t_stop, *stopped));
        state.SetIterationTime(*meshed / 1000.0);
        stop_all(hosts, 5000ms);
    }
}

std::string reference_path()
{
    char buf[4096] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "tool_mesh_reference";
    }
    return std::string(::dirname(buf)) + "/tool_mesh_reference";
}

// One cold start of n hosts on a bridge of their own, until all saw all: qel's peers from
// their release, or the reference's links from their connects (tool_mesh_reference: the
// same connections and about a HELLO's bytes, every address known, every host bound
// first, no discovery). Empty when they did not get there.
// With TRACE_ZRE set, qel's hosts trace their discovery steps on stderr (tool_zre_peer
// -v), for a look at what the pair that met last waited for. `net`, when given, gets the
// hosts' network counters summed (as count_tcp reads them).
// For qel's hosts, `started` gets the time from the release until the last of them said
// "STARTED": the processes' own start, which the reference's figure leaves out.
// With curve, the reference's links are CURVE (its own keys, no ZAP handler).
std::optional<double> cold_mesh(int n, bool reference, std::map<std::string, double>* net = nullptr,
                                double* started = nullptr, bool curve = false,
                                std::map<std::string, ThreadUse>* threads = nullptr)
{
    static const bool trace_zre = std::getenv("TRACE_ZRE") != nullptr;
    static int run = 0;
    ++run;
    qel_test::Bridge bridge("qmb" + std::to_string(run), "m" + std::to_string(run) + "v");
    std::vector<std::unique_ptr<qel_test::Child>> hosts;
    for (int i = 1; i <= n && bridge.ok(); ++i) {
        if (reference) {
            std::vector<std::string> cmd{reference_path(), std::to_string(i), std::to_string(n), "49152"};
            if (curve) cmd.push_back("curve");
            hosts.push_back(bridge.host(i, cmd, false));
        } else {
            std::vector<std::string> cmd{tool_path(), "-c"};
            if (trace_zre) {
                cmd.push_back("-v");
            }
            cmd.push_back("p" + std::to_string(i));
            cmd.push_back("qel.port.out.address=tcp://" + qel_test::Bridge::address(i) + ":50000");
            hosts.push_back(bridge.host(i, cmd, false));
        }
    }
    if (!bridge.ok()) {
        return std::nullopt;
    }
    std::optional<double> t;
    if (reference) {
        // Timed from the connects, once every host is bound.
        for (auto& h : hosts) {
            qel_test::Bridge::go(*h);
        }
        const std::vector<bool> all(hosts.size(), true);
        if (await_all(hosts, all, "BOUND", 30s)) {
            t = time_mesh(hosts, [](qel_test::Child& h) { h.write_line("connect"); }, 60s);
        }
    } else {
        t = time_mesh(hosts, qel_test::Bridge::go, 60s);
        if (started && last_started()) {
            *started = ms_since(trace_t0(), *last_started());
        }
    }
    if (net) {
        tally_hosts(hosts, *net, threads);
    }
    stop_all(hosts, 5000ms);
    return t;
}

// qel's cold mesh read against what the kernel allows: each iteration starts qel's hosts,
// then the reference's, so both see the same state of the machine; min, median and max
// of each in the summary. Beside qel's time from the release, the same run from its last
// host's start (the reference is timed from its connects, its processes long running),
// and, as counters, the CPU both sets of hosts used and the lost SYNs and beacons.
void BM_MeshAgainstReference(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const std::string label = std::to_string(n) + " hosts, cold mesh: ";
    std::map<std::string, double> qnet, rnet;
    for (auto _ : state) {
        double started = 0;
        const auto q = cold_mesh(n, false, &qnet, &started);
        const auto r = cold_mesh(n, true, &rnet);
        if (!q || !r) {
            state.SkipWithError(q ? "the reference hosts did not all meet within 60 s"
                                  : "qel's hosts did not all meet within 60 s");
            return;
        }
        samples()[label + "qel (ms)"].push_back(*q);
        // Beside it, not instead: the same run from its last host's start, as the
        // reference is timed once its processes run.
        samples()[label + "qel from its last host's start (ms)"].push_back(*q - started);
        samples()[label + "qel, its last host's start (ms)"].push_back(started);
        samples()[label + "reference links (ms)"].push_back(*r);
        state.counters["qel_ms"] = *q;
        state.counters["reference_ms"] = *r;
        state.SetIterationTime(*q / 1000.0);
    }
    // Summed over the runs: lost SYNs cost a second each, dropped beacons an interval, and
    // the CPU the hosts used (cpu_s) is what a busy machine makes the mesh wait for.
    for (const char* k : {"TcpExt:TCPSynRetrans", "TcpExt:ListenOverflows", "Udp:RcvbufErrors",
                          "TcpExt:TCPTimeouts", "cpu_s"}) {
        const std::string key = k;
        const std::string name = key.substr(key.find(':') + 1);
        state.counters["qel_" + name] = qnet[key];
        state.counters["ref_" + name] = rnet[key];
    }
}

// n hosts start at once, each one Peer in a namespace of its own, until all see all: on
// one segment (eth0 only), then with every host on two segments (eth0 and eth1 on two
// bridges that do not route to each other: 2 x n interfaces, every peer heard on both),
// side by side in each iteration. Then, on the two segments, a host killed (SIGKILL)
// until every other has dropped it.
void BM_MeshTwoSegments(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    const int n = static_cast<int>(state.range(0));
    static int run = 0;
    const std::string tool = tool_path();
    const auto addr = [](int net, int i) {
        return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." +
               std::to_string(i % 250 + 1) + "/16";
    };
    const std::string label = std::to_string(n) + " hosts, ";
    for (auto _ : state) {
        std::optional<double> times[2];
        for (int segments = 1; segments <= 2; ++segments) {
            ++run;
            qel_test::Segments net(segments, "qt" + std::to_string(run));
            std::vector<std::unique_ptr<qel_test::Child>> hosts;
            for (int i = 1; i <= n && net.ok(); ++i) {
                std::vector<qel_test::Segments::Link> links{{1, addr(81, i)}};
                if (segments == 2) links.push_back({2, addr(82, i)});
                hosts.push_back(net.host(links, {tool, "-c", "p" + std::to_string(i)}, {}, false));
            }
            if (!net.ok()) {
                state.SkipWithError("segment set-up failed");
                return;
            }
            times[segments - 1] = time_mesh(hosts, qel_test::Segments::go, 60s);
            if (!times[segments - 1]) {
                state.SkipWithError("not all peers met within 60 s");
                return;
            }
            samples()[label + std::to_string(segments) + " segment(s): all see all (ms)"].push_back(
                *times[segments - 1]);
            if (segments == 2) {
                std::this_thread::sleep_for(2s);
                std::vector<bool> others(hosts.size(), true);
                others[0] = false;
                const auto t_kill = clk::now();
                hosts[0]->signal(SIGKILL);
                const auto killed = await_all(hosts, others, "PEERS " + std::to_string(n - 2), 60s);
                if (!killed) {
                    state.SkipWithError("the killed peer was not dropped everywhere within 60 s");
                    return;
                }
                samples()[label + "2 segments: SIGKILL to EXIT everywhere (ms)"].push_back(
                    ms_since(t_kill, *killed));
            }
            stop_all(hosts, 5000ms);
        }
        state.counters["two_over_one"] = *times[1] / *times[0];
        state.SetIterationTime(*times[1] / 1000.0);
    }
}

void BM_Hosts(benchmark::State& state)
{
    hosts_figures(state, false);
}

// The same with every host's neighbour table filled before it starts: no ARP. With all
// hosts on one machine, every ARP request is flooded to every namespace by the one
// bridge, work that a real segment spreads over its hosts. Not a replacement for the
// figures above.
void BM_HostsPrefilledNeighbours(benchmark::State& state)
{
    hosts_figures(state, true);
}

// Key pairs for n secure hosts (host i's secret cert "hI_secret") and an allow list holding
// every host's public cert, in a private directory that goes with the object.
struct MeshKeys {
    std::filesystem::path dir;
    std::filesystem::path allow;

    explicit MeshKeys(int n)
    {
        char tmpl[] = "/tmp/qel-bench-mesh-XXXXXX";
        dir = ::mkdtemp(tmpl);
        allow = dir / "allow";
        std::filesystem::create_directory(allow);
        for (int i = 1; i <= n; ++i) {
            const auto cert = dir / ("h" + std::to_string(i));
            qel::keygen(cert.string());
            std::filesystem::copy_file(cert, allow / cert.filename());
        }
    }
    ~MeshKeys() { std::filesystem::remove_all(dir); }
    MeshKeys(const MeshKeys&) = delete;
    MeshKeys& operator=(const MeshKeys&) = delete;
};

// One cold start of n qel hosts on a bridge of their own, from their release until all saw
// all; with keys, each in secure mode by the environment (QEL_CURVE_CERT, QEL_CURVE_ALLOW),
// as a deployment would set it. Empty when they did not get there. net and threads get what
// the hosts used from their start until then (tally_hosts); started, when given, the time
// from the release until the last of them said "STARTED".
std::optional<double> curve_mesh(int n, const MeshKeys* keys, std::map<std::string, double>& net,
                                 double* started = nullptr, std::map<std::string, ThreadUse>* threads = nullptr)
{
    static int run = 0;
    ++run;
    qel_test::Bridge bridge("qcb" + std::to_string(run), "c" + std::to_string(run) + "v");
    std::vector<std::unique_ptr<qel_test::Child>> hosts;
    for (int i = 1; i <= n && bridge.ok(); ++i) {
        std::vector<std::string> cmd;
        if (keys) {
            cmd = {"/usr/bin/env", "QEL_CURVE_CERT=" + (keys->dir / ("h" + std::to_string(i))).string(),
                   "QEL_CURVE_ALLOW=" + keys->allow.string()};
        }
        for (const auto& a : {tool_path(), std::string("-c"), "p" + std::to_string(i),
                              "qel.port.out.address=tcp://" + qel_test::Bridge::address(i) + ":50000"}) {
            cmd.push_back(a);
        }
        hosts.push_back(bridge.host(i, cmd, false));
    }
    if (!bridge.ok()) {
        return std::nullopt;
    }
    const auto t = time_mesh(hosts, qel_test::Bridge::go, 60s);
    if (started && last_started()) {
        *started = ms_since(trace_t0(), *last_started());
    }
    tally_hosts(hosts, net, threads);
    stop_all(hosts, 5000ms);
    return t;
}

// The cold mesh of n secure hosts (CURVE on every link, each admitting the others' keys by
// its allow list) against n plain ones, and against the reference making the same CURVE
// links with every address and key known (no discovery, no ZAP), in turn in each iteration
// so all see the same state of the machine; secure_over_plain and secure_over_reference
// are the ratios of the times, and the summary has the CPU all hosts spent in each.
void BM_SecureMesh(benchmark::State& state)
{
    if (!guard(state)) {
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const MeshKeys keys(n);
    const std::string label = std::to_string(n) + " hosts, cold mesh: ";
    for (auto _ : state) {
        std::map<std::string, double> pnet, snet, rnet;
        std::map<std::string, ThreadUse> pthreads, sthreads, rthreads;
        const auto plain = curve_mesh(n, nullptr, pnet, nullptr, &pthreads);
        double secure_started = 0;
        const auto secure = curve_mesh(n, &keys, snet, &secure_started, &sthreads);
        const auto reference = cold_mesh(n, true, &rnet, nullptr, true, &rthreads);
        if (!plain || !secure || !reference) {
            state.SkipWithError(!plain    ? "the plain hosts did not all meet within 60 s"
                                : !secure ? "the secure hosts did not all meet within 60 s"
                                          : "the CURVE reference hosts did not all meet within 60 s");
            return;
        }
        samples()[label + "CURVE reference links (ms)"].push_back(*reference);
        samples()[label + "CURVE reference, CPU of all hosts (s)"].push_back(rnet["cpu_s"]);
        state.counters["reference_ms"] = *reference;
        state.counters["secure_over_reference"] = *secure / *reference;
        samples()[label + "plain (ms)"].push_back(*plain);
        samples()[label + "secure (ms)"].push_back(*secure);
        // Beside it, as the plain mesh's figures have it: the reference is timed from its
        // connects, its processes long running.
        samples()[label + "secure from its last host's start (ms)"].push_back(*secure - secure_started);
        samples()[label + "secure, its last host's start (ms)"].push_back(secure_started);
        state.counters["plain_ms"] = *plain;
        state.counters["secure_ms"] = *secure;
        state.counters["secure_over_plain"] = *secure / *plain;
        samples()[label + "plain, CPU of all hosts (s)"].push_back(pnet["cpu_s"]);
        samples()[label + "secure, CPU of all hosts (s)"].push_back(snet["cpu_s"]);
        // Where it went, by thread: the trace of what the secure mesh adds.
        for (const auto& [what, threads] : {std::pair<const char*, std::map<std::string, ThreadUse>*>{"plain", &pthreads},
                                            {"secure", &sthreads}, {"CURVE reference", &rthreads}}) {
            for (const auto& [name, use] : *threads) {
                samples()[label + what + ", CPU of threads " + name + " (s)"].push_back(use.cpu_s);
                samples()[label + what + ", sleeps of threads " + name].push_back(use.sleeps);
            }
        }
        // Connections made (each a handshake when secure) and lost SYNs, so a figure that
        // moves can be told from a mesh that made more links than the reference's.
        for (const auto& [what, net] : {std::pair<const char*, std::map<std::string, double>*>{"plain", &pnet},
                                        {"secure", &snet}, {"CURVE reference", &rnet}}) {
            samples()[label + what + ", TCP connections made"].push_back((*net)["Tcp:ActiveOpens"]);
            samples()[label + what + ", SYNs sent again"].push_back((*net)["TcpExt:TCPSynRetrans"]);
        }
        state.SetIterationTime(*secure / 1000.0);
    }
}

}  // namespace

BENCHMARK(BM_Baseline_TcpConnectOneMessage)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstEnter)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_UdpDatagram)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToExit)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu19)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllSeen)->Arg(10)->Arg(50)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsPrefilledNeighbours)->Arg(100)->Arg(250)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshTwoSegments)->Arg(100)->Arg(250)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hosts)->Arg(100)->Arg(250)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshAgainstReference)->Arg(20)->Arg(100)->Arg(250)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GossipAllSeen)->Arg(50)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecureMesh)->Arg(100)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-62s %10s %10s %10s %6s\n", "figure", "min", "median", "max", "runs");
    for (const auto& [name, v] : samples()) {
        std::printf("%-62s %10.3f %10.3f %10.3f %6zu\n", name.c_str(), minimum(v), median(v),
                    maximum(v), v.size());
    }
    const auto ratio = [](const char* a, const char* b) {
        const auto& s = samples();
        if (s.count(a) && s.count(b) && median(s.at(b)) > 0) {
            std::printf("ratio %s / %s: %.1f\n", a, b, median(s.at(a)) / median(s.at(b)));
        }
    };
    ratio("first ENTER (each peer)", "baseline: TCP connect + one message");
    ratio("clean stop to EXIT", "baseline: UDP datagram");
    ratio("all of 50 peers seen (5 subnets, one gossip hub)",
          "all of 50 peers seen (own namespaces, one bridge)");
    // The aim: qel's median at most the reference's, its worst at most 1.25 times the
    // reference's worst.
    for (const char* n : {"100", "250"}) {
        const std::string q = std::string(n) + " hosts, cold mesh: qel (ms)";
        const std::string r = std::string(n) + " hosts, cold mesh: reference links (ms)";
        const auto& s = samples();
        if (s.count(q) && s.count(r) && median(s.at(r)) > 0) {
            std::printf("%s hosts, qel / reference links: median %.2f, worst %.2f\n", n,
                        median(s.at(q)) / median(s.at(r)), maximum(s.at(q)) / maximum(s.at(r)));
        }
        const std::string qs = std::string(n) + " hosts, cold mesh: qel from its last host's start (ms)";
        if (s.count(qs) && s.count(r) && median(s.at(r)) > 0) {
            std::printf("%s hosts, qel from its last host's start / reference links: median %.2f, "
                        "worst %.2f\n",
                        n, median(s.at(qs)) / median(s.at(r)), maximum(s.at(qs)) / maximum(s.at(r)));
        }
    }
    return 0;
}
