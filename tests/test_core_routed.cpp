// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The routed-socket helper: one function pair per kind, would-block one way, undecodable
// input as a reason, unroutable peers reported, and bounded single-frame decoding.
#include "core/routed.hpp"
#include "qel/util.hpp"

#include "core/bounds.hpp"

#include <gtest/gtest.h>

using qel::core::recv_e;
using qel::core::Routed;
using qel::core::send_e;

namespace {

// An empty text becomes an empty part and is not skipped, which the round trip and the envelope
// tests depend on.
zmq::multipart_t parts(std::initializer_list<std::string> texts)
{
    zmq::multipart_t m;
    for (const auto& t : texts) m.addstr(t);
    return m;
}

// Receives with a short wait, so a message in flight is not read as would-block.
recv_e recv_wait(Routed& r, zmq::multipart_t& m, qel::remote_identity_t& remid)
{
    // The two-second limit stays set on the socket after the call. With no flags the receive
    // blocks up to that limit, so a lost message ends as would_block and not as a hang.
    r.socket().set(zmq::sockopt::rcvtimeo, 2000);
    return r.recv(m, remid, zmq::recv_flags::none);
}

// The context is declared first so that it is destroyed last, after both sockets have closed;
// terminating it waits for open sockets. Each instance has its own context, and inproc names are
// private to a context, so several instances can use the same endpoint name at once.
struct Sockets {
    zmq::context_t ctx;
    zmq::socket_t server;
    zmq::socket_t client;
    Sockets(zmq::socket_type s, zmq::socket_type c) : server(ctx, s), client(ctx, c)
    {
        // No linger lets the context end at once even when a test leaves messages unsent.
        server.set(zmq::sockopt::linger, 0);
        client.set(zmq::sockopt::linger, 0);
        server.bind("inproc://routed");
        client.connect("inproc://routed");
    }
};

}  // namespace

TEST(CoreDecodeParts, table_of_frames)
{
    struct Case {
        std::string frame;
        size_t max_parts;
        qel::decode_e error;  // ok: decodes
        size_t nparts;
    };
    constexpr auto ok = qel::decode_e::ok;
    // The marker 0xff is followed by a four-byte length, high byte first: 00 00 00 02, then the
    // two bytes "xy". The explicit size 7 is needed because the literal contains zero bytes.
    const std::string big_size("\xff\x00\x00\x00\x02xy", 7);
    // Short parts carry a one-byte length: 01 "a" 02 "bc" is two parts. 03 with two bytes left
    // runs past the end, and 0xff with two of its four length bytes is cut inside the length. Zero
    // bytes are empty parts, so four just meet the cap of 4 and five exceed it. The literals are
    // split because "\x01a" would be read as one escape.
    const std::vector<Case> cases{
        {"", 4, ok, 0},
        {std::string("\x01" "a\x02" "bc", 5), 4, ok, 2},
        {big_size, 4, ok, 1},
        {std::string("\x03" "ab", 3), 4, qel::decode_e::part_past_end, 0},
        {std::string("\xff\x00\x00", 3), 4, qel::decode_e::size_past_end, 0},
        {std::string(5, '\0'), 4, qel::decode_e::too_many_parts, 0},
        {std::string(4, '\0'), 4, ok, 4},
    };
    for (const auto& c : cases) {
        // Starting with one part tells the two results apart: a decoded frame appends to the
        // output, giving 1 + nparts, while a refused one leaves the size at 1.
        zmq::multipart_t out = parts({"kept"});
        const qel::decode_e why =
            qel::core::decode_parts(zmq::message_t(c.frame.data(), c.frame.size()), out, c.max_parts);
        EXPECT_EQ(why, c.error) << qel::decode_text(why);
        if (c.error != ok) {
            EXPECT_EQ(out.size(), 1u) << "a refused frame must leave the output alone";
        } else {
            EXPECT_EQ(out.size(), 1 + c.nparts);
        }
    }
}

