// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Secure mode under attack, one fault per test (or per row): the allow directory's odd
// files, revocation of established sessions at each kind of victim, presence forged by
// beacons or by another key's connection, idle connections, strangers, noise, and the byte
// bound of a data port.
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"
#include "qel/gossip.hpp"
#include "qel/metrics.hpp"
#include "qel/port.hpp"
#include "qel/security.hpp"
#include "qel/zre.hpp"

#include "core/sockopt.hpp"

#include "security/allow_list.hpp"
#include "security/cert_file.hpp"
#include "security/curve.hpp"
#include "discovery/gossip/client.hpp"
#include "discovery/zre/codec.hpp"
#include "zre_fake.hpp"

#include "qel_test/free_endpoint.hpp"
#include "qel_test/log_capture.hpp"
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

const qel_test::PrivateNetnsAtStart private_netns;

using namespace qel;
using qel_test::LogCapture;
namespace gossip = qel::gossip;
using qel_test::expect_event;
using qel_test::send_datagram;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Key pairs in a private directory: the server's, alice's, bob's and mallory's.
struct Keys {
    fs::path dir;
    std::string server_pub, alice_pub, bob_pub, mallory_pub;

    Keys()
    {
        char tmpl[] = "/tmp/qel-secfault-XXXXXX";
        dir = ::mkdtemp(tmpl);
        server_pub = keygen((dir / "server").string());
        alice_pub = keygen((dir / "alice").string());
        bob_pub = keygen((dir / "bob").string());
        mallory_pub = keygen((dir / "mallory").string());
    }
    ~Keys() { fs::remove_all(dir); }
    std::string cert(const std::string& who) const { return (dir / who).string(); }
    // A fresh allow directory holding the public certs of `who`.
    fs::path allow(const std::string& name, const std::vector<std::string>& who) const
    {
        const fs::path d = dir / name;
        fs::remove_all(d);
        fs::create_directory(d);
        for (const auto& w : who) fs::copy_file(cert(w), d / w);
        return d;
    }
    Security of(const std::string& who, const fs::path& allow) const
    {
        return Security::curve(cert(who), allow.string());
    }
    Security open(const std::string& who) const { return Security::curve(cert(who), "*"); }
    std::string secret(const std::string& who) const
    {
        std::ifstream in(cert(who) + "_secret");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return core::parse_cert(text).secret_z85;
    }
};

const Keys& keys()
{
    static const Keys k;
    return k;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

double metric(const std::string& name, const metrics::labels_t& labels)
{
    return metrics::sum(metrics::snapshot(), name, labels);
}

// Waits until pred() holds, for at most `wait`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string raw_key(const std::string& z85)
{
    const auto k = core::curve_key_of(z85);
    return std::string(reinterpret_cast<const char*>(k->data()), k->size());
}

zre::raw_uuid_t raw_uuid(const std::string& hex)
{
    zre::raw_uuid_t u{};
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return u;
}

}  // namespace

// ---- the allow directory (findings 1 and 2) ----

struct DirCase {
    const char* name;
    // Makes the directory's content; bob's key is what is looked for.
    std::function<void(const fs::path&)> make;
    bool bob_admitted;
    std::size_t skipped;
    const char* logged;  // in the line about the skipped file
};

class AllowDirectory : public ::testing::TestWithParam<DirCase> {};

TEST_P(AllowDirectory, odd_files_are_skipped_once_and_never_crash_or_hang)
{
    const DirCase& c = GetParam();
    const fs::path d = keys().allow(std::string("dir-") + c.name, {});
    c.make(d);
    LogCapture log;
    core::AllowList list(d.string());
    EXPECT_EQ(list.admits(keys().bob_pub), c.bob_admitted) << c.name;
    EXPECT_EQ(list.skipped(), c.skipped) << c.name;
    if (c.logged[0] != '\0') EXPECT_EQ(count(log.text(), c.logged), 1u) << c.name << "\n" << log.text();
    // Read again and again: said once, while it stays.
    list.reload();
    list.reload();
    if (c.logged[0] != '\0') EXPECT_EQ(count(log.text(), c.logged), 1u) << c.name << "\n" << log.text();
    EXPECT_EQ(list.admits(keys().bob_pub), c.bob_admitted) << c.name;
    // The secret of a secret certificate in the directory never reaches the log.
    EXPECT_EQ(log.text().find(keys().secret("bob").substr(0, 12)), std::string::npos) << log.text();
}

