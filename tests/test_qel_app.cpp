// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The qel program end to end, each subcommand as a child process, inside this test
// program's own network namespace.
#include "qel_test/free_endpoint.hpp"
#include "qel_test/http_get.hpp"
#include "qel_test/memory.hpp"
#include "qel_test/netns.hpp"
#include "qel_test/signals.hpp"

#include "qel/node.hpp"
#include "qel/port.hpp"
#include "qel/security.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <zmq_addon.hpp>

// Moves into a network namespace of its own before any thread exists.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
using qel_test::Child;

namespace {

Child qel_cmd(std::vector<std::string> args)
{
    args.insert(args.begin(), QEL_APP);
    return Child(args);
}

// All the lines a child prints until it ends.
std::vector<std::string> all_lines(Child& c, std::chrono::milliseconds timeout = 20s)
{
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto line = c.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        if (!line) break;
        lines.push_back(*line);
    }
    return lines;
}

bool exited_cleanly(Child& c, std::chrono::milliseconds timeout = 10s)
{
    const auto st = c.wait_exit(timeout);
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

// Ended politely after SIGINT or SIGTERM: status 130, as a shell reports it.
bool exited_interrupted(Child& c, std::chrono::milliseconds timeout = 10s)
{
    const auto st = c.wait_exit(timeout);
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 130;
}

// What a short-lived run of the program left: its exit status, stdout and stderr.
struct Ended {
    int status = -1;  // -1: still running after the time-out (then killed), or not started
    std::string out;
    std::string err;
};

std::string read_all(int fd)
{
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Runs the program to its end with stdout and stderr in memory files, so neither can
// fill a pipe nobody reads; env ("NAME=VALUE") adds to the environment.
Ended run_to_end(std::vector<std::string> args, std::vector<std::string> env = {})
{
    args.insert(args.begin(), QEL_APP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    const int out = ::memfd_create("qel-out", MFD_CLOEXEC);
    const int err = ::memfd_create("qel-err", MFD_CLOEXEC);
    Ended ended;
    const pid_t pid = out < 0 || err < 0 ? -1 : ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    int st = 0;
    while (pid > 0) {
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            ended.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (out >= 0) ended.out = read_all(out);
    if (err >= 0) ended.err = read_all(err);
    return ended;
}

}  // namespace

// A usage error says what is wrong on stderr, prints nothing on stdout and exits 2,
// before the program starts anything.
TEST(QelApp, usage_errors_exit_2_with_the_reason_on_stderr)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;  // part of the message
    };
    const std::vector<Case> cases = {
        {{}, "subcommand is required"},
        {{"bogus"}, "bogus"},
        {{"--bogus"}, "--bogus"},
        {{"request"}, "ENDPOINT is missing"},
        {{"request", "tcp://127.0.0.1:1"}, "SERVICE is missing"},
        {{"mmi", "tcp://127.0.0.1:1", "echo", "--query", "service"}, "mmi."},
        {{"broker", "tcp://127.0.0.1:1", "--socket", "dealer"}, "--socket"},
        {{"broker", "tcp://127.0.0.1:1", "--max-queued-bytes", "0"}, "--max-queued-bytes"},
        {{"broker", "tcp://127.0.0.1:1", "--max-queued-bytes", "lots"}, "--max-queued-bytes"},
        {{"broker", "tcp://127.0.0.1:1", "--max-held-reply-bytes", "0"}, "--max-held-reply-bytes"},
        {{"broker", "tcp://127.0.0.1:1", "--pipe-messages", "0"}, "--pipe-messages"},
        {{"broker", "tcp://127.0.0.1:1", "--io-threads", "0"}, "--io-threads"},
        {{"echo", "tcp://127.0.0.1:1", "--socket", "router"}, "--socket"},
        {{"send", "somebody", "--count", "many"}, "--count"},
        {{"send", "somebody", "--credit", "0"}, "--credit"},
        {{"send", "somebody", "--size", "2000000000"}, "--size"},
        {{"recv", "--credit"}, "--credit"},
        {{"recv", "extra"}, "extra"},
        {{"recv", "--pay-batch", "0"}, "--pay-batch"},
        {{"send", "somebody", "--pay-batch", "5"}, "--pay-batch"},
        {{"peers", "--wait", "-5"}, "--wait"},
        {{"peers", "--once=no"}, "once"},
        {{"peers", "--version"}, "--version"},
    };
    for (const auto& c : cases) {
        const Ended e = run_to_end(c.args);
        const std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(e.status, 2) << what << "\n" << e.err;
        EXPECT_EQ(e.out, "") << what;
        EXPECT_NE(e.err.find(c.says), std::string::npos) << what << " said: " << e.err;
    }
}

TEST(QelApp, version_is_the_librarys)
{
    const Ended e = run_to_end({"--version"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "qel " QEL_PROJECT_VERSION "\n");
    EXPECT_EQ(e.err, "");
}

TEST(QelApp, every_subcommand_has_help)
{
    for (const char* cmd : {"peers", "broker", "echo", "request", "mmi", "send", "recv"}) {
        Child c = qel_cmd({cmd, "--help"});
        const auto lines = all_lines(c, 5s);
        ASSERT_FALSE(lines.empty()) << cmd;
        EXPECT_EQ(lines[0].rfind(std::string("usage: qel ") + cmd, 0), 0u) << lines[0];
        EXPECT_TRUE(exited_cleanly(c)) << cmd;
    }
    Child bad = qel_cmd({"request", "--bogus"});
    const auto st = bad.wait_exit(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(WEXITSTATUS(*st), 2);
}

TEST(QelApp, peers_shows_a_node_with_its_ports_live_and_in_a_snapshot)
{
    REQUIRE_PRIVATE_NETNS();
    Child live = qel_cmd({"peers", "--json", "--name", "watcher"});
    std::this_thread::sleep_for(200ms);

    auto node = std::make_unique<qel::Node>("app-test-node", 9, "127.0.0.1");
    node->port("data", ZMQ_SERVER)->bind();
    node->port("ctrl", ZMQ_DEALER);
    node->online({{"role", "tester"}});

    std::string enter;
    ASSERT_TRUE(live.wait_line("{", 10s, &enter));
    const auto j = qel::json::parse(enter);
    EXPECT_EQ(j["event"], "enter");
    EXPECT_EQ(j["name"], "app-test-node");
    EXPECT_EQ(j["ports"]["data"]["socket"], "SERVER");
    ASSERT_EQ(j["ports"]["data"]["addresses"].size(), 1u);
    EXPECT_EQ(j["ports"]["data"]["addresses"][0].get<std::string>().rfind("tcp://127.0.0.1:", 0), 0u);
    EXPECT_EQ(j["ports"]["ctrl"]["socket"], "DEALER");
    EXPECT_EQ(j["headers"]["role"], "tester");

    // The snapshot hears what beacons in its window: three beacon intervals, so one beacon
    // lost on a loaded machine does not hide the node.
    Child once = qel_cmd({"peers", "--once", "--wait", "3000"});
    const auto snapshot = all_lines(once);
    EXPECT_TRUE(exited_cleanly(once));
    bool saw_node = false, saw_port = false;
    for (const auto& l : snapshot) {
        saw_node |= l.find("app-test-node") != std::string::npos;
        saw_port |= l.find("port data") != std::string::npos && l.find("SERVER") != std::string::npos;
    }
    EXPECT_TRUE(saw_node && saw_port) << ::testing::PrintToString(snapshot);

    node.reset();  // goes offline: the live view reports the exit
    // The snapshot process came and went too; wait for our node's exit.
    bool saw_exit = false;
    std::string line;
    while (!saw_exit && live.wait_line("{", 10s, &line)) {
        const auto e = qel::json::parse(line);
        saw_exit = e["event"] == "exit" && e["name"] == "app-test-node";
    }
    EXPECT_TRUE(saw_exit);

    live.signal(SIGINT);
    EXPECT_TRUE(exited_interrupted(live)) << "Ctrl-C must end qel peers politely, status 130";
}

namespace {

// The program running in the background with stdout and stderr in memory files, read
// while it runs and once it ended.
class Program {
  public:
    // env ("NAME=VALUE") adds to the environment.
    explicit Program(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), QEL_APP);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        m_out = ::memfd_create("qel-out", MFD_CLOEXEC);
        m_err = ::memfd_create("qel-err", MFD_CLOEXEC);
        m_pid = m_out < 0 || m_err < 0 ? -1 : ::fork();
        if (m_pid == 0) {
            ::dup2(m_out, STDOUT_FILENO);
            ::dup2(m_err, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program()
    {
        if (m_pid > 0 && m_status < 0) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
    }

    std::string out() const { return read(m_out); }
    std::string err() const { return read(m_err); }
    void signal(int sig) const { ::kill(m_pid, sig); }
    pid_t pid() const { return m_pid; }

    // Until stderr holds text; false on time-out.
    bool wait_err(const std::string& text, std::chrono::milliseconds timeout = 10s) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The exit status (128 + signal when a signal ended it), or -1 when it still runs.
    int wait(std::chrono::milliseconds timeout = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0 && m_status < 0) {
            int st = 0;
            if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(10ms);
        }
        return m_status;
    }

  private:
    static std::string read(int fd)
    {
        std::string text;
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

    pid_t m_pid{-1};
    int m_out{-1};
    int m_err{-1};
    int m_status{-1};
};

// The last non-empty line.
std::string last_line(const std::string& text)
{
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

// The banners of the broker and the worker are no results: they go to stderr.
TEST(QelApp, request_and_mmi_through_broker_and_echo)
{
    const std::string endpoint = qel_test::free_tcp_endpoint();
    Program broker({"broker", endpoint});
    ASSERT_TRUE(broker.wait_err("broker on " + endpoint, 5s)) << broker.err();
    Program echo({"echo", endpoint});
    ASSERT_TRUE(echo.wait_err("worker for", 5s)) << echo.err();

    Child req = qel_cmd({"request", endpoint, "echo", "hello", "", "world"});
    EXPECT_EQ(all_lines(req), (std::vector<std::string>{"hello", "", "world"}));
    EXPECT_TRUE(exited_cleanly(req));

    Child yes = qel_cmd({"mmi", endpoint, "echo"});
    EXPECT_EQ(all_lines(yes), std::vector<std::string>{"200"});
    Child no = qel_cmd({"mmi", endpoint, "nobody"});
    EXPECT_EQ(all_lines(no), std::vector<std::string>{"404"});
    Child other = qel_cmd({"mmi", endpoint, "echo", "--query", "mmi.nothing"});
    EXPECT_EQ(all_lines(other), std::vector<std::string>{"501"});
    // 404 and 501 are answers that say no: status 3 (1 is for no answer at all).
    EXPECT_TRUE(exited_cleanly(yes));
    for (Child* c : {&no, &other}) {
        const auto st = c->wait_exit(10s);
        EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 3);
    }

    echo.signal(SIGINT);
    broker.signal(SIGTERM);
    EXPECT_EQ(echo.wait(10s), 130) << echo.err();
    EXPECT_EQ(broker.wait(10s), 130) << broker.err();
    EXPECT_EQ(broker.out(), "");
    EXPECT_EQ(echo.out(), "served 1 request(s)\n");
}

TEST(QelApp, send_and_recv_move_a_flow_of_1000_messages)
{
    REQUIRE_PRIVATE_NETNS();
    Program recv({"recv", "--name", "app-sink", "--credit", "7"});
    ASSERT_TRUE(recv.wait_err("node app-sink waiting")) << recv.err();
    Program send({"send", "app-sink", "--count", "1000", "--size", "100", "--credit", "20"});
    EXPECT_EQ(send.wait(), 0) << send.err();
    EXPECT_EQ(recv.wait(), 0) << recv.err();
    // stdout: the result, and nothing else.
    EXPECT_EQ(send.out().rfind("sent 1000 messages, 100000 bytes in ", 0), 0u) << send.out();
    EXPECT_EQ(recv.out().rfind("received 1000 messages, 100000 bytes in ", 0), 0u) << recv.out();
    for (const auto& out : {send.out(), recv.out()}) EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Credit paid back in batches: every message still arrives and the flow still ends, also
// with a batch above the credit and a count that is no multiple of it.
TEST(QelApp, recv_with_a_pay_batch_takes_the_whole_flow)
{
    REQUIRE_PRIVATE_NETNS();
    Program recv({"recv", "--name", "app-batch", "--credit", "8", "--pay-batch", "50"});
    ASSERT_TRUE(recv.wait_err("node app-batch waiting")) << recv.err();
    Program send({"send", "app-batch", "--count", "301", "--size", "10", "--credit", "8"});
    EXPECT_EQ(send.wait(), 0) << send.err();
    EXPECT_EQ(recv.wait(), 0) << recv.err();
    EXPECT_EQ(send.out().rfind("sent 301 messages, 3010 bytes", 0), 0u) << send.out();
    EXPECT_EQ(recv.out().rfind("received 301 messages, 3010 bytes", 0), 0u) << recv.out();
}

// A transfer cut short, from either end, and a sender that dies: neither end reports
// success, the interrupted one exits 130, the other 1 with a line saying what happened,
// and stdout stays empty.
TEST(QelApp, cut_short_transfers_tell_the_truth)
{
    REQUIRE_PRIVATE_NETNS();
    struct Case {
        const char* name;
        bool stop_sender;  // else the receiver
        int sig;
        int sender_status;
        int receiver_status;
        const char* sender_says;
        std::vector<std::string> receiver_says;  // one of them
    };
    const std::vector<Case> cases = {
        {"interrupted sender", true, SIGINT, 130, 1, "qel send: interrupted after ",
         {"the giver on port flow was interrupted after "}},
        {"terminated receiver", false, SIGTERM, 1, 130, "node app-cut-2 port flow ended the flow after ",
         {"qel recv: interrupted after "}},
        // The receiver hears of the dead sender either way, never as a PAY that timed out:
        // its silence, or the SERVER port's word that the peer is gone, once what it had
        // sent has been taken.
        {"killed sender", true, SIGKILL, 128 + SIGKILL, 1, "",
         {"the giver on port flow fell silent for 500 ms after ", "unknown or gone"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nick = "app-cut-" + std::to_string(++n);
        Program recv({"recv", "--name", nick, "--timeout", "500"});
        ASSERT_TRUE(recv.wait_err("node " + nick + " waiting")) << recv.err();
        Program send({"send", nick, "--count", "1000000000", "--size", "10", "--timeout", "2000"});
        ASSERT_TRUE(send.wait_err("sending ")) << send.err();
        std::this_thread::sleep_for(200ms);  // well into the flow
        (c.stop_sender ? send : recv).signal(c.sig);
        EXPECT_EQ(send.wait(), c.sender_status) << send.err();
        EXPECT_EQ(recv.wait(), c.receiver_status) << recv.err();
        if (*c.sender_says != '\0') {
            EXPECT_NE(last_line(send.err()).find(c.sender_says), std::string::npos) << send.err() << recv.err();
        }
        const auto said = last_line(recv.err());
        EXPECT_TRUE(std::any_of(c.receiver_says.begin(), c.receiver_says.end(),
                                [&](const std::string& s) { return said.find(s) != std::string::npos; }))
            << recv.err();
        EXPECT_EQ(said.find("timed out sending PAY"), std::string::npos) << recv.err();
        EXPECT_EQ(send.out(), "");
        EXPECT_EQ(recv.out(), "");
    }
}

// What cannot be reached fails with status 1 and one line naming it; stdout stays empty.
TEST(QelApp, unreachable_peers_fail_naming_what_was_missing)
{
    REQUIRE_PRIVATE_NETNS();
    Program recv({"recv", "--name", "app-there"});
    ASSERT_TRUE(recv.wait_err("node app-there waiting")) << recv.err();
    const std::string endpoint = qel_test::free_tcp_endpoint();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;  // in the last line of stderr
    };
    const std::vector<Case> cases = {
        // Long enough to have seen app-there, which the line names.
        {{"send", "app-nobody", "--timeout", "3000"},
         {"timed out waiting for node app-nobody", "port flow", "; the nodes seen: app-there"}},
        // A mistyped port name fails at once, naming the node's ports.
        {{"send", "app-there", "--port", "nosuch"}, {"node app-there has no port \"nosuch\" (its ports: flow)"}},
        {{"request", endpoint, "echo", "hi"}, {"no reply from service echo at " + endpoint}},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        Program run(c.args);
        EXPECT_EQ(run.wait(), 1) << what << "\n" << run.err();
        const auto line = last_line(run.err());
        for (const auto& name : c.names) EXPECT_NE(line.find(name), std::string::npos) << what << ": " << line;
        EXPECT_EQ(line.rfind("qel " + c.args[0] + ": ", 0), 0u) << line;
        EXPECT_EQ(run.out(), "") << what;
    }
    recv.signal(SIGINT);
    EXPECT_EQ(recv.wait(), 130) << recv.err();
    EXPECT_EQ(recv.out(), "");
}

namespace {

// The program with settings of its own in the environment; with merge_err its stderr
// (where servers say they are up) comes with its stdout.
Child qel_with_env(const std::vector<std::string>& env, std::vector<std::string> args,
                   bool merge_err = false)
{
    // Z85 keys hold no single quote.
    std::string cmd = "exec env";
    for (const auto& e : env) cmd += " '" + e + "'";
    cmd += std::string(" '") + QEL_APP + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    if (merge_err) cmd += " 2>&1";
    return Child({"/bin/sh", "-c", cmd});
}


// Clock ticks of CPU the process has used.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// The number written just before `label` in text; -1 when absent.
long long count_before(const std::string& text, const std::string& label)
{
    const auto at = text.find(label);
    if (at == std::string::npos) return -1;
    auto start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    return start == at ? -1 : std::stoll(text.substr(start, at - start));
}

// Sets an environment variable for the programs started while it lives.
struct ScopedEnv {
    std::string name;
    ScopedEnv(const std::string& n, const std::string& value) : name(n) { ::setenv(n.c_str(), value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

int free_port()
{
    const auto ep = qel_test::free_tcp_endpoint();
    return std::stoi(ep.substr(ep.rfind(':') + 1));
}

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// A shell command's output (stdout and stderr) and exit status.
Ended shell(const std::string& command)
{
    Ended ended;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return ended;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) ended.out.append(buf, n);
    const int st = ::pclose(pipe);
    ended.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return ended;
}

// The commands the program offers, as it lists them for the completion.
std::vector<std::string> command_names()
{
    std::vector<std::string> names;
    for (const auto& w : lines_of(run_to_end({"__complete"}).out))
        if (!w.empty() && w[0] != '-') names.push_back(w);
    return names;
}

}  // namespace

// keygen writes the pair and prints the public key; a secure broker serves only the
// key its allow list holds, to clients and workers given its key with --server-key.
TEST(QelApp, keygen_and_a_secure_broker_admit_only_allowed_keys)
{
    char tmpl[] = "/tmp/qel-app-keys-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/allow").c_str(), 0700);
    const auto keygen = [&dir](const std::string& name) {
        Child k = qel_cmd({"keygen", dir + "/" + name});
        const auto lines = all_lines(k);
        EXPECT_TRUE(exited_cleanly(k)) << name;
        return lines.size() == 1 ? lines.front() : std::string{};
    };
    const std::string server = keygen("server");
    const std::string alice = keygen("alice");
    keygen("mallory");
    ASSERT_EQ(server.size(), 40u);
    ASSERT_EQ(alice.size(), 40u);
    ASSERT_EQ(::system(("cp " + dir + "/alice " + dir + "/allow/").c_str()), 0);
    const std::string allow = "QEL_CURVE_ALLOW=" + dir + "/allow";
    const auto as = [&dir](const std::string& who) { return "QEL_CURVE_CERT=" + dir + "/" + who; };

    const std::string endpoint = qel_test::free_tcp_endpoint();
    Child broker = qel_with_env({as("server"), allow}, {"broker", endpoint}, true);
    ASSERT_TRUE(broker.wait_line("broker on", 5s));
    Child echo = qel_with_env({as("alice"), allow}, {"echo", "--server-key", dir + "/server", endpoint}, true);
    ASSERT_TRUE(echo.wait_line("worker for", 5s));

    Child req = qel_with_env({as("alice"), allow}, {"request", "--server-key", server, endpoint, "echo", "hi"});
    EXPECT_EQ(all_lines(req), std::vector<std::string>{"hi"});
    EXPECT_TRUE(exited_cleanly(req));
    // An unknown key, and a plain client, get no answer.
    Child stranger = qel_with_env({as("mallory"), "QEL_CURVE_ALLOW=*"},
                                  {"request", "--server-key", server, endpoint, "echo", "hi"});
    EXPECT_TRUE(all_lines(stranger).empty());
    auto st = stranger.wait_exit(10s);
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
    Child plain = qel_cmd({"mmi", endpoint, "echo"});
    EXPECT_TRUE(all_lines(plain).empty());
    st = plain.wait_exit(10s);
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
    // The broker said so, with the plain client's address.
    std::string refused;
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         refused.empty() && std::chrono::steady_clock::now() < until;) {
        const auto line = broker.read_line(200ms);
        if (line && line->find("refused a connection from tcp://127.0.0.1:") != std::string::npos) refused = *line;
    }
    EXPECT_NE(refused.find("[broker]"), std::string::npos) << refused;
    EXPECT_NE(refused.find("no CURVE handshake"), std::string::npos) << refused;

    // Secure-mode failures are named as such, not blamed on the socket type; each line
    // says what to do, and a secret file's key is never repeated.
    const std::string why = "qel request: no reply from service echo at " + endpoint +
                            " (qel::domo::Client timeout): ";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        std::string last;  // the last line of stderr
    };
    const std::vector<Case> cases = {
        {{}, {"request", endpoint, "echo", "hi"}, 1,
         why + "the broker there runs in secure mode (CURVE) and this end does not: give its public key with "
               "--server-key FILE|Z85 (qel broker prints it at start)"},
        {{as("mallory"), "QEL_CURVE_ALLOW=*"}, {"request", "--server-key", server, endpoint, "echo", "hi"}, 1,
         why + "the peer there refused this end's security handshake (keys or credentials)"},
        {{as("alice"), allow}, {"request", "--server-key", alice, endpoint, "echo", "hi"}, 1,
         why + "the broker there closed the secure handshake: is --server-key the broker's public key (qel broker "
               "prints it at start)? Socket families that do not match end the same way: a ROUTER broker takes "
               "--socket dealer (the default), a SERVER broker --socket client"},
        {{as("alice"), allow}, {"request", "--server-key", dir + "/server_secret", endpoint, "echo", "hi"}, 1,
         "qel request: --server-key: " + dir + "/server_secret is a secret certificate: give the server's public "
         "certificate (the file without _secret) or its public key (40 Z85 characters)"},
        {{as("alice"), allow}, {"echo", endpoint}, 1,
         "qel echo: secure mode (QEL_CURVE_CERT is set): give the broker's public key with --server-key FILE|Z85 "
         "(qel broker prints it at start), or unset QEL_CURVE_CERT and QEL_CURVE_ALLOW for a plain broker"},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        const Ended e = run_to_end(c.args, c.env);
        EXPECT_EQ(e.status, c.status) << what << "\n" << e.err;
        EXPECT_EQ(e.out, "") << what;
        EXPECT_EQ(last_line(e.err), c.last) << what << "\n" << e.err;
    }

    echo.signal(SIGINT);
    broker.signal(SIGTERM);
    EXPECT_TRUE(exited_interrupted(echo, 10s));
    EXPECT_TRUE(exited_interrupted(broker, 10s));
    ASSERT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// The broker says it runs in secure mode and shows its whole public key at start.
TEST(QelApp, secure_broker_shows_its_key_at_start)
{
    char tmpl[] = "/tmp/qel-app-keys-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/allow").c_str(), 0700);
    const std::string key = qel::keygen(dir + "/server");
    Program broker({"broker", qel_test::free_tcp_endpoint()},
                   {"QEL_CURVE_CERT=" + dir + "/server", "QEL_CURVE_ALLOW=" + dir + "/allow"});
    EXPECT_TRUE(broker.wait_err("secure mode (CURVE): the broker's public key is " + key +
                                " (clients and workers give it with --server-key), admitting the keys in " + dir +
                                "/allow\n", 5s))
        << broker.err();
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait(10s), 130) << broker.err();
    ASSERT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// A client pipelines 1 MiB requests to echo workers and reads nothing. The broker holds
// its replies within the stated byte bound, drops the rest and counts them: its memory
// stays within its bounds, and what the client is missing is exactly what it counted.
TEST(QelApp, broker_bounds_the_replies_of_a_client_that_reads_nothing_and_counts_what_it_drops)
{
    REQUIRE_PRIVATE_NETNS();
    constexpr std::size_t MiB = std::size_t{1} << 20;
    constexpr std::size_t bound = 8 * MiB;  // queued requests, and replies held for one client
    constexpr int requests = 300;
    const std::string endpoint = qel_test::free_tcp_endpoint();
    constexpr int pipe_messages = 16;  // so that the held replies, not the pipe, are the most
    Program broker({"broker", endpoint, "--max-queued-bytes", std::to_string(bound),
                    "--max-held-reply-bytes", std::to_string(bound), "--pipe-messages",
                    std::to_string(pipe_messages)});
    ASSERT_TRUE(broker.wait_err("broker on")) << broker.err();
    Program echo1({"echo", endpoint}), echo2({"echo", endpoint});
    ASSERT_TRUE(echo1.wait_err("worker for") && echo2.wait_err("worker for"));
    const long base_kb = qel_test::status_kb("VmRSS", broker.pid());
    ASSERT_GT(base_kb, 0);

    zmq::context_t ctx;
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::sndtimeo, 10000);
    // It holds next to nothing itself, so the replies wait at the broker.
    client.set(zmq::sockopt::rcvhwm, 1);
    client.set(zmq::sockopt::rcvbuf, 65536);
    client.connect(endpoint);
    const std::string body(MiB, 'x');
    for (int i = 0; i < requests; ++i) {
        zmq::multipart_t req;
        req.addstr("");
        req.addstr("MDPC01");
        req.addstr("echo");
        req.addstr(body);
        ASSERT_TRUE(req.send(client)) << "request " << i << " not taken";
    }
    // Until the broker has been idle for half a second: all served or dropped.
    long ticks = cpu_ticks(broker.pid());
    for (int quiet = 0, i = 0; quiet < 5 && i < 600; ++i) {
        std::this_thread::sleep_for(100ms);
        const long now = cpu_ticks(broker.pid());
        quiet = now == ticks ? quiet + 1 : 0;
        ticks = now;
    }
    const long peak_kb = qel_test::status_kb("VmHWM", broker.pid());
    // Stated: queued requests and held replies each within their bound, and a peer's pipe
    // holds pipe_messages messages; the rest is slack for the workers' requests in flight
    // and the allocator. Without the byte bound all 300 MiB stay.
    const std::size_t stated = bound + bound + pipe_messages * MiB;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine (256 MB by default), so the
    // resident set says nothing of what the broker holds; the counts below still hold.
    (void)stated;
#else
    EXPECT_LT(static_cast<std::size_t>(peak_kb - base_kb) * 1024, stated + 32 * MiB)
        << "peak " << peak_kb << " kB from " << base_kb << " kB";
#endif

    // Now it reads: what the broker held comes, then nothing more.
    client.set(zmq::sockopt::rcvtimeo, 3000);
    int received = 0;
    for (zmq::multipart_t rep; rep.recv(client); rep.clear()) {
        ++received;
        EXPECT_EQ(rep.size(), 4u);
        if (rep.size() == 4) {
            EXPECT_EQ(rep[3].size(), MiB);
        }
    }

    echo1.signal(SIGINT);
    echo2.signal(SIGINT);
    broker.signal(SIGTERM);
    EXPECT_EQ(echo1.wait(), 130);
    EXPECT_EQ(echo2.wait(), 130);
    EXPECT_EQ(broker.wait(), 130);
    const long long served = count_before(echo1.out(), " request(s)") + count_before(echo2.out(), " request(s)");
    const std::string summary = broker.err();
    const long long dropped_requests = count_before(summary, " request(s) (queue full)");
    const long long expired = count_before(summary, " expired");
    const long long lost = count_before(summary, " lost with their worker");
    const long long dropped_replies = count_before(summary, " reply(ies) (client not reading)");
    const long long undeliverable = count_before(summary, " undeliverable");
    ASSERT_GE(dropped_replies, 0) << summary;
    EXPECT_GT(dropped_replies, 0) << "the bound was never reached: the test shows nothing";
    EXPECT_EQ(undeliverable, 0);
    EXPECT_EQ(served, received + dropped_replies) << "a reply went missing without a count";
    EXPECT_EQ(requests - received, dropped_replies + dropped_requests + expired + lost)
        << summary;
    EXPECT_NE(broker.err().find("is not reading: reply of"), std::string::npos) << broker.err();
    RecordProperty("broker_peak_growth_kB", static_cast<int>(peak_kb - base_kb));
    RecordProperty("replies_received", received);
    RecordProperty("replies_dropped", static_cast<int>(dropped_replies));
    RecordProperty("requests_dropped", static_cast<int>(dropped_requests));
}

TEST(QelApp, send_and_recv_serve_their_counters_and_print_rate_lines_with_stats)
{
    const int recv_port = free_port();
    std::unique_ptr<Program> recv;
    {
        const ScopedEnv env("QEL_METRICS", "127.0.0.1:" + std::to_string(recv_port));
        recv = std::make_unique<Program>(std::vector<std::string>{"recv", "--name", "app-stats", "--stats", "0.05"});
    }
    ASSERT_TRUE(recv->wait_err("node app-stats waiting")) << recv->err();
    // A long-running command serves its counters while it runs.
    const auto text = qel_test::http_get(recv_port, "/metrics");
    EXPECT_NE(text.find("qel_port_connections{node=\"app-stats\",port=\"flow\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("qel_peers{node=\"app-stats\"}"), std::string::npos) << text;
    // Enough messages for several lines at full speed; slow builds (sanitizers) take longer.
    Program send({"send", "app-stats", "--count", "20000", "--size", "100", "--stats", "0.05"});
    EXPECT_EQ(send.wait(120s), 0) << send.err();
    EXPECT_EQ(recv->wait(120s), 0) << recv->err();
    for (const auto& err : {send.err(), recv->err()}) {
        const auto at = err.find("stats: ");
        ASSERT_NE(at, std::string::npos) << err;
        const auto line = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(line.find(" msg/s, "), std::string::npos) << line;
        EXPECT_NE(line.find(" MB/s, "), std::string::npos) << line;
        EXPECT_NE(line.find(" credit stalls"), std::string::npos) << line;
    }
    // stdout still carries the result alone.
    EXPECT_EQ(send.out().rfind("sent 20000 messages, 2000000 bytes in ", 0), 0u) << send.out();
}

TEST(QelApp, a_metrics_address_that_cannot_be_served_fails_at_start)
{
    const ScopedEnv env("QEL_METRICS", "9100");
    Program recv({"recv", "--name", "app-nometrics"});
    EXPECT_EQ(recv.wait(), 1) << recv.err();
    EXPECT_NE(recv.err().find("qel recv: QEL_METRICS=9100: metrics: cannot serve on 9100: not HOST:PORT"),
              std::string::npos)
        << recv.err();
    EXPECT_EQ(recv.err().find("waiting"), std::string::npos) << recv.err();
}

// Misuse and failures at the start: the status, the endpoint, node or frame named on stderr
// (after "qel COMMAND: " or "qel: "), nothing on stdout.
TEST(QelApp, misuse_and_failures_name_what_failed)
{
    REQUIRE_PRIVATE_NETNS();
    zmq::context_t ctx;
    zmq::socket_t taken(ctx, zmq::socket_type::router);  // someone else's port
    taken.set(zmq::sockopt::linger, 0);
    taken.bind("tcp://127.0.0.1:*");
    const std::string busy = taken.get(zmq::sockopt::last_endpoint);
    const std::string nobody = qel_test::free_tcp_endpoint();  // nothing listens there
    const std::string no_hub = "QEL_GOSSIP_CONNECT=" + nobody;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string lead;               // the start of the line that says it
        std::vector<std::string> says;  // in that line
        std::string never;              // nowhere on stderr
    };
    const std::vector<Case> cases = {
        {{"broker", "not-an-endpoint"}, {}, 2, "qel broker: ", {"not-an-endpoint is not an endpoint: use tcp://HOST:PORT"}, ""},
        {{"broker", "tcp://256.1.1.1:5555"}, {}, 1, "qel broker: ", {"cannot bind tcp://256.1.1.1:5555: "}, ""},
        {{"broker", busy}, {}, 1, "qel broker: ", {"cannot bind " + busy + ": Address already in use"}, ""},
        {{"echo", "not-an-endpoint"}, {}, 2, "qel echo: ", {"not-an-endpoint is not an endpoint: use tcp://HOST:PORT"}, ""},
        {{"request", "not-an-endpoint", "echo", "hi"}, {}, 2, "qel request: ",
         {"not-an-endpoint is not an endpoint: use tcp://HOST:PORT"}, ""},
        {{"mmi", "not-an-endpoint", "echo"}, {}, 2, "qel mmi: ", {"not-an-endpoint is not an endpoint: use tcp://HOST:PORT"}, ""},
        // A request without a frame is dropped by any broker: said at once.
        {{"request", nobody, "echo"}, {}, 2, "qel request: ", {"FRAME is missing"}, "broker running"},
        {{"request", nobody, "echo", "hi"}, {}, 1, "qel request: ",
         {"no reply from service echo at " + nobody, "nothing answers there", "qel broker " + nobody}, ""},
        {{"broker", nobody, "--max-queued-bytes", "0"}, {}, 2, "qel broker: ", {"--max-queued-bytes", "1 or more"}, "e+308"},
        {{"bogus"}, {}, 2, "qel: ", {"bogus"}, ""},
        {{"help", "bogus"}, {}, 2, "qel help: ", {"no command bogus", "send"}, ""},
        {{"peers", "--once", "--wait", "100"}, {"QEL_GOSSIP_CONNECT=bogus"}, 1, "qel peers: ",
         {"QEL_GOSSIP_CONNECT=bogus", "tcp://HOST:PORT"}, ""},
        {{"send", "ghost"}, {"QEL_GOSSIP_CONNECT=bogus"}, 1, "qel send: ", {"QEL_GOSSIP_CONNECT=bogus"}, ""},
        {{"recv"}, {"QEL_GOSSIP_CONNECT=" + nobody + ",tcp://h"}, 1, "qel recv: ", {"\"tcp://h\""}, ""},
        {{"peers", "--once", "--wait", "300"}, {no_hub}, 1, "qel peers: ", {"no gossip hub answered at " + nobody}, ""},
        {{"send", "ghost", "--timeout", "300"}, {no_hub}, 1, "qel send: ",
         {"node ghost", "no gossip hub answered at " + nobody}, ""},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env);
        const Ended e = run_to_end(c.args, c.env);
        EXPECT_EQ(e.status, c.status) << what << "\n" << e.err;
        EXPECT_EQ(e.out, "") << what;
        const auto lines = lines_of(e.err);
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.rfind(c.lead, 0) == 0; });
        ASSERT_NE(line, lines.end()) << what << ": no line begins with \"" << c.lead << "\": " << e.err;
        for (const auto& text : c.says) EXPECT_NE(line->find(text), std::string::npos) << what << ": " << *line;
        if (!c.never.empty()) EXPECT_EQ(e.err.find(c.never), std::string::npos) << what << ": " << e.err;
        if (c.status == 1) EXPECT_EQ(last_line(e.err), *line) << what << ": the reason comes last";
    }
}

