// The qel program end to end, each subcommand as a child process, inside this test
// program's own network namespace.
#include "qel_test/free_endpoint.hpp"
#include "qel_test/netns.hpp"

#include "qel/node.hpp"
#include "qel/port.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <csignal>
#include <thread>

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
// fill a pipe nobody reads.
Ended run_to_end(std::vector<std::string> args)
{
    args.insert(args.begin(), QEL_APP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::memfd_create("qel-out", MFD_CLOEXEC);
    const int err = ::memfd_create("qel-err", MFD_CLOEXEC);
    Ended ended;
    const pid_t pid = out < 0 || err < 0 ? -1 : ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execv(argv[0], argv.data());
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
        {{"request"}, "ENDPOINT is required"},
        {{"request", "tcp://127.0.0.1:1"}, "SERVICE is required"},
        {{"mmi", "tcp://127.0.0.1:1", "echo", "--query", "service"}, "mmi."},
        {{"broker", "tcp://127.0.0.1:1", "--socket", "dealer"}, "--socket"},
        {{"broker", "tcp://127.0.0.1:1", "--max-queued-bytes", "0"}, "--max-queued-bytes"},
        {{"broker", "tcp://127.0.0.1:1", "--max-queued-bytes", "lots"}, "--max-queued-bytes"},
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

    Child once = qel_cmd({"peers", "--once", "--wait", "1500"});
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
    EXPECT_TRUE(exited_cleanly(live)) << "Ctrl-C must end qel peers cleanly";
}

TEST(QelApp, request_and_mmi_through_broker_and_echo)
{
    const std::string endpoint = qel_test::free_tcp_endpoint();
    Child broker = qel_cmd({"broker", endpoint});
    ASSERT_TRUE(broker.wait_line("broker on", 5s));
    Child echo = qel_cmd({"echo", endpoint});
    ASSERT_TRUE(echo.wait_line("worker for", 5s));

    Child req = qel_cmd({"request", endpoint, "echo", "hello", "", "world"});
    EXPECT_EQ(all_lines(req), (std::vector<std::string>{"hello", "", "world"}));
    EXPECT_TRUE(exited_cleanly(req));

    Child yes = qel_cmd({"mmi", endpoint, "echo"});
    EXPECT_EQ(all_lines(yes), std::vector<std::string>{"200"});
    Child no = qel_cmd({"mmi", endpoint, "nobody"});
    EXPECT_EQ(all_lines(no), std::vector<std::string>{"404"});
    Child other = qel_cmd({"mmi", endpoint, "echo", "--query", "mmi.nothing"});
    EXPECT_EQ(all_lines(other), std::vector<std::string>{"501"});

    echo.signal(SIGINT);
    broker.signal(SIGINT);
    EXPECT_TRUE(exited_cleanly(echo, 10s));
    EXPECT_TRUE(exited_cleanly(broker, 10s));
}

TEST(QelApp, send_and_recv_move_a_flow_of_1000_messages)
{
    REQUIRE_PRIVATE_NETNS();
    Child recv = qel_cmd({"recv", "--name", "app-sink", "--credit", "7"});
    ASSERT_TRUE(recv.wait_line("node app-sink waiting", 10s));
    Child send = qel_cmd({"send", "app-sink", "--count", "1000", "--size", "100", "--credit", "20"});
    std::string sent, received;
    EXPECT_TRUE(send.wait_line("sent 1000 messages, 100000 bytes", 30s, &sent));
    EXPECT_TRUE(recv.wait_line("received 1000 messages, 100000 bytes", 30s, &received));
    EXPECT_TRUE(exited_cleanly(send));
    EXPECT_TRUE(exited_cleanly(recv));
}

// Credit paid back in batches: every message still arrives and the flow still ends, also
// with a batch above the credit and a count that is no multiple of it.
TEST(QelApp, recv_with_a_pay_batch_takes_the_whole_flow)
{
    REQUIRE_PRIVATE_NETNS();
    Child recv = qel_cmd({"recv", "--name", "app-batch", "--credit", "8", "--pay-batch", "50"});
    ASSERT_TRUE(recv.wait_line("node app-batch waiting", 10s));
    Child send = qel_cmd({"send", "app-batch", "--count", "301", "--size", "10", "--credit", "8"});
    EXPECT_TRUE(send.wait_line("sent 301 messages, 3010 bytes", 30s));
    EXPECT_TRUE(recv.wait_line("received 301 messages, 3010 bytes", 30s));
    EXPECT_TRUE(exited_cleanly(send));
    EXPECT_TRUE(exited_cleanly(recv));
}