const auto bob_as = [](const char* name) {
    return [name](const fs::path& d) { fs::copy_file(keys().cert("bob"), d / name); };
};

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowDirectory,
    ::testing::Values(
        DirCase{"plain_name", bob_as("bob"), true, 0, ""},
        DirCase{"pub_suffix", bob_as("bob.pub"), true, 0, ""},
        DirCase{"cert_suffix", bob_as("bob.cert"), true, 0, ""},
        // Finding 1: the same certificate twice aborted CZMQ's store.
        DirCase{"duplicate", [](const fs::path& d) { bob_as("bob")(d); bob_as("bob.pub")(d); }, true, 1,
                "skipped bob.pub: repeats a key"},
        DirCase{"copy_in_subdirectory",
                [](const fs::path& d) { fs::create_directory(d / "old"); bob_as("old/bob")(d); }, false, 1,
                "skipped old: a directory"},
        // Finding 2: a renamed file went on admitting.
        DirCase{"revoked_suffix", bob_as("bob.revoked"), false, 1, "skipped bob.revoked: a suffix"},
        DirCase{"backup_suffix", bob_as("bob.old"), false, 1, "skipped bob.old: a suffix"},
        DirCase{"hidden", bob_as(".bob"), false, 1, "skipped .bob: hidden"},
        DirCase{"secret_suffix", bob_as("bob_secret"), false, 1, "skipped bob_secret"},
        DirCase{"secret_certificate",
                [](const fs::path& d) { fs::copy_file(keys().cert("bob") + "_secret", d / "bob"); }, false, 1,
                "skipped bob: holds a secret key"},
        // Finding 1: symlink loops aborted or spun at 62 % CPU.
        DirCase{"symlink_loop", [](const fs::path& d) { fs::create_directory_symlink(".", d / "loop1"); }, false, 1,
                "skipped loop1: a symlink"},
        DirCase{"two_symlink_loops",
                [](const fs::path& d) {
                    fs::create_directory_symlink(".", d / "loop1");
                    fs::create_directory_symlink("..", d / "loop2");
                },
                false, 2, "skipped loop2: a symlink"},
        DirCase{"symlink_out_of_the_directory",
                [](const fs::path& d) { fs::create_symlink(keys().cert("bob"), d / "bob"); }, false, 1,
                "skipped bob: a symlink"},
        DirCase{"symlink_inside_the_directory",
                [](const fs::path& d) {
                    bob_as(".hidden-bob")(d);
                    fs::create_symlink(".hidden-bob", d / "bob");
                },
                false, 2, "skipped bob: a symlink"},
        // Finding 1: a 1 MB text file.
        DirCase{"large_file",
                [](const fs::path& d) {
                    std::ofstream(d / "big") << std::string(1 << 20, 'x');
                    bob_as("bob")(d);
                },
                true, 1, "skipped big: larger than"},
        DirCase{"fifo", [](const fs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, false, 1,
                "skipped pipe: not a regular file"},
        DirCase{"damaged_key",
                [](const fs::path& d) {
                    std::ofstream(d / "bob") << "curve\n    public-key = \"" << keys().bob_pub.substr(0, 39) << "\"\n";
                },
                false, 1, "skipped bob: no valid public-key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AllowDirectoryLive, files_copied_in_and_removed_while_serving_are_picked_up_without_a_crash)
{
    const fs::path d = keys().allow("live", {"server"});
    Port server("serve", ZMQ_SERVER, "127.0.0.1", keys().of("server", d));
    server.bind("tcp://127.0.0.1:*");
    const auto address = server.do_binds().at("qel.port.serve.address");
    server.online();
    const auto gets_in = [&](const std::string& who) {
        Port client("ask", ZMQ_CLIENT, "127.0.0.1", keys().open(who));
        client.connect_with_key(address, keys().server_pub);
        client.online();
        Message m("PING");
        if (!client.send(m, time_unit_t{1000})) return false;
        Message got;
        return server.recv(got, time_unit_t{1500});
    };
    // cp bob allow/bob, then allow/bob-laptop: the second copy aborted the process.
    fs::copy_file(keys().cert("bob"), d / "bob");
    EXPECT_TRUE(eventually([&] { return gets_in("bob"); }, 5s));
    fs::copy_file(keys().cert("bob"), d / "bob-laptop");
    fs::create_directory_symlink(".", d / "loop1");
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * core::ALLOW_RELOAD_MS));
    EXPECT_TRUE(gets_in("bob"));
    // Renamed out of the rule: no longer admitted (the other copy goes too).
    fs::rename(d / "bob", d / "bob.revoked");
    fs::remove(d / "bob-laptop");
    EXPECT_TRUE(eventually([&] { return !gets_in("bob"); }, 5s));
}

// Finding 3: the lookup reads a snapshot, never the directory.
TEST(AllowDirectoryLive, a_handshake_looks_up_a_snapshot_swapped_in_by_the_reader)
{
    const fs::path d = keys().allow("snapshot", {"bob"});
    core::AllowList list(d.string());
    ASSERT_TRUE(list.admits(keys().bob_pub));
    const auto gen = list.generation();
    fs::remove(d / "bob");
    // Until the reader has been round, lookups answer from what it read.
    EXPECT_TRUE(eventually([&] { return list.generation() != gen; }, 5s));
    EXPECT_FALSE(list.admits(keys().bob_pub));
    EXPECT_EQ(list.size(), 0u);
}

// ---- revocation ends what is established (finding 4) ----

namespace {

// Alice's sessions end within 5 s of her file's removal at each victim.
struct Revocation {
    fs::path allow = keys().allow("revoke-" + std::to_string(::getpid()) + "-" + std::to_string(serial++),
                                  {"server", "alice"});
    void revoke() const { fs::remove(allow / "alice"); }
    static inline int serial = 0;
};

}  // namespace

TEST(SecureRevocationEnds, a_data_port_takes_nothing_more_of_a_revoked_key)
{
    const Revocation r;
    Port server("serve", ZMQ_SERVER, "127.0.0.1", keys().of("server", r.allow));
    server.bind("tcp://127.0.0.1:*");
    const auto address = server.do_binds().at("qel.port.serve.address");
    server.online();
    Port client("give", ZMQ_CLIENT, "127.0.0.1", keys().open("alice"));
    client.connect_with_key(address, keys().server_pub);
    client.online();
    Message m("DATA");
    ASSERT_TRUE(client.send(m, time_unit_t{2000}));
    Message got;
    ASSERT_TRUE(server.recv(got, time_unit_t{2000}));
    const double before = metric("qel_security_revoked_total", {{"what", "messages"}});
    r.revoke();
    // The established connection goes on sending; within 5 s the port stops taking it.
    const auto revoked = std::chrono::steady_clock::now();
    bool taken_late = false;
    while (std::chrono::steady_clock::now() - revoked < 7s) {
        Message more("DATA");
        ASSERT_TRUE(client.send(more, time_unit_t{1000}));
        Message in;
        const bool took = server.recv(in, time_unit_t{100});
        if (took && std::chrono::steady_clock::now() - revoked > 5s) taken_late = true;
    }
    EXPECT_FALSE(taken_late) << "a revoked key's messages were still taken after 5 s";
    EXPECT_GT(metric("qel_security_revoked_total", {{"what", "messages"}}), before);
}

TEST(SecureRevocationEnds, a_broker_drops_a_revoked_worker)
{
    const Revocation r;
    const std::string address = qel_test::free_tcp_endpoint();
    zmq::context_t ctx;
    zmq::socket_t link(ctx, zmq::socket_type::pair);
    link.bind("inproc://revoke-broker");
    zmq::socket_t actor_end(ctx, zmq::socket_type::pair);
    actor_end.connect("inproc://revoke-broker");
    std::thread broker([&] {
        domo::broker_actor_with(actor_end, address, ZMQ_ROUTER, domo::BrokerOptions{}, keys().of("server", r.allow));
    });
    zmq::message_t ready;
    ASSERT_TRUE(link.recv(ready));
    zmq::socket_t wlink(ctx, zmq::socket_type::pair);
    wlink.bind("inproc://revoke-worker");
    zmq::socket_t wend(ctx, zmq::socket_type::pair);
    wend.connect("inproc://revoke-worker");
    std::thread worker([&] { domo::echo_worker_with(wend, address, ZMQ_DEALER, keys().server_pub, keys().open("alice")); });
    ASSERT_TRUE(wlink.recv(ready));
    // mmi.service: 200 while the worker is registered, 404 once it is dropped.
    const auto service_code = [&] {
        zmq::socket_t sock(ctx, zmq::socket_type::dealer);
        sock.set(zmq::sockopt::linger, 0);
        domo::Client client(sock, address, keys().server_pub, keys().of("server", r.allow));
        client.set_timeout(time_unit_t{2000});
        zmq::multipart_t body;
        body.addstr("echo");
        client.send("mmi.service", body);
        zmq::multipart_t reply;
        client.recv(reply);
        return reply.empty() ? std::string{} : reply.back().to_string();
    };
    EXPECT_TRUE(eventually([&] { return service_code() == "200"; }, 5s));
    r.revoke();
    EXPECT_TRUE(eventually([&] { return service_code() == "404"; }, 5s)) << "the revoked worker is still registered";
    // Its heartbeats and READY again are not taken: it stays out.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(service_code(), "404");
    wlink.send(zmq::message_t{}, zmq::send_flags::none);
    worker.join();
    link.send(zmq::message_t{}, zmq::send_flags::none);
    broker.join();
}

TEST(SecureRevocationEnds, a_gossip_hub_drops_a_revoked_client)
{
    const Revocation r;
    zre::GossipHub hub("tcp://127.0.0.1:*", keys().of("server", r.allow));
    const std::string endpoint = hub.endpoint();
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::set<std::string> joined;
    std::thread serving([&] {
        while (!stop) {
            for (const auto& c : hub.serve(50ms)) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (c.join) joined.insert(c.key);
            }
        }
    });
    // Stopped and joined however the test ends.
    struct Stopper {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Stopper()
        {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } stopper{stop, serving};
    const auto has = [&](const std::string& key) {
        const std::lock_guard<std::mutex> lock(mutex);
        return joined.count(key) != 0;
    };
    zmq::context_t ctx;
    const Security alice = keys().open("alice");
    std::vector<std::unique_ptr<gossip::Client>> clients;
    const auto drive = [&](std::chrono::milliseconds wait, const std::function<bool()>& until) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end && !until()) {
            for (auto& c : clients) {
                auto items = c->items();
                zmq::poll(items.data(), items.size(), std::chrono::milliseconds(10));
                c->handle(items.data(), items.size());
                c->tick();
            }
        }
        return until();
    };
    clients.push_back(std::make_unique<gossip::Client>(
        ctx, std::vector<std::string>{endpoint}, "KEY-before", "tcp://1.2.3.4:5|" + keys().alice_pub, "alice",
        [](const std::string&, const std::string&) {}, alice.curve_state(),
        std::map<std::string, std::string>{{"", keys().server_pub}}));
    ASSERT_TRUE(drive(5s, [&] { return has("KEY-before"); }));
    const double before = metric("qel_security_revoked_total", {{"what", "sessions"}});
    r.revoke();
    EXPECT_TRUE(drive(5s, [&] { return metric("qel_security_revoked_total", {{"what", "sessions"}}) > before; }));
    // What its connection says from now on is not taken.
    clients.push_back(std::make_unique<gossip::Client>(
        ctx, std::vector<std::string>{endpoint}, "KEY-after", "tcp://1.2.3.4:6|" + keys().alice_pub, "alice2",
        [](const std::string&, const std::string&) {}, alice.curve_state(),
        std::map<std::string, std::string>{{"", keys().server_pub}}));
    EXPECT_FALSE(drive(2s, [&] { return has("KEY-after"); }));
}