// A broker that is there but gives no reply: the line says what the connection told, the
// service without a worker or the socket family that does not match, and a worker that no
// broker answers says so while it keeps trying.
TEST(QelApp, silence_of_a_broker_that_is_there_is_explained)
{
    const std::string endpoint = qel_test::free_tcp_endpoint();
    Program broker({"broker", endpoint});
    ASSERT_TRUE(broker.wait_err("broker on", 5s)) << broker.err();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {{"request", endpoint, "nosuch", "hi"},
         {"no reply from service nosuch at " + endpoint, "no worker of nosuch", "qel mmi " + endpoint + " nosuch"}},
        {{"request", endpoint, "echo", "hi", "--socket", "client"},
         {"no reply from service echo at " + endpoint, "CLIENT socket", "--socket dealer"}},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        const Ended e = run_to_end(c.args);
        EXPECT_EQ(e.status, 1) << what << "\n" << e.err;
        EXPECT_EQ(e.out, "") << what;
        const auto line = last_line(e.err);
        EXPECT_EQ(line.rfind("qel request: ", 0), 0u) << line;
        for (const auto& text : c.says) EXPECT_NE(line.find(text), std::string::npos) << what << ": " << line;
    }
    Program echo({"echo", endpoint, "--socket", "client"});
    EXPECT_TRUE(echo.wait_err("qel echo: no broker at " + endpoint + " has answered yet, still trying", 8s))
        << echo.err();
    EXPECT_NE(echo.err().find("--socket dealer"), std::string::npos) << echo.err();
    echo.signal(SIGINT);
    EXPECT_EQ(echo.wait(), 130) << echo.err();
    broker.signal(SIGINT);
    EXPECT_EQ(broker.wait(), 130) << broker.err();
}

