// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Every bound on peer input, in one place, and the fixed limits and timings the library's
// own sockets and loops keep. Each value names the page of docs/ that states it to users;
// change both together.
#include <cstddef>
#include <cstdint>

namespace qel::bounds {

// ---- messages (docs/wire-formats.md) ----

// Parts one received message may hold, in either wire form. An empty part costs one
// byte on the wire but a whole frame object in memory, so without a cap a frame of N
// zero bytes would cost N frame objects.
inline constexpr std::size_t MAX_PARTS = 4096;
// Parts one message may hold on a data port's socket: a message's parts and the
// delimiter. A peer that sends more is disconnected before the message is queued.
inline constexpr int DATA_MAX_WIRE_PARTS = static_cast<int>(MAX_PARTS) + 2;

// ---- ports (docs/ports.md) ----

// Bytes of one message a data port takes in, all parts together, unless the port or
// QEL_PORT_MAX_MESSAGE_BYTES sets another bound: room for a tensor of a gibibyte. A
// peer that sends more is disconnected, the refusal counted and logged.
inline constexpr std::int64_t DATA_MAX_MESSAGE_BYTES = std::int64_t{1} << 30;

// A port's linger: short but not zero, so a message sent just before closing (the
// answering EOT of a flow) still leaves, while neither offline() nor the destructor waits
// longer than that for a peer that is gone.
inline constexpr int DATA_PORT_LINGER_MS = 1000;
// Ports tried, in order, for a default TCP endpoint.
inline constexpr int FIRST_SEARCH_PORT = 49152;
inline constexpr int LAST_SEARCH_PORT = 65534;

// ---- every socket that faces peers (docs/security.md) ----

// Time a peer has to finish its ZMTP (and CURVE) handshake after connecting; libzmq's
// default of 30 s let idle connections hold descriptors for half a minute each.
inline constexpr int PEER_HANDSHAKE_IVL_MS = 5000;
// Connections a listening socket facing peers lets wait for accept (the kernel caps it at
// net.core.somaxconn): with ZeroMQ's 100, a flood of connections made a legitimate peer's
// SYN wait for retransmission, seconds each.
inline constexpr int PEER_BACKLOG = 1024;

// ---- flows (docs/flow.md) ----

// Bytes of a peer's label quoted in an error text: a peer cannot inflate the text.
inline constexpr std::size_t FLOW_QUOTED_LABEL = 200;

// ---- discovery (docs/zre.md) ----

inline constexpr std::size_t ZRE_MAX_PEERS = 1024;
// Peers heard by beacon that have not yet said HELLO; when full, the oldest gives way.
// Room for every peer of a 250-host segment starting at once, so real peers never push
// each other out; only a flood does.
inline constexpr std::size_t ZRE_MAX_UNGREETED = 256;
inline constexpr std::size_t ZRE_MAX_DEPARTED = 4096;
// Secure gossip: the UUID -> key bindings a node keeps (docs/discovery.md); when full, the
// oldest is forgotten.
inline constexpr std::size_t GOSSIP_MAX_KEY_BINDINGS = 4096;
// One message on the mailbox, all its frames together: a HELLO with the largest
// headers allowed fits easily. Larger messages disconnect the sender.
inline constexpr std::int64_t ZRE_MAX_FRAME = 256 * 1024;
// Frames of one message on the mailbox: a ZRE message and the content frames a
// Zyre peer's WHISPER or SHOUT may carry.
inline constexpr int ZRE_MAX_PARTS = 64;
// Header bytes (keys plus values) one peer may announce, and all present peers together.
inline constexpr std::size_t ZRE_MAX_PEER_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t ZRE_MAX_HEADER_BYTES = 16 * 1024 * 1024;
// Events waiting for an owner that does not poll. Coalescing keeps the queue within one
// EXIT and one ENTER per peer, so this is never reached by a table within its bound.
inline constexpr std::size_t ZRE_MAX_QUEUED_EVENTS = 2 * ZRE_MAX_PEERS;
// Ports tried, in order, for the mailbox when no port is chosen: the ephemeral range.
inline constexpr std::uint32_t ZRE_FIRST_MAILBOX_PORT = 0xC000;
inline constexpr std::uint32_t ZRE_LAST_MAILBOX_PORT = 0xFFFF;
// A beacon-only record that says no HELLO within this time of its last beacon gives its
// slot back.
inline constexpr int ZRE_GREET_TIME_MS = 10000;
// A peer whose connection to our mailbox broke has this long, in beacon intervals, to
// answer our PING or beacon: half an interval's margin for a live peer's next beacon.
inline constexpr int ZRE_CONFIRM_HALF_INTERVALS = 3;
// Mailbox messages handled per wake-up before the other sockets get their turn; beacons
// are read a batch of ZRE_BEACON_BATCH datagrams at a time, ZRE_MAILBOX_BATCH / 64 times.
inline constexpr int ZRE_MAILBOX_BATCH = 1000;
inline constexpr unsigned ZRE_BEACON_BATCH = 64;
// Receive buffer asked for the beacon socket (the kernel doubles it, within
// net.core.rmem_max): a whole table's beacons, which come together when a segment starts
// at once, wait there while the thread is busy. The default (about 200 datagrams) lost some
// at 250 hosts, and a lost beacon costs its pair an interval.
inline constexpr int ZRE_BEACON_RCVBUF = 1 << 20;
// While every peer has said HELLO, the agent wakes at most once per this time for each
// peer present, up to ZRE_WAKE_GAP_MS: with hundreds of peers, beacons and PINGs arrive
// spread over every second, and handling what came in together instead of one by one is
// what keeps an idle agent cheap. The longest gap is well below what a polite stop may take.
inline constexpr int ZRE_WAKE_GAP_PER_PEER_US = 80;
inline constexpr int ZRE_WAKE_GAP_MS = 20;
// Time a leaving agent gives its GOODBYEs to reach connected peers.
inline constexpr int ZRE_FAREWELL_LINGER_MS = 100;
// Messages that may wait for one peer's link, per millisecond of the expiry time (as
// Zyre), and at most.
inline constexpr std::int64_t ZRE_LINK_SNDHWM_PER_MS = 100;
inline constexpr std::int64_t ZRE_LINK_SNDHWM_MAX = std::int64_t{1} << 30;

// ---- gossip hubs and clients (docs/discovery.md) ----

// Tuples one hub holds, live, orphaned and withdrawn together.
inline constexpr std::size_t GOSSIP_MAX_ENTRIES = 4096;
// Client connections one hub tracks; a newcomer past it displaces the quietest one.
inline constexpr std::size_t GOSSIP_MAX_CLIENTS = 1024;
// A tuple's value (a mailbox endpoint is far shorter); keys are at most 255 by the wire.
inline constexpr std::size_t GOSSIP_MAX_VALUE = 256;
// One message: header, key, value, ttl. Larger messages disconnect the sender.
inline constexpr std::int64_t GOSSIP_MAX_FRAME = 4 + 1 + 255 + 4 + GOSSIP_MAX_VALUE + 4;
// Frames of one message: the protocol has one; a second is let through to be dropped
// as malformed, more disconnect the sender.
inline constexpr int GOSSIP_MAX_PARTS = 2;
// Messages queued towards one client (the table goes out in slices of this size).
inline constexpr int GOSSIP_HUB_SNDHWM = 256;
// Messages queued from all clients towards one hub.
inline constexpr int GOSSIP_HUB_RCVHWM = 1000;
// A client's queues towards and from one hub.
inline constexpr int GOSSIP_CLIENT_SNDHWM = 1000;
inline constexpr int GOSSIP_CLIENT_RCVHWM = 8192;
// A client's reconnection to a hub: first after this, then backing off up to the maximum.
inline constexpr int GOSSIP_RECONNECT_IVL_MS = 100;
inline constexpr int GOSSIP_RECONNECT_IVL_MAX_MS = 1000;
// Tuples a client may make the hub forward: a burst, then so many per second.
inline constexpr std::size_t GOSSIP_BUDGET_BURST = 1024;
inline constexpr std::size_t GOSSIP_BUDGET_REFILL = 64;
// A tuple whose publisher's connection went is withdrawn unless published again by then.
inline constexpr int GOSSIP_ORPHAN_GRACE_MS = 5000;
// A withdrawn key is remembered (so a late copy of its old value is known as stale) so long.
inline constexpr int GOSSIP_WITHDRAWN_KEEP_MS = 30000;
// ZeroMQ heartbeats on gossip connections, so a host that vanished is noticed.
inline constexpr int GOSSIP_HEARTBEAT_IVL_MS = 1000;
inline constexpr int GOSSIP_HEARTBEAT_TIMEOUT_MS = 3000;
// Time a stopping node gives its withdrawal to reach the hubs.
inline constexpr int GOSSIP_WITHDRAW_LINGER_MS = 100;

// ---- Majordomo (docs/majordomo.md) ----

// Bytes all requests queued at a broker may hold together, by default (settable per
// broker). Bytes, not a count: a count lets big requests take gigabytes and stops small
// pipelined ones long before memory is short.
inline constexpr std::size_t DOMO_MAX_QUEUED_BYTES = std::size_t{256} << 20;
// What one queued frame counts beside its bytes: the frame object that holds it, so that
// many empty or tiny frames cannot slip under the byte bound.
inline constexpr std::size_t DOMO_FRAME_COST = 64;
// Service records a broker keeps. Only services with a worker or a queued request hold
// one; when the bound is reached, the service without a worker that waited longest is
// evicted (its requests dropped) to make room.
inline constexpr std::size_t DOMO_MAX_SERVICES = 10000;
// Messages in one peer's pipe at a broker (its send high-water mark, settable before the
// bind). A count does not bound bytes, so it is kept short: beyond it the pipe is full
// (EAGAIN), and the broker holds a client's replies itself, bounded in bytes below. Not
// shorter: each time a pipe drains the broker's thread must wake to refill it, and a
// client reading small pipelined replies on a loaded machine then waits on those wakes.
inline constexpr int DOMO_PEER_SNDHWM = 256;
// Bytes of replies a broker holds for one client whose pipe is full, by default
// (settable per broker), counted like queued requests: room for the replies of a client
// that pipelines 100,000 small requests before it reads.
inline constexpr std::size_t DOMO_MAX_HELD_REPLY_BYTES = std::size_t{64} << 20;
// One message a broker's socket takes in, all its frames together: no request larger
// than the default queue bound can be queued anyway. Larger messages disconnect the
// sender.
inline constexpr std::int64_t DOMO_MAX_MESSAGE = static_cast<std::int64_t>(DOMO_MAX_QUEUED_BYTES);
// Frames of one Majordomo message on the wire: the envelope (delimiter, protocol,
// command, service or client address, empty frame) around at most MAX_PARTS body parts.
inline constexpr int DOMO_MAX_WIRE_PARTS = static_cast<int>(MAX_PARTS) + 8;

}  // namespace qel::bounds