TEST(SecureRevocationEnds, a_mailbox_drops_a_revoked_peer)
{
    REQUIRE_PRIVATE_NETNS();
    const Revocation r;
    zre::Agent observer("observer");
    observer.set_security(keys().of("server", r.allow));
    ASSERT_EQ(observer.start(), 0);
    zre::Agent alice("alice");
    alice.set_security(keys().of("alice", keys().allow("alice-allows", {"server"})));
    ASSERT_EQ(alice.start(), 0);
    ASSERT_TRUE(expect_event(observer, zre::event_e::enter, alice.uuid(), 10s));
    r.revoke();
    EXPECT_TRUE(expect_event(observer, zre::event_e::exit, alice.uuid(), 5s)) << "the revoked peer stayed";
    // Its beacons and its connection do not bring it back.
    EXPECT_FALSE(expect_event(observer, zre::event_e::enter, alice.uuid(), 3s));
}

// ---- presence bound to keys (finding 5) ----

namespace {

struct Pair {
    fs::path allow = keys().allow("presence", {"server", "alice", "mallory"});
    zre::Agent observer{"observer"};
    zre::Agent alice{"alice"};
    Pair()
    {
        observer.set_security(keys().of("server", allow));
        alice.set_security(keys().of("alice", allow));
        EXPECT_EQ(observer.start(), 0);
        EXPECT_EQ(alice.start(), 0);
    }
};

}  // namespace

