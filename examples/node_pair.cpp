// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Two nodes in two processes: "greeter" with a SERVER port that binds by default, and
// "caller" with a CLIENT port that connects to greeter's port by node and port name.
// The caller sends a few messages; the greeter answers each through the same port.
//
//   node_pair                 forks: the child is the greeter, the parent the caller
//   node_pair greeter|caller  one role (start both, in any order)
//   node_pair ... COUNT       number of messages (default 5)
//
// Discovery runs over loopback by default (ZSYS_INTERFACE=lo unless set), with both nodes
// bound on 127.0.0.1. Discovery broadcasts, so try it in a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up && ./node_pair'
#include "qel/main.hpp"
#include "qel/node.hpp"

#include <spdlog/spdlog.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qel;

namespace {

int greeter(int count)
{
    Node node("greeter", 1, "127.0.0.1");
    auto port = node.port("hello", ZMQ_SERVER);
    port->bind();  // the first free TCP port from 49152
    node.online();
    std::printf("greeter: online at %s\n",
                port->socket().get(zmq::sockopt::last_endpoint).c_str());
    for (int answered = 0; answered < count && !interrupted();) {
        Message msg;
        if (!port->recv(msg, time_unit_t{1000})) {
            continue;
        }
        std::printf("greeter: got \"%s\" from origin %llu\n", msg.label().c_str(),
                    static_cast<unsigned long long>(msg.origin()));
        msg.set_label("hello back to " + msg.label());
        port->send(msg);  // the message still holds the caller's identity
        ++answered;
    }
    sleep_ms(std::chrono::milliseconds(200));  // let the last answer leave
    return 0;
}

int caller(int count)
{
    Node node("caller", 2, "127.0.0.1");
    auto port = node.port("ask", ZMQ_CLIENT);
    port->connect("greeter", "hello");
    node.online();  // waits until "greeter" is discovered (Ctrl-C leaves)
    for (int i = 0; i < count && !interrupted(); ++i) {
        Message msg("HELO");
        msg.set_label("message " + std::to_string(i));
        port->send(msg);
        Message reply;
        if (!port->recv(reply, time_unit_t{5000})) {
            std::fprintf(stderr, "caller: no answer\n");
            return 1;
        }
        std::printf("caller: \"%s\" from origin %llu\n", reply.label().c_str(),
                    static_cast<unsigned long long>(reply.origin()));
    }
    return 0;
}

int run(const std::string& role, int count)
{
    try {
        return role == "greeter" ? greeter(count) : caller(count);
    }
    catch (const std::exception& err) {
        std::fprintf(stderr, "%s: %s\n", role.c_str(), err.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string role = argc > 1 ? argv[1] : "";
    int count = 5;
    if (!role.empty() && role != "greeter" && role != "caller") {
        count = std::atoi(role.c_str());
        role.clear();
    }
    else if (argc > 2) {
        count = std::atoi(argv[2]);
    }
    if (count <= 0) {
        std::fprintf(stderr, "usage: node_pair [greeter|caller] [COUNT]\n");
        return 2;
    }
    setenv("ZSYS_INTERFACE", "lo", 0);
    init_all();
    // Results only: the library's warnings (an echo worker's "got null request" on each
    // heartbeat, for one) would land among them. SPDLOG_LEVEL still rules.
    if (std::getenv("SPDLOG_LEVEL") == nullptr) spdlog::set_level(spdlog::level::err);
    if (!role.empty()) {
        return run(role, count);
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        const int child_rc = run("greeter", count);
        std::fflush(stdout);
        std::_Exit(child_rc);
    }
    const int rc = run("caller", count);
    int status = 0;
    waitpid(pid, &status, 0);
    const int child_rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return rc != 0 ? rc : child_rc;
}
