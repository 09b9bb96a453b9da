// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Secure mode: keys in CZMQ's format, the settings and their errors, and admission by key
// on every kind of socket a process opens to peers: only an allowed key gets in, an
// unknown key and a plain peer are refused and logged a few times per second, a key
// removed from the allow list stops getting in, and no secret key is ever logged.
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/node.hpp"
#include "qel/peer.hpp"
#include "qel/port.hpp"
#include "qel/security.hpp"
#include "qel/zre.hpp"

#include "discovery/gossip/client.hpp"
#include "qel/gossip.hpp"
#include "discovery/zre/codec.hpp"

#include "qel_test/log_capture.hpp"
#include "qel_test/netns.hpp"

#include <czmq.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

const qel_test::PrivateNetnsAtStart private_netns;

using namespace qel;
using qel_test::LogCapture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Key pairs in a private directory: the server's, an allowed client's and an unknown
// one's, and an allow list holding the server's and the allowed client's public certs.
struct Keys {
    fs::path dir;
    fs::path allow;
    std::string server_pub, alice_pub, mallory_pub;

    Keys()
    {
        char tmpl[] = "/tmp/qel-security-XXXXXX";
        dir = ::mkdtemp(tmpl);
        allow = dir / "allow";
        fs::create_directory(allow);
        server_pub = keygen((dir / "server").string());
        alice_pub = keygen((dir / "alice").string());
        mallory_pub = keygen((dir / "mallory").string());
        fs::copy_file(dir / "server", allow / "server");
        fs::copy_file(dir / "alice", allow / "alice");
    }
    ~Keys() { fs::remove_all(dir); }
    std::string cert(const std::string& who) const { return (dir / who).string(); }
    Security of(const std::string& who) const { return Security::curve(cert(who), allow.string()); }
    // Secure, admitting any key: a stranger to our allow list who would admit us.
    Security open(const std::string& who) const { return Security::curve(cert(who), "*"); }
    // Every secret key (Z85) written, for the check that none is ever logged.
    std::vector<std::string> secrets() const
    {
        std::vector<std::string> out;
        for (const char* who : {"server", "alice", "mallory"}) {
            zcert_t* c = zcert_load(cert(who).c_str());
            out.emplace_back(zcert_secret_txt(c));
            zcert_destroy(&c);
        }
        return out;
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

// At most a few refusal lines per second of the run (the limiter lets three a second pass).
void expect_rate_limited(const std::string& log, const std::string& what,
                         std::chrono::steady_clock::duration took)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1;
    EXPECT_LE(count(log, what), static_cast<std::size_t>(3 * seconds + 3)) << log;
}

// The refusal of a plain peer at a CURVE server: once in the log with the peer's address
// and the owner's name, at most a few lines a second.
void expect_plain_refusal_logged(const std::string& log, const std::string& owner,
                                 std::chrono::steady_clock::duration took)
{
    EXPECT_NE(log.find("[" + owner + "] refused a connection from tcp://127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("no CURVE handshake"), std::string::npos) << log;
    expect_rate_limited(log, "no CURVE handshake", took);
}

enum class who_e { allowed, unknown, plain };
const char* who_name(who_e w)
{
    return w == who_e::allowed ? "allowed" : w == who_e::unknown ? "unknown" : "plain";
}
Security security_of(who_e w)
{
    switch (w) {
    case who_e::allowed: return keys().of("alice");
    case who_e::unknown: return keys().open("mallory");
    case who_e::plain: break;
    }
    return Security{};
}

}  // namespace

// ---- keys and settings ----

TEST(SecurityKeys, keygen_writes_czmq_certificates_with_a_private_secret_file)
{
    const auto path = keys().cert("alice");
    struct stat st {};
    ASSERT_EQ(::stat((path + "_secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // CZMQ reads both files: the secret one by zcert_load, the public one as a store entry.
    zcert_t* both = zcert_load(path.c_str());
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(keys().alice_pub, zcert_public_txt(both));
    EXPECT_NE(std::string(zcert_secret_txt(both)), std::string(40, '0'));
    zcert_destroy(&both);
    zcertstore_t* store = zcertstore_new(keys().allow.c_str());
    EXPECT_NE(zcertstore_lookup(store, keys().alice_pub.c_str()), nullptr);
    EXPECT_EQ(zcertstore_lookup(store, keys().mallory_pub.c_str()), nullptr);
    zcertstore_destroy(&store);
    EXPECT_THROW(keygen(path), std::runtime_error) << "an existing pair is not overwritten";
    EXPECT_EQ(read_server_key(path), keys().alice_pub);
    EXPECT_EQ(read_server_key(keys().alice_pub), keys().alice_pub);
    EXPECT_THROW(read_server_key("not a key"), std::runtime_error);
    // A secret file named as the server's key is refused, its key not repeated.
    try {
        read_server_key(path + "_secret");
        ADD_FAILURE() << "a secret certificate was taken as a server key";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + "_secret is a secret certificate: give the server's public "
                                                "certificate (the file without _secret) or its public key (40 Z85 "
                                                "characters)");
    }
}

// keygen on a fresh home failed without a reason, and a directory as its PATH was taken
// for a file name ("kg/ or kg/_secret exists already").
TEST(SecurityKeygen, directories_made_0700_a_directory_gets_the_hosts_name_failures_say_why)
{
    char tmpl[] = "/tmp/qel-keygen-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(keygen_target(dir + "/kg/"), dir + "/kg/" + host);
    EXPECT_EQ(keygen_target(dir + "/key"), dir + "/key");
    EXPECT_EQ(keygen(dir + "/kg/").size(), 40u);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/kg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(keygen_target(dir + "/kg"), dir + "/kg/" + host) << "an existing directory without the slash";
    EXPECT_EQ(::stat((dir + "/kg/" + host + "_secret").c_str(), &st), 0);
    const std::string long_name = dir + "/" + std::string(300, 'k');
    try {
        keygen(long_name);
        ADD_FAILURE() << "a name too long was written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write " + long_name + " and " + long_name + "_secret: File name too long");
    }
    ASSERT_EQ(::system(("rm -rf " + dir).c_str()), 0);
}

TEST(SecuritySettings, bad_settings_are_refused_with_a_clear_error)
{
    const Keys& k = keys();
    // A copy whose secret file others may read.
    const auto loose = (k.dir / "loose").string();
    fs::copy_file(k.cert("alice") + "_secret", loose + "_secret", fs::copy_options::overwrite_existing);
    ::chmod((loose + "_secret").c_str(), 0644);
    const auto pub_only = (k.dir / "pubonly").string();
    fs::copy_file(k.cert("alice"), pub_only, fs::copy_options::overwrite_existing);
    struct Case {
        std::string cert, allow, says;
    };
    const std::vector<Case> cases = {
        {loose, k.allow.string(), "readable by group or others"},
        {pub_only, k.allow.string(), "holds no secret key"},
        {(k.dir / "absent").string(), k.allow.string(), "no CURVE certificate"},
        {k.cert("alice"), (k.dir / "absent").string(), "is not a directory"},
        {k.cert("alice"), "", "allow list"},
    };
    for (const auto& c : cases) {
        try {
            Security::curve(c.cert, c.allow);
            ADD_FAILURE() << c.cert << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // A secret key pasted where its file belongs is refused without being repeated.
    const std::string pasted = k.secrets().at(1);
    try {
        Security::curve(pasted, k.allow.string());
        ADD_FAILURE() << "a key given as certificate file accepted";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("no CURVE certificate"), std::string::npos) << text;
        EXPECT_EQ(text.find(pasted), std::string::npos) << text;
    }
    // The environment: a certificate without an allow list names both variables.
    ::setenv("QEL_CURVE_CERT", k.cert("alice").c_str(), 1);
    ::unsetenv("QEL_CURVE_ALLOW");
    try {
        Security::from_environment();
        ADD_FAILURE() << "certificate without allow list accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("QEL_CURVE_CERT"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("QEL_CURVE_ALLOW"), std::string::npos) << e.what();
    }
    ::setenv("QEL_CURVE_ALLOW", "*", 1);
    const Security s = Security::from_environment();
    EXPECT_TRUE(s.secure());
    EXPECT_EQ(s.public_key(), k.alice_pub);
    ::unsetenv("QEL_CURVE_CERT");
    ::unsetenv("QEL_CURVE_ALLOW");
    EXPECT_FALSE(Security::from_environment().secure());
}

// ---- admission: ports and the broker ----

class SecureAdmission : public ::testing::TestWithParam<who_e> {};

TEST_P(SecureAdmission, flow_port_admits_only_the_allowed_key)
{
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const who_e who = GetParam();
    Port server("serve", ZMQ_SERVER, "127.0.0.1", keys().of("server"));
    server.bind("tcp://127.0.0.1:*");
    const auto address = server.do_binds().at("qel.port.serve.address");
    server.online();

    Port client("ask", ZMQ_CLIENT, "127.0.0.1", security_of(who));
    if (who == who_e::plain)
        client.connect(address);
    else
        client.connect_with_key(address, keys().server_pub);
    client.online();
    Message m("PING");
    const bool sent = client.send(m, time_unit_t{1500});
    Message got;
    const bool arrived = server.recv(got, time_unit_t{who == who_e::allowed ? 5000 : 500});
    EXPECT_EQ(sent, who == who_e::allowed) << who_name(who);
    EXPECT_EQ(arrived, who == who_e::allowed) << who_name(who);
    const auto text = log.text();
    if (who == who_e::unknown) {
        EXPECT_NE(text.find("refused 127.0.0.1 with key " + short_key(keys().mallory_pub)),
                  std::string::npos)
            << text;
    }
    if (who == who_e::plain) expect_plain_refusal_logged(text, "port serve", std::chrono::steady_clock::now() - start);
    expect_rate_limited(text, "refused", std::chrono::steady_clock::now() - start);
    for (const auto& secret : keys().secrets()) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST_P(SecureAdmission, broker_admits_only_the_allowed_key)
{
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const who_e who = GetParam();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(47000 + getpid() % 1000);
    zmq::context_t ctx;
    zmq::socket_t link(ctx, zmq::socket_type::pair);
    link.bind("inproc://broker-" + std::to_string(static_cast<int>(who)));
    zmq::socket_t actor_end(ctx, zmq::socket_type::pair);
    actor_end.connect("inproc://broker-" + std::to_string(static_cast<int>(who)));
    std::thread broker([&] {
        domo::broker_actor_with(actor_end, address, ZMQ_ROUTER, domo::BrokerOptions{},
                                keys().of("server"));
    });
    zmq::message_t ready;
    ASSERT_TRUE(link.recv(ready));
    {
        zmq::socket_t sock(ctx, zmq::socket_type::dealer);
        sock.set(zmq::sockopt::linger, 0);
        std::unique_ptr<domo::Client> client;
        if (who == who_e::plain)
            client = std::make_unique<domo::Client>(sock, address, std::string{}, Security{});
        else
            client = std::make_unique<domo::Client>(sock, address, keys().server_pub, security_of(who));
        client->set_timeout(time_unit_t{who == who_e::allowed ? 5000 : 1000});
        zmq::multipart_t body;
        body.addstr("echo");
        bool answered = false;
        try {
            client->send("mmi.service", body);
            zmq::multipart_t reply;
            client->recv(reply);
            answered = !reply.empty();
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(answered, who == who_e::allowed) << who_name(who);
    }
    if (who != who_e::allowed) {
        // The refusals cost the broker nothing: an allowed client is served right after.
        zmq::socket_t sock(ctx, zmq::socket_type::dealer);
        sock.set(zmq::sockopt::linger, 0);
        domo::Client after(sock, address, keys().server_pub, keys().of("alice"));
        after.set_timeout(time_unit_t{5000});
        zmq::multipart_t body;
        body.addstr("echo");
        after.send("mmi.service", body);
        zmq::multipart_t reply;
        after.recv(reply);
        EXPECT_FALSE(reply.empty()) << "after a " << who_name(who) << " peer";
    }
    link.send(zmq::message_t{}, zmq::send_flags::none);
    broker.join();
    const auto text = log.text();
    if (who == who_e::unknown) {
        EXPECT_NE(text.find("with key " + short_key(keys().mallory_pub)), std::string::npos) << text;
    }
    if (who == who_e::plain) expect_plain_refusal_logged(text, "broker", std::chrono::steady_clock::now() - start);
    if (who == who_e::allowed) EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    expect_rate_limited(text, "refused", std::chrono::steady_clock::now() - start);
    for (const auto& secret : keys().secrets()) EXPECT_EQ(text.find(secret), std::string::npos);
}


TEST(SecureRevocation, a_cert_removed_from_the_allow_list_is_refused_within_five_seconds)
{
    const Keys& k = keys();
    const auto allow = k.dir / "allow-revoke";
    fs::create_directory(allow);
    fs::copy_file(k.cert("alice"), allow / "alice", fs::copy_options::overwrite_existing);
    Port server("serve", ZMQ_SERVER, "127.0.0.1", Security::curve(k.cert("server"), allow.string()));
    server.bind("tcp://127.0.0.1:*");
    const auto address = server.do_binds().at("qel.port.serve.address");
    server.online();
    // One connection each time: admission is decided at the handshake.
    const auto gets_in = [&] {
        Port client("ask", ZMQ_CLIENT, "127.0.0.1", k.of("alice"));
        client.connect_with_key(address, k.server_pub);
        client.online();
        Message m("PING");
        if (!client.send(m, time_unit_t{1000})) return false;
        Message got;
        return server.recv(got, time_unit_t{2000});
    };
    ASSERT_TRUE(gets_in());
    fs::remove(allow / "alice");
    const auto removed = std::chrono::steady_clock::now();
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() - removed < 5s) refused = !gets_in();
    EXPECT_TRUE(refused) << "still admitted 5 s after removal";
}

// ---- what a secure process listens on ----

namespace {

// Inodes of this process's sockets.
std::set<unsigned long> own_socket_inodes()
{
    std::set<unsigned long> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(e.path(), ec).string();
        std::smatch m;
        if (std::regex_match(target, m, std::regex(R"(socket:\[(\d+)\])")))
            out.insert(std::stoul(m[1]));
    }
    return out;
}

// TCP ports this process listens on (IPv4).
std::set<int> own_listening_ports()
{
    const auto mine = own_socket_inodes();
    std::set<int> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        row >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (st != "0A") continue;  // LISTEN
        if (mine.count(std::stoul(inode)) == 0) continue;
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

// The mechanism a ZMTP 3 peer announces in its greeting, after we send ours (NULL).
std::string offered_mechanism(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        std::string greeting(64, '\0');
        greeting[0] = '\xFF';
        greeting[9] = '\x7F';
        greeting[10] = 3;
        greeting.replace(12, 4, "NULL");
        // The signature and major version only: the peer then sends its whole greeting,
        // and has no mechanism of ours yet to refuse before it is out.
        (void)::send(fd, greeting.data(), 11, MSG_NOSIGNAL);
        char buf[64];
        std::size_t have = 0;
        while (have < sizeof buf) {
            const auto n = ::recv(fd, buf + have, sizeof buf - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (have >= 32) got = std::string(buf + 12, 20).c_str();
    }
    ::close(fd);
    return got;
}

}  // namespace

TEST(SecureListening, every_tcp_port_of_a_secure_process_offers_curve)
{
    REQUIRE_PRIVATE_NETNS();
    const Security sec = keys().of("server");
    Node node("listening-" + std::to_string(getpid()), 1, "127.0.0.1", sec);
    node.port("serve", ZMQ_SERVER)->bind();
    node.port("route", ZMQ_ROUTER)->bind("tcp://127.0.0.1:*");
    node.online({}, time_unit_t{0});
    zmq::context_t ctx;
    zmq::socket_t link(ctx, zmq::socket_type::pair);
    link.bind("inproc://listening-broker");
    zmq::socket_t actor_end(ctx, zmq::socket_type::pair);
    actor_end.connect("inproc://listening-broker");
    std::thread broker([&] {
        domo::broker_actor_with(actor_end, "tcp://127.0.0.1:*", ZMQ_ROUTER, domo::BrokerOptions{}, sec);
    });
    zmq::message_t ready;
    ASSERT_TRUE(link.recv(ready));
    const auto ports = own_listening_ports();
    // Two ports, the mailbox and the broker.
    EXPECT_GE(ports.size(), 4u);
    for (const int port : ports) EXPECT_EQ(offered_mechanism(port), "CURVE") << "port " << port;
    link.send(zmq::message_t{}, zmq::send_flags::none);
    broker.join();
}

// ---- discovery ----

TEST(SecureBeacon, version_three_beacon_has_the_golden_layout)
{
    zre::raw_uuid_t uuid{};
    const std::string uuid_hex = "8a6848ec36584dcaaa0dc7d0e738b95d";
    for (std::size_t i = 0; i < 16; ++i)
        uuid[i] = static_cast<std::uint8_t>(std::stoi(uuid_hex.substr(2 * i, 2), nullptr, 16));
    std::string key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(0xA0 + i));
    const std::string wire = zre::encode_beacon(zre::Beacon{uuid, 0xC000, key});
    std::string golden = "ZRE\x03";
    for (auto b : uuid) golden.push_back(static_cast<char>(b));
    golden += std::string("\xC0\x00", 2) + key;
    ASSERT_EQ(wire.size(), 54u);
    EXPECT_EQ(wire, golden);
    const auto back = zre::decode_secure_beacon(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uuid, uuid);
    EXPECT_EQ(back->port, 0xC000);
    EXPECT_EQ(back->public_key, key);
    // Each mode hears only its own version.
    EXPECT_FALSE(zre::decode_beacon(wire));
    EXPECT_FALSE(zre::decode_secure_beacon(zre::encode_beacon(zre::Beacon{uuid, 0xC000})));
    EXPECT_FALSE(zre::decode_secure_beacon(wire.substr(0, 53)));
}

TEST(SecureDiscovery, a_secure_node_meets_only_allowed_keys)
{
    REQUIRE_PRIVATE_NETNS();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const std::string tag = std::to_string(getpid());
    // The observer admits the allowed key only; the others would admit anyone.
    Peer observer("observer-" + tag, {}, false, keys().of("server"));
    Peer allowed("allowed-" + tag, {}, false, keys().of("alice"));
    Peer unknown("unknown-" + tag, {}, false, keys().open("mallory"));
    Peer plain("plain-" + tag, {}, false, Security{});
    // A fixed run: admission is per direction, and a HELLO may come late.
    const auto until = start + 6s;
    while (std::chrono::steady_clock::now() < until) {
        observer.poll(100ms);
        allowed.poll(0ms);
        unknown.poll(0ms);
        plain.poll(0ms);
    }
    EXPECT_EQ(observer.nickmatch("allowed-" + tag).size(), 1u);
    EXPECT_TRUE(observer.nickmatch("unknown-" + tag).empty());
    EXPECT_TRUE(observer.nickmatch("plain-" + tag).empty());
    // The allowed peer saw the observer's key in its HELLO.
    const auto ids = allowed.nickmatch("observer-" + tag);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(allowed.peer_info(ids.front()).headers.at(PUBLIC_KEY_HEADER), keys().server_pub);
    const auto text = log.text();
    EXPECT_NE(text.find("with key " + short_key(keys().mallory_pub)), std::string::npos) << text;
    EXPECT_NE(text.find("plain (version 1) beacon"), std::string::npos) << text;
    expect_rate_limited(text, "refused", std::chrono::steady_clock::now() - start);
    expect_rate_limited(text, "version 1) beacon", std::chrono::steady_clock::now() - start);
    for (const auto& secret : keys().secrets()) EXPECT_EQ(text.find(secret), std::string::npos);
}

// A plain peer never hears a secure node's beacon, but one that knows the mailbox's
// address (from a gossip hub, say) may connect: it is refused, logged a few times a
// second, and the agent goes on discovering.
TEST(SecureDiscovery, a_plain_peer_at_a_secure_mailbox_is_refused_and_logged)
{
    REQUIRE_PRIVATE_NETNS();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const std::string tag = std::to_string(getpid());
    zre::Agent door("door-" + tag);
    door.set_security(keys().of("server"));
    ASSERT_EQ(door.start(), 0);
    const std::string mailbox = door.endpoint();
    ASSERT_EQ(mailbox.rfind("tcp://127.0.0.1:", 0), 0u) << mailbox;
    {
        // A fresh connection every 10 ms for 1.5 s: many refusals, a few lines, and the
        // count of the rest once the next second opens.
        zmq::context_t ctx;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            zmq::socket_t plain(ctx, zmq::socket_type::dealer);
            plain.set(zmq::sockopt::linger, 0);
            plain.connect(mailbox);
            (void)plain.send(zmq::str_buffer("\xaa\xa1"), zmq::send_flags::dontwait);
            std::this_thread::sleep_for(10ms);
        }
    }
    // Still discovering: an allowed peer that starts now meets it.
    Peer allowed("allowed-" + tag, {}, false, keys().of("alice"));
    bool met = false;
    for (int i = 0; i < 100 && !met; ++i) {
        allowed.poll(100ms);
        met = !allowed.nickmatch("door-" + tag).empty();
    }
    EXPECT_TRUE(met);
    door.stop();
    const auto text = log.text();
    expect_plain_refusal_logged(text, "zre door-" + tag, std::chrono::steady_clock::now() - start);
    EXPECT_NE(text.find("similar lines suppressed"), std::string::npos) << "what was held back is counted\n"
                                                                         << text;
}

TEST(SecureDiscovery, secure_nodes_connect_their_ports_by_name_with_the_announced_key)
{
    REQUIRE_PRIVATE_NETNS();
    const std::string a_nick = "secure-a-" + std::to_string(getpid());
    const std::string b_nick = "secure-b-" + std::to_string(getpid());
    auto run = [](const std::string& me, const std::string& other, const Security& sec) {
        auto node = std::make_unique<Node>(me, 5, "127.0.0.1", sec);
        node->port("serve", ZMQ_SERVER)->bind();
        node->port("ask", ZMQ_CLIENT)->connect(other, "serve");
        node->online({}, time_unit_t{20000});
        return node;
    };
    auto fa = std::async(std::launch::async, run, a_nick, b_nick, keys().of("server"));
    auto fb = std::async(std::launch::async, run, b_nick, a_nick, keys().of("alice"));
    auto a = fa.get();
    auto b = fb.get();
    for (auto* pair : {&a, &b}) {
        Node& from = **pair;
        Node& to = pair == &a ? *b : *a;
        Message m("PING");
        ASSERT_TRUE(from.port("ask")->send(m, time_unit_t{5000})) << from.nick();
        Message got;
        EXPECT_TRUE(to.port("serve")->recv(got, time_unit_t{5000})) << from.nick();
    }
}

// ---- the gossip hub ----


TEST_P(SecureAdmission, gossip_hub_admits_only_the_allowed_key)
{
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const who_e who = GetParam();
    zre::GossipHub hub("tcp://127.0.0.1:*", keys().of("server"));
    const std::string endpoint = hub.endpoint();
    std::atomic<bool> stop{false};
    std::atomic<bool> after_published{false};
    std::atomic<bool> own_published{false};
    const std::string key = "KEY-" + std::string(who_name(who));
    std::vector<zre::HubChange> changes;
    std::thread serving([&] {
        while (!stop) {
            auto more = hub.serve(100ms);
            for (const auto& c : more) {
                if (c.join && c.key == "KEY-after") after_published = true;
                if (c.join && c.key == key) own_published = true;
            }
            changes.insert(changes.end(), more.begin(), more.end());
        }
    });
    zmq::context_t ctx;
    // Whether a client of this security got connected to the hub within `wait` (and `also`
    // came true while it stayed).
    const auto connects = [&](const Security& sec, const std::string& key, std::chrono::milliseconds wait,
                              const std::function<bool()>& also = {}) {
        // A secure hub relays only tuples that carry a key, as secure nodes publish them.
        gossip::Client client(ctx, {endpoint}, key, "tcp://1.2.3.4:5|" + keys().server_pub, "test",
                                   [](const std::string&, const std::string&) {}, sec.curve_state(),
                                   {{"", keys().server_pub}});
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until && (client.connected() == 0 || (also && !also()))) {
            auto items = client.items();
            zmq::poll(items.data(), items.size(), std::chrono::milliseconds(50));
            client.handle(items.data(), items.size());
            client.tick();
        }
        return client.connected() == 1 && (!also || also());
    };
    // An allowed client stays until the hub has its tuple: being connected alone does not
    // mean its PUBLISH got there before the client went (seen once under load).
    const std::function<bool()> own = [&] { return own_published.load(); };
    EXPECT_EQ(connects(security_of(who), key, who == who_e::allowed ? 5000ms : 1500ms,
                       who == who_e::allowed ? own : std::function<bool()>{}),
              who == who_e::allowed)
        << who_name(who);
    // The refusals cost the hub nothing: an allowed client gets in and published right after.
    if (who != who_e::allowed)
        EXPECT_TRUE(connects(keys().of("alice"), "KEY-after", 5000ms, [&] { return after_published.load(); }))
            << who_name(who);
    stop = true;
    serving.join();
    const bool published = std::any_of(changes.begin(), changes.end(),
                                       [&key](const zre::HubChange& c) { return c.join && c.key == key; });
    EXPECT_EQ(published, who == who_e::allowed) << who_name(who);
    const auto text = log.text();
    if (who == who_e::unknown) {
        EXPECT_NE(text.find("with key " + short_key(keys().mallory_pub)), std::string::npos) << text;
    }
    if (who == who_e::plain)
        expect_plain_refusal_logged(text, "gossip hub", std::chrono::steady_clock::now() - start);
    if (who == who_e::allowed) EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    expect_rate_limited(text, "refused", std::chrono::steady_clock::now() - start);
    for (const auto& secret : keys().secrets()) EXPECT_EQ(text.find(secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Peers, SecureAdmission,
                         ::testing::Values(who_e::allowed, who_e::unknown, who_e::plain),
                         [](const auto& info) { return std::string(who_name(info.param)); });