TEST(SecurePresence, a_forged_beacon_makes_no_known_peer_leave_or_move)
{
    REQUIRE_PRIVATE_NETNS();
    Pair p;
    ASSERT_TRUE(expect_event(p.observer, zre::event_e::enter, p.alice.uuid(), 10s));
    const auto uuid = raw_uuid(p.alice.uuid());
    const std::string key = raw_key(keys().alice_pub);
    for (int i = 0; i < 10; ++i) {
        send_datagram(zre::encode_beacon(zre::Beacon{uuid, 0, key}));
        send_datagram(zre::encode_beacon(zre::Beacon{uuid, 40000, key}));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(expect_event(p.observer, zre::event_e::exit, p.alice.uuid(), 2s))
        << "a forged beacon made a known peer leave";
}

TEST(SecurePresence, a_connection_with_another_key_cannot_speak_for_a_peer)
{
    REQUIRE_PRIVATE_NETNS();
    LogCapture log;
    Pair p;
    ASSERT_TRUE(expect_event(p.observer, zre::event_e::enter, p.alice.uuid(), 10s));
    // Mallory is admitted, but alice's UUID is not hers.
    zmq::context_t ctx;
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    const auto uuid = raw_uuid(p.alice.uuid());
    dealer.set(zmq::sockopt::routing_id,
               std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size()));
    keys().open("mallory").client(dealer, keys().server_pub, "observer");
    dealer.connect(p.observer.endpoint());
    for (const auto id : {zre::msgid_e::ping, zre::msgid_e::goodbye}) {
        zre::Message m;
        m.id = id;
        m.sequence = 999;
        dealer.send(zmq::buffer(zre::encode(m)), zmq::send_flags::none);
    }
    EXPECT_FALSE(expect_event(p.observer, zre::event_e::exit, p.alice.uuid(), 3s))
        << "another key's connection made the observer drop the peer";
    EXPECT_TRUE(log.contains("that peer announced key " + short_key(keys().alice_pub))) << log.text();
}

