// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The endless multipart message: a raw ZMTP peer streams empty frames that all carry
// MORE (two bytes each on the wire). libzmq queues a message whole before its first part
// can be read, so only the bounds of the socket profiles (maxmsgsize over the whole
// message, max_parts) keep memory in check. Each peer-facing socket must cut the flood,
// count it, stay small and go on serving.
#include "core/sockopt.hpp"
#include "qel/domo/broker.hpp"
#include "qel/gossip.hpp"
#include "qel/message.hpp"
#include "qel/port.hpp"
#include "qel/zre.hpp"
#include "discovery/gossip/codec.hpp"
#include "zre_fake.hpp"

#include "qel_test/free_endpoint.hpp"
#include "qel_test/memory.hpp"
#include "qel_test/netns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq_addon.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The ZRE agent beacons: only inside a namespace of our own.
const qel_test::PrivateNetnsAtStart private_netns;

using namespace std::chrono_literals;
namespace profile = qel::core::profile;

// Four million empty parts: 8 MB on the wire, about 256 MB queued if nothing bounds them.
constexpr std::uint64_t FLOOD_FRAMES = 4'000'000;
// What the flood may add to the peak resident size of the process under test.
constexpr long MAX_GROWTH_KB = 48 * 1024;


// A peer that speaks just enough ZMTP 3.0 (NULL mechanism) to be accepted, then floods.
class RawZmtpPeer {
  public:
    RawZmtpPeer(const std::string& endpoint, const std::string& socket_type)
    {
        const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<std::uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
        // A receiver that stops reading without cutting the connection ends the flood too.
        timeval tv{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

        std::string hello("\xff\0\0\0\0\0\0\0\0\x7f\x03\x00", 12);
        hello += std::string("NULL") + std::string(16, '\0');
        hello += std::string(32, '\0');  // as-server 0, filler
        std::string ready = std::string("\x05READY", 6) + "\x0bSocket-Type";
        ready += std::string("\0\0\0", 3) + static_cast<char>(socket_type.size()) + socket_type;
        hello += std::string(1, '\x04') + static_cast<char>(ready.size()) + ready;
        connected = connected && write_all(hello.data(), hello.size()) && await_ready();
    }
    ~RawZmtpPeer() { ::close(m_fd); }
    RawZmtpPeer(const RawZmtpPeer&) = delete;
    RawZmtpPeer& operator=(const RawZmtpPeer&) = delete;

    // Streams up to `frames` empty parts marked MORE; the number written before the
    // receiver cut the connection (all of them when it never did).
    std::uint64_t flood(std::uint64_t frames)
    {
        std::string chunk;
        for (int i = 0; i < 32768; ++i) chunk += std::string("\x01\x00", 2);
        const std::uint64_t per_chunk = chunk.size() / 2;
        std::uint64_t sent = 0;
        while (sent < frames) {
            if (!write_all(chunk.data(), chunk.size())) {
                cut = errno == EPIPE || errno == ECONNRESET;
                break;
            }
            sent += per_chunk;
        }
        return sent;
    }

    bool connected{false};
    bool cut{false};

  private:
    bool write_all(const char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // The receiver's greeting and READY: parts sent before its handshake ends would be
    // refused as a protocol error, not for the bounds under test.
    bool await_ready()
    {
        timeval tv{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[512];
        while (got.size() < 66 || got.size() < 66U + static_cast<unsigned char>(got[65])) {
            const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) return false;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return true;
    }

    int m_fd{-1};
};

// Floods endpoint as a peer of the given socket type; expects the cut well before the
// end, and the process's peak resident size within MAX_GROWTH_KB of its start.
void expect_flood_cut(const std::string& endpoint, const std::string& as)
{
    const long base = qel_test::reset_peak_rss_kb();
    RawZmtpPeer peer(endpoint, as);
    ASSERT_TRUE(peer.connected) << endpoint;
    const std::uint64_t sent = peer.flood(FLOOD_FRAMES);
    std::this_thread::sleep_for(200ms);  // what was in flight is taken in
    const long grown = qel_test::peak_rss_kb() - base;
    EXPECT_TRUE(peer.cut) << "the connection outlived " << sent << " parts";
    EXPECT_LT(sent, FLOOD_FRAMES);
    EXPECT_LT(grown, MAX_GROWTH_KB) << "peak resident size grew by " << grown << " kB";
    std::printf("flood at %s: cut after %llu parts sent, peak resident size +%ld kB\n",
                endpoint.c_str(), static_cast<unsigned long long>(sent), grown);
}

// ---- every peer-facing profile refuses the flood and counts it ----

struct ProfileCase {
    const char* name;
    qel::core::SocketProfile profile;
    zmq::socket_type type;
    const char* flooder;
};

class PeerInputProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(PeerInputProfile, CutsTheEndlessMessageAndCountsIt)
{
    const ProfileCase& c = GetParam();
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, c.type);
    qel::core::apply(sock, c.profile);
    sock.bind("tcp://127.0.0.1:*");
    const std::string ep = sock.get(zmq::sockopt::last_endpoint);
    EXPECT_EQ(qel::core::refused_messages(sock), 0U);
    expect_flood_cut(ep, c.flooder);
    // Counted once the I/O thread has seen it; the flood was refused as one message.
    for (int i = 0; i < 100 && qel::core::refused_messages(sock) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(qel::core::refused_messages(sock), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, PeerInputProfile,
    ::testing::Values(
        ProfileCase{"gossip_hub", profile::gossip_hub, zmq::socket_type::router, "DEALER"},
        ProfileCase{"zre_mailbox", profile::zre_mailbox, zmq::socket_type::router, "DEALER"},
        ProfileCase{"domo_broker", profile::domo_broker, zmq::socket_type::router, "DEALER"},
        ProfileCase{"domo_broker_server", profile::domo_broker, zmq::socket_type::server, "CLIENT"},
        ProfileCase{"data_port_router", profile::data_port_router, zmq::socket_type::router, "DEALER"},
        ProfileCase{"data_port_server", profile::data_port, zmq::socket_type::server, "CLIENT"},
        ProfileCase{"data_port_dealer", profile::data_port_connecting, zmq::socket_type::dealer, "ROUTER"},
        ProfileCase{"domo_end_dealer", profile::domo_end, zmq::socket_type::dealer, "ROUTER"},
        ProfileCase{"gossip_client", profile::gossip_client, zmq::socket_type::dealer, "ROUTER"},
        ProfileCase{"zre_link", profile::zre_link, zmq::socket_type::dealer, "ROUTER"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message within the bounds passes: the bound is on the whole message, not a ban on
// many parts or on big ones.
TEST(PeerInputBounds, AMessageAtTheBoundsPassesAndOnePastThemIsRefused)
{
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    qel::core::SocketProfile p;
    p.maxmsgsize = 1000;
    p.max_parts = 10;
    qel::core::apply(router, p);
    router.set(zmq::sockopt::rcvtimeo, 2000);
    router.bind("tcp://127.0.0.1:*");
    const std::string ep = router.get(zmq::sockopt::last_endpoint);

    struct Case {
        const char* what;
        std::size_t parts;
        std::size_t bytes_each;
        bool passes;
    };
    const Case cases[] = {
        {"10 parts of 100 bytes", 10, 100, true},
        {"11 empty parts", 11, 0, false},
        {"4 parts of 251 bytes", 4, 251, false},
        {"1 part of 1000 bytes", 1, 1000, true},
    };
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect(ep);
        zmq::multipart_t out;
        for (std::size_t i = 0; i < c.parts; ++i) out.addstr(std::string(c.bytes_each, 'x'));
        out.send(dealer);
        zmq::multipart_t in;
        const bool got = in.recv(router);
        if (!c.passes) ++refused;
        EXPECT_EQ(got, c.passes);
        if (got) {
            EXPECT_EQ(in.size(), c.parts + 1);  // behind the identity
        }
        for (int i = 0; i < 100 && qel::core::refused_messages(router) < static_cast<unsigned>(refused); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(qel::core::refused_messages(router), static_cast<unsigned>(refused));
        router.set(zmq::sockopt::rcvtimeo, c.passes ? 2000 : 300);
    }
}

// CURVE wraps each part in a frame of its own, so the decoder sees single-part messages:
// the bounds hold on what the mechanism decoded, for an authenticated peer too.
TEST(PeerInputBounds, UnderCurveTheBoundsHoldOnTheDecodedMessage)
{
    char server_public[41], server_secret[41], client_public[41], client_secret[41];
    ASSERT_EQ(zmq_curve_keypair(server_public, server_secret), 0);
    ASSERT_EQ(zmq_curve_keypair(client_public, client_secret), 0);
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    qel::core::SocketProfile p;
    p.maxmsgsize = 1000;
    p.max_parts = 10;
    qel::core::apply(router, p);
    router.set(zmq::sockopt::curve_server, true);
    router.set(zmq::sockopt::curve_secretkey, std::string(server_secret));
    router.set(zmq::sockopt::rcvtimeo, 2000);
    router.bind("tcp://127.0.0.1:*");
    const std::string ep = router.get(zmq::sockopt::last_endpoint);

    const auto client = [&] {
        zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.set(zmq::sockopt::curve_serverkey, std::string(server_public));
        dealer.set(zmq::sockopt::curve_publickey, std::string(client_public));
        dealer.set(zmq::sockopt::curve_secretkey, std::string(client_secret));
        dealer.connect(ep);
        return dealer;
    };
    zmq::socket_t good = client();
    zmq::multipart_t within;
    for (int i = 0; i < 10; ++i) within.addstr(std::string(100, 'x'));
    within.send(good);
    zmq::multipart_t in;
    ASSERT_TRUE(in.recv(router));
    EXPECT_EQ(in.size(), 11U);

    struct Case {
        const char* what;
        std::size_t parts;
        std::size_t bytes_each;
    };
    const Case past[] = {{"11 empty parts", 11, 0}, {"4 parts of 251 bytes", 4, 251}};
    unsigned refused = 0;
    router.set(zmq::sockopt::rcvtimeo, 300);
    for (const Case& c : past) {
        SCOPED_TRACE(c.what);
        zmq::socket_t bad = client();
        zmq::multipart_t out;
        for (std::size_t i = 0; i < c.parts; ++i) out.addstr(std::string(c.bytes_each, 'y'));
        out.send(bad);
        zmq::multipart_t none;
        EXPECT_FALSE(none.recv(router));
        ++refused;
        for (int i = 0; i < 100 && qel::core::refused_messages(router) < refused; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(qel::core::refused_messages(router), refused);
    }
}

// ---- the serving objects: cut, small, and serving afterwards ----

TEST(PeerInputBounds, GossipHubServesAfterTheFlood)
{
    qel::zre::GossipHub hub("tcp://127.0.0.1:*");
    expect_flood_cut(hub.endpoint(), "DEALER");

    zmq::context_t ctx;
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.connect(hub.endpoint());
    qel::gossip::Message hello;
    hello.id = qel::gossip::msgid_e::hello;
    client.send(zmq::buffer(qel::gossip::encode(hello)), zmq::send_flags::none);
    qel::gossip::Message ping;
    ping.id = qel::gossip::msgid_e::ping;
    client.send(zmq::buffer(qel::gossip::encode(ping)), zmq::send_flags::none);
    bool pong = false;
    for (int i = 0; i < 30 && !pong; ++i) {
        hub.serve(100ms);
        zmq::message_t frame;
        while (!pong && client.recv(frame, zmq::recv_flags::dontwait)) {
            const auto d = qel::gossip::decode(frame.to_string_view(), 256);
            pong = d.error == qel::decode_e::ok &&
                   d.msg.id == qel::gossip::msgid_e::pong;
        }
    }
    EXPECT_TRUE(pong) << "the hub answered no PING after the flood";
}

TEST(PeerInputBounds, BrokerServesAfterTheFlood)
{
    const std::string ep = qel_test::free_tcp_endpoint();
    zmq::context_t ctx;
    zmq::socket_t link(ctx, zmq::socket_type::pair);
    link.bind("inproc://broker-link");
    std::thread actor([&] {
        zmq::socket_t end(ctx, zmq::socket_type::pair);
        end.connect("inproc://broker-link");
        qel::domo::broker_actor(end, ep, ZMQ_ROUTER);
    });
    zmq::message_t ready;
    ASSERT_TRUE(link.recv(ready));

    expect_flood_cut(ep, "DEALER");

    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::rcvtimeo, 3000);
    client.connect(ep);
    zmq::multipart_t req;
    req.addstr("");
    req.addstr("MDPC01");
    req.addstr("mmi.service");
    req.addstr("echo");
    req.send(client);
    zmq::multipart_t rep;
    EXPECT_TRUE(rep.recv(client)) << "the broker answered nothing after the flood";
    if (!rep.empty()) {
        EXPECT_EQ(rep.back().to_string(), "404");
    }

    link.send(zmq::message_t{}, zmq::send_flags::none);
    actor.join();
}

class PortFlood : public ::testing::TestWithParam<int> {};

TEST_P(PortFlood, ServesAfterTheFlood)
{
    const int stype = GetParam();
    qel::Port server("srv", stype);
    server.bind();
    server.do_binds();
    server.online();
    const std::string ep = server.socket().get(zmq::sockopt::last_endpoint);
    expect_flood_cut(ep, stype == ZMQ_SERVER ? "CLIENT" : "DEALER");
    EXPECT_EQ(qel::core::refused_messages(server.socket()), 1U);

    qel::Port client("cli", stype == ZMQ_SERVER ? ZMQ_CLIENT : ZMQ_DEALER);
    client.connect(ep);
    client.do_binds();
    client.online();
    qel::Message msg("TEST");
    ASSERT_TRUE(client.send(msg, 3000ms));
    qel::Message got;
    EXPECT_TRUE(server.recv(got, 3000ms)) << "the port received nothing after the flood";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortFlood, ::testing::Values(ZMQ_ROUTER, ZMQ_SERVER),
                         [](const auto& info) { return info.param == ZMQ_ROUTER ? "Router" : "Server"; });

TEST(PeerInputBounds, ZreMailboxServesAfterTheFlood)
{
    REQUIRE_PRIVATE_NETNS();
    qel::zre::Agent node("node");
    ASSERT_EQ(node.start(), 0);
    expect_flood_cut(node.endpoint(), "DEALER");

    qel_test::FakePeer fake;
    fake.connect(node.endpoint());
    fake.hello("fake");
    EXPECT_TRUE(qel_test::expect_event(node, qel::zre::event_e::enter, fake.text()))
        << "the mailbox took no HELLO after the flood";
}

}  // namespace