TEST(CoreDecodeParts, zero_frame_costs_no_more_than_the_part_cap)
{
    // 16 MiB of zero bytes would be 16 Mi empty parts without the cap.
    const zmq::message_t frame(std::string(16u << 20, '\0').data(), 16u << 20);
    zmq::multipart_t out;
    // The refusal must also leave nothing of the parts decoded before the cap was reached.
    EXPECT_EQ(qel::core::decode_parts(frame, out, qel::bounds::MAX_PARTS), qel::decode_e::too_many_parts);
    EXPECT_TRUE(out.empty());
}

TEST(CoreRouted, rejects_other_socket_kinds)
{
    zmq::context_t ctx;
    zmq::socket_t pub(ctx, zmq::socket_type::pub);
    // The kind is checked when the wrapper is constructed, so a PUB socket fails here and not at
    // the first send or receive.
    EXPECT_THROW(Routed{pub}, std::runtime_error);
}

TEST(CoreRouted, round_trip_both_families_with_identity)
{
    // Both families go through the same steps, since callers of the wrapper should see no
    // difference between a SERVER with a CLIENT and a ROUTER with a DEALER. Each pass builds fresh
    // sockets in a context of their own.
    for (const auto& [s, c] : {std::pair{zmq::socket_type::server, zmq::socket_type::client},
                               std::pair{zmq::socket_type::router, zmq::socket_type::dealer}}) {
        Sockets socks(s, c);
        Routed server(socks.server);
        Routed client(socks.client);
        EXPECT_TRUE(server.serverish());
        EXPECT_FALSE(client.serverish());

        zmq::multipart_t m;
        qel::remote_identity_t remid;
        // Without a flags argument the receive does not wait, so an empty queue is reported at
        // once.
        EXPECT_EQ(server.recv(m, remid), recv_e::would_block);

        auto out = parts({"a", "", "ccc"});
        // The client side has a single peer and takes an empty identity. A successful send empties
        // the message.
        ASSERT_EQ(client.send(out, {}), send_e::sent);
        EXPECT_TRUE(out.empty());
        ASSERT_EQ(recv_wait(server, m, remid), recv_e::message);
        // The empty middle part has to survive, and neither the identity nor the ROUTER family's
        // delimiter may be counted among the parts.
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[2].to_string(), "ccc");
        EXPECT_FALSE(remid.empty());

        auto reply = parts({"r"});
        // The identity filled in by the receive is the address of the reply, so the server cannot
        // answer before it has heard from the client.
        ASSERT_EQ(server.send(reply, remid), send_e::sent);
        qel::remote_identity_t none;
        ASSERT_EQ(recv_wait(client, m, none), recv_e::message);
        // The message still held three parts from the earlier receive. A size of one shows that
        // receiving replaces the contents and does not append.
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].to_string(), "r");
    }
}

TEST(CoreRouted, unknown_peer_is_unroutable_and_message_kept)
{
    for (const auto s : {zmq::socket_type::server, zmq::socket_type::router}) {
        zmq::context_t ctx;
        zmq::socket_t sock(ctx, s);
        sock.set(zmq::sockopt::linger, 0);
        // A ROUTER silently drops messages for unknown peers unless this option is set; with it
        // the send fails and can be reported as unroutable. A SERVER reports an unknown routing id
        // without any option.
        if (s == zmq::socket_type::router) sock.set(zmq::sockopt::router_mandatory, 1);
        Routed r(sock);
        // No peer is ever connected, so all three identities must fail: a number nobody has, an
        // empty identity, and three bytes, which are too short to hold a 32-bit routing id.
        for (const qel::remote_identity_t& remid : {qel::to_remid(12345), qel::remote_identity_t{},
                                                    qel::remote_identity_t("abc")}) {
            auto m = parts({"payload", "two"});
            EXPECT_EQ(r.send(m, remid), send_e::unroutable) << remid.size();
            // Both parts must still be there in their order, so the caller can retry or log the
            // whole message.
            ASSERT_EQ(m.size(), 2u) << "the caller keeps what was not sent";
            EXPECT_EQ(m[0].to_string(), "payload");
        }
    }
}