// ---- strangers learn nothing (finding 8) ----

TEST(SecureStrangers, a_secure_node_greets_only_keys_it_admits)
{
    REQUIRE_PRIVATE_NETNS();
    zre::Agent observer("observer");
    observer.set_security(keys().of("server", keys().allow("strangers", {"server"})));
    ASSERT_EQ(observer.start(), 0);
    // Mallory admits anyone: the observer's HELLO would reach her.
    zre::Agent stranger("stranger");
    stranger.set_security(keys().open("mallory"));
    ASSERT_EQ(stranger.start(), 0);
    EXPECT_FALSE(expect_event(stranger, zre::event_e::enter, observer.uuid(), 4s)) << "the stranger met the observer";
}

// ---- idle connections (finding 6) ----

TEST(SecureIdleConnections, the_descriptor_limit_is_raised_and_idle_handshakes_time_out)
{
    const fs::path d = keys().allow("idle", {"server", "alice"});
    Port server("serve", ZMQ_SERVER, "127.0.0.1", keys().of("server", d));
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
    server.bind("tcp://127.0.0.1:*");
    const auto address = server.do_binds().at("qel.port.serve.address");
    server.online();
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Never a byte from us: the port hangs up well before libzmq's 30 s.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = 1;
    while (n > 0) n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << "an idle connection was not closed within 15 s";
    ::close(fd);
}