// Ctrl-C during a wait: status 130 and a last line naming what it waited for.
TEST(QelApp, ctrl_c_names_the_wait_it_ended)
{
    REQUIRE_PRIVATE_NETNS();
    const std::string nobody = qel_test::free_tcp_endpoint();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"send", "ghost", "--timeout", "60000"}, "qel send: interrupted while waiting for node ghost"},
        {{"request", nobody, "echo", "hi"}, "qel request: interrupted while waiting for a reply of service echo from " + nobody},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        Program run(c.args);
        ASSERT_TRUE(qel_test::wait_catches_signal(run.pid(), SIGINT)) << what;
        std::this_thread::sleep_for(300ms);  // into its wait
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 130) << what << "\n" << run.err();
        EXPECT_NE(last_line(run.err()).find(c.says), std::string::npos) << what << ": " << run.err();
        EXPECT_EQ(run.out(), "") << what;
    }
}

// "qel help COMMAND" is "qel COMMAND --help", "qel help" is "qel --help", for every command
// the program lists; each has -v and -q.
TEST(QelApp, help_of_a_command_is_its_own_help)
{
    const auto names = command_names();
    for (const char* expected : {"peers", "broker", "echo", "request", "mmi", "send", "recv", "gossip", "help"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    for (const auto& name : names) {
        const Ended help = run_to_end({"help", name});
        const Ended own = run_to_end({name, "--help"});
        EXPECT_EQ(help.status, 0) << name << help.err;
        EXPECT_EQ(own.status, 0) << name << own.err;
        EXPECT_EQ(help.out, own.out) << name;
        EXPECT_EQ(help.out.rfind("usage: qel " + name, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("-v,--verbose"), std::string::npos) << name;
        EXPECT_NE(help.out.find("-q,--quiet"), std::string::npos) << name;
    }
    const Ended top = run_to_end({"help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out, run_to_end({"--help"}).out);
    EXPECT_NE(top.out.find("send"), std::string::npos);
}

// -v shows the library's debug lines, -q hides them even when SPDLOG_LEVEL asks for them.
TEST(QelApp, verbose_and_quiet_move_the_log_level)
{
    REQUIRE_PRIVATE_NETNS();
    const std::vector<std::string> peek = {"peers", "--once", "--wait", "200"};
    auto with = [&](std::vector<std::string> flags, std::vector<std::string> env = {}) {
        auto args = peek;
        args.insert(args.end(), flags.begin(), flags.end());
        return run_to_end(args, env);
    };
    const Ended plain = with({});
    const Ended verbose = with({"-v"});
    const Ended quiet = with({"-q"}, {"SPDLOG_LEVEL=debug"});
    const Ended loud = with({}, {"SPDLOG_LEVEL=debug"});
    for (const Ended* e : {&plain, &verbose, &quiet, &loud}) EXPECT_EQ(e->status, 0) << e->err;
    EXPECT_EQ(plain.err.find("[debug]"), std::string::npos) << plain.err;
    EXPECT_NE(verbose.err.find("[debug]"), std::string::npos) << verbose.err;
    EXPECT_NE(loud.err.find("[debug]"), std::string::npos) << loud.err;
    EXPECT_EQ(quiet.err.find("[debug]"), std::string::npos) << quiet.err;
}

// The generated man page reads with man(1) and holds every command's help.
TEST(QelApp, man_page_reads_with_man)
{
    const Ended page = shell("MANPAGER=cat MANWIDTH=100 man -l '" QEL_MAN_PAGE "'");
    ASSERT_EQ(page.status, 0) << page.out;
    EXPECT_NE(page.out.find("QEL(1)"), std::string::npos) << page.out;
    for (const auto& name : command_names())
        EXPECT_NE(page.out.find("usage: qel " + name), std::string::npos) << name;
    EXPECT_NE(page.out.find("--max-queued-bytes"), std::string::npos);
    // The sections --help cannot give: the variables, the statuses, examples.
    for (const char* section : {"\nENVIRONMENT\n", "\nEXIT STATUS\n", "\nEXAMPLES\n"})
        EXPECT_NE(page.out.find(section), std::string::npos) << section;
    for (const char* name : {"SPDLOG_LEVEL", "ZSYS_INTERFACE", "QEL_GOSSIP_CONNECT", "QEL_CURVE_CERT", "QEL_METRICS"})
        EXPECT_NE(page.out.find(name), std::string::npos) << name;
    EXPECT_NE(page.out.find("qel mmi only: the broker answered, and the answer is no"), std::string::npos);
}

// The bash completion offers the commands, then each command's options.
TEST(QelApp, bash_completion_offers_commands_and_options)
{
    struct Case {
        std::vector<std::string> words;  // after the program, the last one being completed
        std::vector<std::string> offers;
        std::vector<std::string> not_offered;
    };
    const std::vector<Case> cases = {
        {{"se"}, {"send"}, {"recv", "--count"}},
        {{""}, {"peers", "broker", "help", "--version", "-v"}, {"__complete", "--count"}},
        {{"send", "--c"}, {"--count", "--credit"}, {"--pay-batch", "send"}},
        {{"send", "somebody", "--count", "5", "--"}, {"--size", "--quiet"}, {"--max-queued-bytes"}},
        {{"broker", "tcp://127.0.0.1:1", "--"}, {"--max-queued-bytes", "--socket", "--verbose"}, {"--count"}},
        {{"help", "re"}, {"recv", "request"}, {"send"}},
        // Option values, and file names where a file comes next.
        {{"broker", "tcp://127.0.0.1:1", "--socket", ""}, {"router", "server"}, {"dealer", "--socket"}},
        {{"echo", "tcp://127.0.0.1:1", "--socket", "c"}, {"client"}, {"router", "dealer"}},
        {{"send", "somebody", "--count", ""}, {}, {"--size", "send"}},
        {{"keygen", QEL_SOURCE_DIR "/apps/share/qel.b"}, {QEL_SOURCE_DIR "/apps/share/qel.bash"}, {"--help"}},
        {{"request", "tcp://127.0.0.1:1", "--server-key", QEL_SOURCE_DIR "/apps/share/m"},
         {QEL_SOURCE_DIR "/apps/share/man.cmake"}, {"--socket"}},
    };
    for (const auto& c : cases) {
        std::string words = "'" QEL_APP "'";
        for (const auto& w : c.words) words += " '" + w + "'";
        const Ended e = shell("bash -c \". '" QEL_SOURCE_DIR "/apps/share/qel.bash'; COMP_WORDS=(" + words +
                              "); COMP_CWORD=" + std::to_string(c.words.size()) +
                              "; _qel; printf '%s\\n' \\\"\\${COMPREPLY[@]}\\\"\"");
        const std::string what = ::testing::PrintToString(c.words);
        ASSERT_EQ(e.status, 0) << what << e.out;
        const auto offered = lines_of(e.out);
        for (const auto& w : c.offers)
            EXPECT_NE(std::find(offered.begin(), offered.end(), w), offered.end()) << what << " lacks " << w << ": " << e.out;
        for (const auto& w : c.not_offered)
            EXPECT_EQ(std::find(offered.begin(), offered.end(), w), offered.end()) << what << " offers " << w;
    }
}

// Secure mode's secrets and stdout: a damaged secret-key line is never printed (CZMQ
// printed it whole on stdout), odd files in the allow directory leave stdout to results,
// and keygen refuses to write through a symlink, naming it.
TEST(QelApp, secure_mode_keeps_secrets_and_stdout_clean)
{
    REQUIRE_PRIVATE_NETNS();
    char tmpl[] = "/tmp/qel-app-secrets-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const Ended made = run_to_end({"keygen", dir + "/me"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::ifstream in(dir + "/me_secret");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("secret-key = \"");
    ASSERT_NE(at, std::string::npos);
    const std::string secret = text.substr(at + 14, 40);
    // The allow directory holds every kind of odd file.
    const std::string allow = dir + "/allow";
    ::mkdir(allow.c_str(), 0700);
    ASSERT_EQ(::system(("cp " + dir + "/me " + allow + "/me && cp " + dir + "/me " + allow + "/me.pub && ln -s . " +
                        allow + "/loop1 && ln -s .. " + allow + "/loop2 && head -c 1048576 /dev/zero > " + allow +
                        "/big && cp " + dir + "/me_secret " + allow + "/leaked")
                           .c_str()),
              0);
    const Ended peers = run_to_end({"peers", "--once", "--json"},
                                   {"QEL_CURVE_CERT=" + dir + "/me", "QEL_CURVE_ALLOW=" + allow});
    EXPECT_EQ(peers.status, 0) << peers.err;
    for (const auto& line : lines_of(peers.out)) {
        if (line.empty()) continue;
        EXPECT_NO_THROW((void)qel::json::parse(line)) << line;
    }
    // A damaged secret-key line: refused, and no piece of it anywhere.
    const std::string damaged = dir + "/damaged";
    {
        std::ofstream out(damaged + "_secret");
        out << "curve\n    public-key = \"" << text.substr(text.find("public-key = \"") + 14, 40)
            << "\"\n    secret-key = \"" << secret << "=\"\n";
    }
    ::chmod((damaged + "_secret").c_str(), 0600);
    for (const std::string& cert : {damaged, secret + "1", secret.substr(0, 39)}) {
        const Ended bad = run_to_end({"peers", "--once", "--json"},
                                     {"QEL_CURVE_CERT=" + cert, "QEL_CURVE_ALLOW=" + allow});
        EXPECT_NE(bad.status, 0);
        EXPECT_TRUE(bad.out.empty()) << bad.out;
        for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
            ASSERT_EQ(bad.err.find(secret.substr(i, 8)), std::string::npos) << bad.err;
            ASSERT_EQ(bad.out.find(secret.substr(i, 8)), std::string::npos) << bad.out;
        }
    }
    // keygen through a dangling symlink: refused, named, nothing written there.
    ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/new_secret").c_str()), 0);
    const Ended linked = run_to_end({"keygen", dir + "/new"});
    EXPECT_NE(linked.status, 0);
    EXPECT_NE(linked.err.find(dir + "/new_secret"), std::string::npos) << linked.err;
    EXPECT_TRUE(linked.out.empty()) << linked.out;
    struct stat st {};
    EXPECT_NE(::lstat((dir + "/target").c_str(), &st), 0);
    ASSERT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// Each command's misuse, as a new user types it, with the whole of what it says: the
// parser's own texts ("The following arguments were not expected", "FRAME is required",
// "not in range", "Invalid argument" for a swapped endpoint) never reach the user.
TEST(QelApp, each_commands_mistakes_are_said_in_exact_lines)
{
    char tmpl[] = "/tmp/qel-app-kg-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ASSERT_EQ(::system(("touch " + dir + "/file && mkdir " + dir + "/keys").c_str()), 0);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string long_name = dir + "/" + std::string(300, 'x');
    const auto usage = [](const std::string& who) { return "Run 'qel " + who + " --help' for more information.\n"; };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of stderr
    };
    const std::vector<Case> cases = {
        {{"sned", "qel-recv"}, 2, "qel: unknown command \"sned\", did you mean \"send\"?\nRun 'qel --help' for the list of commands.\n"},
        {{"brokr", "tcp://127.0.0.1:1"}, 2,
         "qel: unknown command \"brokr\", did you mean \"broker\"?\nRun 'qel --help' for the list of commands.\n"},
        {{"frobnicate"}, 2, "qel: unknown command \"frobnicate\"\nRun 'qel --help' for the list of commands.\n"},
        {{"request", "echo", "tcp://127.0.0.1:5555"}, 2,
         "qel request: ENDPOINT: echo is not an endpoint: use tcp://HOST:PORT\n" + usage("request")},
        {{"request", "tcp//127.0.0.1:5555", "echo", "hi"}, 2,
         "qel request: ENDPOINT: tcp//127.0.0.1:5555 is not an endpoint: use tcp://HOST:PORT\n" + usage("request")},
        {{"broker", "6200"}, 2, "qel broker: ENDPOINT: 6200 is not an endpoint: use tcp://HOST:PORT\n" + usage("broker")},
        {{"echo", "tcp://*:5555"}, 2,
         "qel echo: ENDPOINT: tcp://*:5555 is not an endpoint to connect to: name the host and the port, "
         "tcp://HOST:PORT\n" + usage("echo")},
        {{"mmi", "tcp://127.0.0.1:5555"}, 2,
         "qel mmi: SERVICE is missing (the service asked about)\nusage: qel mmi [OPTIONS] ENDPOINT SERVICE\n" +
             usage("mmi")},
        {{"request", "tcp://127.0.0.1:5555", "echo", "-x"}, 2,
         "qel request: FRAME is missing (the request's frames, one or more)\n"
         "-x is no option of qel request; a FRAME that begins with a dash goes after --, as in: qel request ... -- -x\n"
         "usage: qel request [OPTIONS] ENDPOINT SERVICE FRAME...\n" + usage("request")},
        {{"request", "tcp://127.0.0.1:5555", "echo"}, 2,
         "qel request: FRAME is missing (the request's frames, one or more)\n"
         "usage: qel request [OPTIONS] ENDPOINT SERVICE FRAME...\n" + usage("request")},
        {{"send"}, 2, "qel send: NODE is missing (the name of the node to give to)\nusage: qel send [OPTIONS] NODE\n" +
                          usage("send")},
        {{"send", "x", "--count", "1x"}, 2,
         "qel send: --count: 1x is not a count: use a whole number, optionally with k (1000), M (1000000) or G, "
         "such as 1k\n" + usage("send")},
        {{"recv", "--bind", "6200"}, 2, "qel recv: --bind: 6200 is not an endpoint: use tcp://HOST:PORT\n" + usage("recv")},
        {{"gossip", "5670"}, 2, "qel gossip: ENDPOINT: 5670 is not an endpoint: use tcp://HOST:PORT\n" + usage("gossip")},
        {{"keygen", dir + "/file/key"}, 1,
         "qel keygen: cannot write " + dir + "/file/key: " + dir + "/file is not a directory\n"},
        {{"keygen", long_name}, 1,
         "qel keygen: cannot write " + long_name + " and " + long_name + "_secret: File name too long\n"},
        {{"keygen", dir + "/keys/"}, 0,
         "wrote " + dir + "/keys/" + host + " (public) and " + dir + "/keys/" + host + "_secret (secret, 0600)\n"},
        {{"keygen", dir + "/keys"}, 1,
         "qel keygen: " + dir + "/keys/" + host + " or " + dir + "/keys/" + host +
             "_secret exists already; not overwriting (choose another name, or remove both to replace the pair)\n"},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.args);
        const Ended e = run_to_end(c.args);
        EXPECT_EQ(e.status, c.status) << what;
        EXPECT_EQ(e.err, c.err) << what;
        EXPECT_EQ(e.out.empty(), c.status != 0) << what << ": " << e.out;
    }
    // keygen made missing directories itself, readable by their owner only.
    const Ended made = run_to_end({"keygen", dir + "/new/deeper/key"});
    EXPECT_EQ(made.status, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir + "/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// Every host once named its key "me": a peer's copied in overwrote the host's own, its own
// nodes stopped meeting, and send's last line said only that it timed out. It now says
// what this process refused meanwhile, and where the key is missing.
TEST(QelApp, a_node_not_found_in_secure_mode_names_the_refused_handshakes)
{
    REQUIRE_PRIVATE_NETNS();
    char tmpl[] = "/tmp/qel-app-refused-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    qel::keygen(dir + "/giver");
    qel::keygen(dir + "/taker");
    ::mkdir((dir + "/allow-giver").c_str(), 0700);  // the giver's list lacks the taker's key
    ::mkdir((dir + "/allow-taker").c_str(), 0700);
    ASSERT_EQ(::system(("cp " + dir + "/giver " + dir + "/allow-giver/ && cp " + dir + "/giver " + dir +
                        "/taker " + dir + "/allow-taker/")
                           .c_str()),
              0);
    Program recv({"recv", "--name", "app-secure-sink"},
                 {"QEL_CURVE_CERT=" + dir + "/taker", "QEL_CURVE_ALLOW=" + dir + "/allow-taker"});
    ASSERT_TRUE(recv.wait_err("node app-secure-sink waiting")) << recv.err();
    const Ended e = run_to_end({"send", "app-secure-sink", "--timeout", "6000"},
                               {"QEL_CURVE_CERT=" + dir + "/giver", "QEL_CURVE_ALLOW=" + dir + "/allow-giver"});
    EXPECT_EQ(e.status, 1) << e.err;
    const std::string line = last_line(e.err);
    const std::string lead = "qel send: timed out waiting for node app-secure-sink for port flow; this process refused ";
    EXPECT_EQ(line.rfind(lead, 0), 0u) << line;
    EXPECT_NE(line.find(" handshake(s) of keys not in its allow list " + dir +
                        "/allow-giver (QEL_CURVE_ALLOW): put the peer's public file there, and this host's in the "
                        "peer's"),
              std::string::npos)
        << line;
    recv.signal(SIGINT);
    EXPECT_EQ(recv.wait(), 130) << recv.err();
    ASSERT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

// recv could not bind a fixed endpoint, as a firewall wants: --bind ENDPOINT.
TEST(QelApp, recv_binds_the_endpoint_it_is_given)
{
    REQUIRE_PRIVATE_NETNS();
    const std::string endpoint = qel_test::free_tcp_endpoint();
    Program recv({"recv", "--name", "app-bound", "--bind", endpoint});
    ASSERT_TRUE(recv.wait_err("node app-bound waiting")) << recv.err();
    {
        // The endpoint is the taker's now.
        zmq::context_t ctx;
        zmq::socket_t other(ctx, zmq::socket_type::router);
        other.set(zmq::sockopt::linger, 0);
        EXPECT_THROW(other.bind(endpoint), zmq::error_t);
    }
    const Ended sent = run_to_end({"send", "app-bound", "--count", "1k", "--size", "16"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out.rfind("sent 1000 messages, 16000 bytes in ", 0), 0u) << sent.out;
    EXPECT_EQ(recv.wait(), 0) << recv.err();
    EXPECT_EQ(recv.out().rfind("received 1000 messages", 0), 0u) << recv.out();
}