TEST(CoreRouted, undecodable_input_is_a_reason_and_the_next_message_arrives)
{
    Sockets socks(zmq::socket_type::server, zmq::socket_type::client);
    Routed server(socks.server);
    // Length 5 with two bytes after it cannot be decoded. It goes out through the plain socket
    // because the wrapper would encode the parts properly.
    zmq::message_t bad(std::string("\x05" "ab", 3).data(), 3);
    socks.client.send(bad, zmq::send_flags::none);
    auto good = parts({"ok"});
    // The good message uses the same client socket as the bad one, so it is certain to arrive
    // second.
    Routed client(socks.client);
    ASSERT_EQ(client.send(good, {}), send_e::sent);

    // The old part shows that an undecodable input clears the message, so a caller cannot mistake
    // earlier contents for new ones.
    zmq::multipart_t m = parts({"stale"});
    qel::remote_identity_t remid;
    ASSERT_EQ(recv_wait(server, m, remid), recv_e::undecodable);
    // The reason describes the receive just made, so it is read before the next one.
    EXPECT_EQ(server.reason(), qel::decode_e::part_past_end);
    EXPECT_STREQ(qel::decode_text(server.reason()), "part length past the end of the frame");
    EXPECT_TRUE(m.empty());
    // The refused frame has been taken off the queue; otherwise this receive would meet it again.
    ASSERT_EQ(recv_wait(server, m, remid), recv_e::message);
    EXPECT_EQ(m[0].to_string(), "ok");
}

TEST(CoreRouted, router_drops_message_without_delimiter_and_keeps_going)
{
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    zmq::socket_t raw(ctx, zmq::socket_type::dealer);
    router.set(zmq::sockopt::linger, 0);
    raw.set(zmq::sockopt::linger, 0);
    router.bind("inproc://nodelim");
    raw.connect("inproc://nodelim");
    // A plain DEALER adds no delimiter, so the ROUTER sees [identity, "no-delimiter"], with text
    // where the empty frame belongs.
    raw.send(zmq::str_buffer("no-delimiter"), zmq::send_flags::none);
    // The empty first frame, sent with sndmore, is the delimiter written by hand. Together with
    // "fine" it forms one message that the wrapper accepts.
    raw.send(zmq::message_t{}, zmq::send_flags::sndmore);
    raw.send(zmq::str_buffer("fine"), zmq::send_flags::none);

    Routed r(router);
    zmq::multipart_t m;
    qel::remote_identity_t remid;
    ASSERT_EQ(recv_wait(r, m, remid), recv_e::undecodable);
    EXPECT_EQ(r.reason(), qel::decode_e::no_delimiter);
    EXPECT_STREQ(qel::decode_text(r.reason()), "no empty delimiter before the message");
    ASSERT_EQ(recv_wait(r, m, remid), recv_e::message);
    // Identity and delimiter are stripped from the three frames received, which leaves one part.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].to_string(), "fine");
}

// The frame-level pair of SERVER and CLIENT: a frame goes as it is and comes back as it
// went, the reply is addressed by the sender's routing id, an identity no peer has is
// unroutable with the frame kept for the caller, and ROUTER/DEALER have no frame form.
TEST(CoreRouted, single_frames_travel_as_they_are)
{
    Sockets socks(zmq::socket_type::server, zmq::socket_type::client);
    Routed server(socks.server);
    Routed client(socks.client);
    ASSERT_TRUE(server.single_frame());

    zmq::message_t in;
    EXPECT_FALSE(server.recv_frame(in)) << "nothing queued";
    zmq::message_t out(std::string("\x05" "ab", 3));  // not decodable: not looked at
    ASSERT_EQ(client.send_frame(out, {}), send_e::sent);
    EXPECT_EQ(out.size(), 0u) << "a sent frame is handed over";
    // The time-out is set on the socket itself, as recv_wait handles multipart messages and not
    // frames.
    socks.server.set(zmq::sockopt::rcvtimeo, 2000);
    ASSERT_TRUE(server.recv_frame(in, zmq::recv_flags::none));
    EXPECT_EQ(in.to_string(), std::string("\x05" "ab", 3));
    // The sender is known only from the received message, so its routing id is copied out before
    // the message object is reused below.
    const auto sender = qel::to_remid(in.routing_id());

    // The strays are refused without disturbing the socket: the reply to the real sender still
    // goes out afterwards.
    for (const qel::remote_identity_t& remid : {qel::to_remid(12345), qel::remote_identity_t("abc")}) {
        zmq::message_t stray(std::string("kept"));
        EXPECT_EQ(server.send_frame(stray, remid), send_e::unroutable) << remid.size();
        EXPECT_EQ(stray.to_string(), "kept");
    }
    zmq::message_t reply(std::string("back"));
    ASSERT_EQ(server.send_frame(reply, sender), send_e::sent);
    socks.client.set(zmq::sockopt::rcvtimeo, 2000);
    ASSERT_TRUE(client.recv_frame(in, zmq::recv_flags::none));
    EXPECT_EQ(in.to_string(), "back");

    Sockets pairs(zmq::socket_type::router, zmq::socket_type::dealer);
    Routed dealer(pairs.client);
    EXPECT_FALSE(dealer.single_frame());
    // Asking a DEALER for a frame is a caller's mistake and not something a peer can cause, so it
    // throws and is not returned as an outcome. Callers ask single_frame() first.
    EXPECT_THROW(dealer.recv_frame(in), std::logic_error);
}