TEST(SecureIdleConnections, a_secure_port_stays_reachable_under_5000_idle_connections)
{
    REQUIRE_PRIVATE_NETNS();
    const fs::path d = keys().allow("idle5000", {"server", "alice"});
    Port server("serve", ZMQ_SERVER, "127.0.0.1", keys().of("server", d));
    server.bind("tcp://127.0.0.1:*");
    const auto address = server.do_binds().at("qel.port.serve.address");
    server.online();
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 12000) GTEST_SKIP() << "hard descriptor limit " << lim.rlim_max << " below the test's need";
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    // The attacker: a child of its own, 5,000 connections that never send a byte,
    // reopened as the port closes them, until told to stop.
    int ready[2];
    int stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(stop[1]);
        std::vector<int> fds(5000, -1);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Non-blocking connects: the listen backlog, not this loop, sets the pace.
        const auto open_one = [&to] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
                errno != EINPROGRESS) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        for (auto& fd : fds) fd = open_one();
        // Most of them through the backlog before the legitimate client comes.
        ::usleep(1000000);
        (void)::write(ready[1], "r", 1);
        while (true) {
            pollfd pf{stop[0], POLLIN, 0};
            if (::poll(&pf, 1, 500) != 0) ::_exit(0);
            for (auto& fd : fds) {
                char b;
                if (fd < 0 || ::recv(fd, &b, 1, MSG_DONTWAIT) == 0) {
                    if (fd >= 0) ::close(fd);
                    fd = open_one();
                }
            }
        }
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    // More connections are held open than the 1,024 descriptors of a default soft limit
    // allow (so many idle connections locked a node out before).
    EXPECT_TRUE(eventually([] { return metric("qel_port_connections", {{"port", "serve"}}) > 1100; }, 20s))
        << metric("qel_port_connections", {{"port", "serve"}}) << " connections accepted";
    Port client("ask", ZMQ_CLIENT, "127.0.0.1", keys().open("alice"));
    client.connect_with_key(address, keys().server_pub);
    client.online();
    Message m("PING");
    EXPECT_TRUE(client.send(m, time_unit_t{10000}));
    Message got;
    EXPECT_TRUE(server.recv(got, time_unit_t{10000})) << "the port was unreachable under idle connections";
    ::close(stop[1]);
    int st = 0;
    ::waitpid(child, &st, 0);
    ::close(ready[0]);
}

