// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel peers: who is on the discovery network, with their ports and headers.
#include "cli.hpp"
#include "gossip_env.hpp"

#include "qel/security.hpp"

#include "qel/peer.hpp"
#include "qel/util.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace qel::cli {

namespace {

// Joins discovery as a peer of its own and prints the other nodes, either live or as one snapshot.
// The live mode polls in slices, compares the current peer set with the one last shown and reports
// the difference; --once only polls until its deadline and prints what is there then. Both modes
// print through node_json or print_node, which share split_headers to turn flat headers into
// ports. The options are filled by the parser and read when the command runs.
struct PeersOptions {
    bool once = false;
    bool as_json = false;
    long wait_ms = 2000;
    std::string name;
};

// One port, gathered from several headers. address may hold several endpoints separated by spaces;
// other keeps the leaves that are neither socket nor address.
struct PortView {
    std::string socket;
    std::string address;
    headerset_t other;
};

// Splits "qel.port.<port>.<leaf>" headers into ports; the rest stays as plain headers.
void split_headers(const headerset_t& headers, std::map<std::string, PortView>& ports,
                   headerset_t& plain)
{
    const std::string prefix = "qel.port.";
    for (const auto& [key, value] : headers) {
        // The last dot, so a port name may hold dots itself: qel.port.a.b.socket is leaf socket of
        // port a.b.
        const auto dot = key.rfind('.');
        // The prefix has 9 characters. In qel.port.echo.socket the last dot is at 13, giving port
        // echo; in qel.port.echo it is at 8, and in qel.port..socket at 9, so both lack a port
        // name or a leaf and stay plain headers.
        if (key.compare(0, prefix.size(), prefix) != 0 || dot <= prefix.size()) {
            plain[key] = value;
            continue;
        }
        const std::string port = key.substr(prefix.size(), dot - prefix.size());
        const std::string leaf = key.substr(dot + 1);
        // Creates the port at its first leaf, so a port that announces only extra headers is
        // listed too, with an empty socket and address.
        auto& view = ports[port];
        if (leaf == "socket")
            view.socket = value;
        else if (leaf == "address")
            view.address = value;
        else
            view.other[leaf] = value;
    }
}

// event is null for a snapshot, whose objects then carry no "event" member; "key" likewise appears
// only when the node announces a public key.
json node_json(const char* event, const uuid_t& uuid, const peer_info_t& info)
{
    std::map<std::string, PortView> ports;
    headerset_t plain;
    split_headers(info.headers, ports, plain);
    json jports = json::object();
    for (const auto& [name, view] : ports) {
        json addrs = json::array();
        size_t start = 0;
        while (start < view.address.size()) {
            const auto sp = view.address.find(' ', start);
            const auto end = sp == std::string::npos ? view.address.size() : sp;
            if (end > start) addrs.push_back(view.address.substr(start, end - start));
            start = end + 1;
        }
        jports[name] = {{"socket", view.socket}, {"addresses", addrs}, {"headers", view.other}};
    }
    json j = {{"uuid", uuid}, {"name", info.nick}, {"ports", jports}, {"headers", plain}};
    if (event != nullptr) j["event"] = event;
    const auto key = info.headers.find(PUBLIC_KEY_HEADER);
    if (key != info.headers.end()) j["key"] = short_key(key->second);
    return j;
}

void print_node(const char* mark, const uuid_t& uuid, const peer_info_t& info)
{
    const auto key = info.headers.find(PUBLIC_KEY_HEADER);
    if (key == info.headers.end())
        std::printf("%s %s  (%s)\n", mark, info.nick.c_str(), uuid.c_str());
    else  // secure mode: the node's key, short
        std::printf("%s %s  (%s)  key %s\n", mark, info.nick.c_str(), uuid.c_str(),
                    short_key(key->second).c_str());
    // A node that left gets its first line only; "+" and "*" go on to ports and headers.
    if (mark[0] == '-') return;
    std::map<std::string, PortView> ports;
    headerset_t plain;
    split_headers(info.headers, ports, plain);
    for (const auto& [name, view] : ports) {
        std::printf("    port %-16s %-8s %s\n", name.c_str(), view.socket.c_str(),
                    view.address.empty() ? "(no address)" : view.address.c_str());
        for (const auto& [leaf, value] : view.other)
            std::printf("         %-16s %s = %s\n", "", leaf.c_str(), value.c_str());
    }
    for (const auto& [key, value] : plain) std::printf("    %s = %s\n", key.c_str(), value.c_str());
}

void report(bool as_json, const char* event, const uuid_t& uuid, const peer_info_t& info)
{
    if (as_json)
        std::printf("%s\n", node_json(event, uuid, info).dump().c_str());
    else
        print_node(std::string(event) == "enter" ? "+" : "-", uuid, info);
    // Each event is flushed at once, so that a program reading the pipe sees it live.
    std::fflush(stdout);
}

int run_peers(const PeersOptions& o)
{
    const bool once = o.once;
    const bool as_json = o.as_json;
    const auto wait = std::chrono::milliseconds(o.wait_ms);
    // The process id keeps the default names of several listeners on one host apart.
    const std::string nick = o.name.empty() ? "qel-peers-" + std::to_string(getpid()) : o.name;
    gossip_hubs();  // a malformed QEL_GOSSIP_CONNECT fails here, named

    Peer peer(nick, {});
    peerset_t shown;
    // Counted from after the peer is built, so its start-up does not use up the waiting time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!interrupted()) {
        // At most 200 units per poll, so that Ctrl-C is noticed soon on a quiet network.
        time_unit_t slice{200};
        if (once) {
            const auto left = std::chrono::duration_cast<time_unit_t>(
                deadline - std::chrono::steady_clock::now());
            // With --wait 250 the loop polls for 200 ms and then for about 50; with --wait 0 it
            // leaves before the first poll.
            if (left.count() <= 0) break;
            slice = std::min(slice, left);
        }
        // --once keeps polling without reporting, and its set is read after the loop.
        if (!peer.poll(slice) || once) continue;
        // Only UUIDs are compared: new headers of a node already shown print nothing.
        const peerset_t& now = peer.peers();
        for (const auto& [uuid, info] : now)
            if (shown.count(uuid) == 0) report(as_json, "enter", uuid, info);
        // The details of a node that left come from the old set, the only one that still has them,
        // so shown must not be replaced before this loop.
        for (const auto& [uuid, info] : shown)
            if (now.count(uuid) == 0) report(as_json, "exit", uuid, info);
        shown = now;
    }
    if (once) {
        const peerset_t& now = peer.peers();
        // Nobody seen because no hub could be asked is no snapshot.
        if (now.empty() && !interrupted()) {
            // Empty when no hub is configured or one accepts a connection; an empty network is
            // then a valid result, printed as 0 node(s).
            const std::string hubs = unanswered_gossip_hubs();
            if (!hubs.empty()) throw std::runtime_error("no node seen in " + std::to_string(o.wait_ms) + " ms: " + hubs);
        }
        for (const auto& [uuid, info] : now) {
            if (as_json)
                std::printf("%s\n", node_json(nullptr, uuid, info).dump().c_str());
            else
                print_node("*", uuid, info);
        }
        // Left out with --json, where each line must be a JSON object; an empty snapshot prints
        // nothing there.
        if (!as_json) std::printf("%zu node(s)\n", now.size());
    }
    return 0;
}

}  // namespace

std::vector<Command> add_peers_commands(CLI::App& qel)
{
    auto o = std::make_shared<PeersOptions>();
    CLI::App* sub = add_command(qel, "peers", "show the nodes on the discovery network, live",
        "Joins discovery and shows every node present with its ports (name, socket type,\n"
        "addresses) and other headers, updating as nodes enter (+) and leave (-), until\n"
        "Ctrl-C. Discovery uses every usable interface, or those ZSYS_INTERFACE names;\n"
        "with none, loopback.");
    // Without flag overrides, --once=false is a usage error.
    sub->add_flag("--once", o->once, "print one snapshot after --wait milliseconds and exit")
        ->disable_flag_override();
    sub->add_flag("--json", o->as_json, "one JSON object per event (or per node with --once)")
        ->disable_flag_override();
    // From no wait at all up to one hour.
    sub->add_option("--wait", o->wait_ms, "how long --once listens before printing, in ms")
        ->capture_default_str()
        ->check(CLI::Range(0L, 3600000L));
    sub->add_option("--name", o->name, "the name this listener announces (default qel-peers-<pid>)");
    return {{sub, [o] { return run_peers(*o); }}};
}

}  // namespace qel::cli