// The envelope goes out from the identity itself, not from frames pushed in front of the
// message: what arrives is exactly [identity,] delimiter, parts, for every body length
// (an empty body included: no extra frame after the delimiter), and a send that finds no
// room leaves the message whole for the next try.
TEST(CoreRouted, envelope_frames_exact_for_every_body_and_kept_when_no_room)
{
    for (const auto& body : std::vector<std::vector<std::string>>{{}, {"one"}, {"a", "", "ccc"}}) {
        SCOPED_TRACE(body.size());
        zmq::context_t ctx;
        zmq::socket_t router(ctx, zmq::socket_type::router);
        zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
        router.set(zmq::sockopt::linger, 0);
        dealer.set(zmq::sockopt::linger, 0);
        // The identity must be set before connecting to take effect. A fixed one lets the test
        // compare the first frame and address the reply by name.
        dealer.set(zmq::sockopt::routing_id, "dlr");
        router.bind("inproc://envelope");
        dealer.connect("inproc://envelope");
        router.set(zmq::sockopt::rcvtimeo, 2000);
        dealer.set(zmq::sockopt::rcvtimeo, 2000);
        Routed from_dealer(dealer);
        Routed from_router(router);

        zmq::multipart_t out;
        for (const auto& t : body) out.addstr(t);
        ASSERT_EQ(from_dealer.send(out, {}), send_e::sent);
        EXPECT_TRUE(out.empty());
        // Reading straight from the socket bypasses the wrapper's stripping and shows the frames
        // as they arrived.
        zmq::multipart_t got(router);
        // The two extra frames are the identity and the delimiter: an empty body gives 2 frames,
        // the body of three gives 5.
        ASSERT_EQ(got.size(), body.size() + 2);
        EXPECT_EQ(got[0].to_string(), "dlr");
        EXPECT_EQ(got[1].size(), 0u);
        for (std::size_t i = 0; i < body.size(); ++i) EXPECT_EQ(got[i + 2].to_string(), body[i]);

        for (const auto& t : body) out.addstr(t);
        // Having received from the DEALER, the ROUTER already knows "dlr" and can route to it.
        ASSERT_EQ(from_router.send(out, "dlr"), send_e::sent);
        zmq::multipart_t back(dealer);
        // The ROUTER uses up the identity to pick the peer, so one extra frame is left, the
        // delimiter: a body of three arrives as 4 frames.
        ASSERT_EQ(back.size(), body.size() + 1);
        EXPECT_EQ(back[0].size(), 0u);
        for (std::size_t i = 0; i < body.size(); ++i) EXPECT_EQ(back[i + 1].to_string(), body[i]);
    }
    // A DEALER with no peer has no room: nothing leaves and the caller keeps every part.
    zmq::context_t ctx;
    zmq::socket_t lonely(ctx, zmq::socket_type::dealer);
    lonely.set(zmq::sockopt::linger, 0);
    Routed r(lonely);
    auto m = parts({"x", "y"});
    // Without dontwait this send would block, as no time-out is set and no peer will ever come.
    // The delimiter goes ahead of the parts, so it is the frame that finds no room.
    EXPECT_EQ(r.send(m, {}, zmq::send_flags::dontwait), send_e::would_block);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].to_string(), "x");
    EXPECT_EQ(m[1].to_string(), "y");
}