// ---- noise and counts (finding 10) ----

TEST(SecureNoise, a_plain_node_beaconing_is_said_once_and_refusals_are_counted_by_reason)
{
    REQUIRE_PRIVATE_NETNS();
    LogCapture log;
    zre::Agent observer("observer");
    observer.set_security(keys().of("server", keys().allow("noise", {"server"})));
    observer.set_interval(200ms);
    ASSERT_EQ(observer.start(), 0);
    zre::Agent plain("plain");
    plain.set_interval(200ms);
    ASSERT_EQ(plain.start(), 0);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count(log.text(), "plain (version 1) beacon"), 1u) << log.text();
    // Handshakes refused, by reason: a plain peer and a key not allowed.
    const double no_curve = metric("qel_security_handshakes_refused_total", {{"reason", "no_curve"}});
    const double not_allowed = metric("qel_security_handshakes_refused_total", {{"reason", "not_allowed"}});
    zmq::context_t ctx;
    {
        zmq::socket_t s(ctx, zmq::socket_type::dealer);
        s.set(zmq::sockopt::linger, 0);
        s.connect(observer.endpoint());
        (void)s.send(zmq::str_buffer("x"), zmq::send_flags::dontwait);
        EXPECT_TRUE(eventually([&] { return metric("qel_security_handshakes_refused_total",
                                                   {{"reason", "no_curve"}}) > no_curve; }, 5s));
    }
    {
        zmq::socket_t s(ctx, zmq::socket_type::dealer);
        s.set(zmq::sockopt::linger, 0);
        keys().open("mallory").client(s, keys().server_pub, "observer");
        s.connect(observer.endpoint());
        EXPECT_TRUE(eventually([&] { return metric("qel_security_handshakes_refused_total",
                                                   {{"reason", "not_allowed"}}) > not_allowed; }, 5s));
    }
}

// ---- the byte bound of a data port (finding 11) ----

TEST(SecureMessageBytes, a_data_port_refuses_a_message_over_its_byte_bound_and_counts_it)
{
    LogCapture log;
    const fs::path d = keys().allow("bytes", {"server", "alice"});
    Port server("serve", ZMQ_SERVER, "127.0.0.1", keys().of("server", d));
    EXPECT_EQ(server.max_message_bytes(), std::int64_t{1} << 30);
    server.set_max_message_bytes(1 << 20);
    server.bind("tcp://127.0.0.1:*");
    const auto address = server.do_binds().at("qel.port.serve.address");
    server.online();
    Port client("give", ZMQ_CLIENT, "127.0.0.1", keys().open("alice"));
    client.connect_with_key(address, keys().server_pub);
    client.online();
    Message big("BIG ");
    big.add(zmq::message_t(std::string(2 << 20, 'x')));
    ASSERT_TRUE(client.send(big, time_unit_t{2000}));
    Message got;
    EXPECT_FALSE(server.recv(got, time_unit_t{1500})) << "a message over the bound was taken";
    ASSERT_NE(server.counters(), nullptr);
    EXPECT_EQ(metrics::sum(metrics::snapshot(), "qel_port_messages_refused_total",
                           {{"port", "serve"}, {"reason", "too_large"}}),
              1.0);
    EXPECT_TRUE(log.contains("[port serve] refused 1 message(s) over its bounds")) << log.text();
    // The peer reconnects and what fits gets through.
    EXPECT_TRUE(eventually([&] {
        Message s("OK  ");
        s.add(zmq::message_t(std::string(512 << 10, 'y')));
        client.send(s, time_unit_t{500});
        Message in;
        return server.recv(in, time_unit_t{500});
    }, 10s));
}

TEST(SecureMessageBytes, the_environment_sets_the_byte_bound_of_every_port)
{
    ::setenv("QEL_PORT_MAX_MESSAGE_BYTES", "65536", 1);
    Port a("a", ZMQ_SERVER);
    ::setenv("QEL_PORT_MAX_MESSAGE_BYTES", "-1", 1);
    Port none("none", ZMQ_SERVER);
    ::setenv("QEL_PORT_MAX_MESSAGE_BYTES", "lots", 1);
    Port bad("bad", ZMQ_SERVER);
    ::unsetenv("QEL_PORT_MAX_MESSAGE_BYTES");
    EXPECT_EQ(a.max_message_bytes(), 65536);
    // On the socket as the whole-message bound; libzmq's per-part bound stays unset.
    EXPECT_EQ(a.socket().get(qel::core::whole_message_bytes), 65536);
    EXPECT_EQ(a.socket().get(zmq::sockopt::maxmsgsize), -1);
    EXPECT_EQ(none.max_message_bytes(), -1);
    EXPECT_EQ(bad.max_message_bytes(), std::int64_t{1} << 30);
    EXPECT_THROW(a.set_max_message_bytes(-2), std::invalid_argument);
}

// ---- secrets (finding 9) ----

TEST(SecureSecrets, no_error_repeats_any_part_of_a_pasted_or_damaged_secret)
{
    const std::string secret = keys().secret("alice");
    const fs::path d = keys().allow("secrets", {"server"});
    // A damaged secret-key line, in a file CZMQ printed whole on stdout.
    const std::string damaged = (keys().dir / "damaged").string();
    {
        std::ofstream(damaged + "_secret") << "curve\n    public-key = \"" << keys().alice_pub
                                           << "\"\n    secret-key = \"" << secret << "x\"\n";
        ::chmod((damaged + "_secret").c_str(), 0600);
    }
    const std::vector<std::string> given = {secret + " ", secret.substr(0, 39), secret + "\n", damaged};
    for (const auto& g : given) {
        try {
            Security::curve(g, d.string());
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
                ASSERT_EQ(text.find(secret.substr(i, 8)), std::string::npos) << text;
        }
        try {
            (void)read_server_key(g);
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
                ASSERT_EQ(text.find(secret.substr(i, 8)), std::string::npos) << text;
        }
    }
    // keygen's errors name its target the same way: a secret pasted as the path, under a
    // parent that is a plain file, and again where the pair exists already.
    const fs::path plain = keys().dir / "plain-file";
    std::ofstream(plain.string()) << "not a directory\n";
    const fs::path existing = keys().dir / "existing-pair";
    fs::create_directories(existing);
    for (const auto& target : {plain.string() + "/" + secret, existing.string() + "/" + secret}) {
        if (target.rfind(existing.string(), 0) == 0) {
            fs::create_directories(fs::path(target).parent_path());
            std::ofstream(target) << "in the way\n";
        }
        try {
            (void)keygen(target);
            ADD_FAILURE() << "keygen wrote " << target;
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
                ASSERT_EQ(text.find(secret.substr(i, 8)), std::string::npos) << text;
        }
    }
}

TEST(SecureSecrets, keygen_never_writes_through_a_symlink)
{
    const fs::path d = keys().dir / "keygen-links";
    fs::create_directories(d);
    const fs::path target = d / "elsewhere";
    fs::create_symlink(target, d / "me_secret");  // dangling
    try {
        keygen((d / "me").string());
        ADD_FAILURE() << "keygen wrote through a symlink";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((d / "me_secret").string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(d / "me")) << "the public half stayed behind";
    fs::create_symlink(target, d / "you");
    EXPECT_THROW(keygen((d / "you").string()), std::runtime_error);
    EXPECT_FALSE(fs::exists(target));
}
