// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The record store of a ZRE agent: one record per remote peer, the set of peers that
// said they leave, the bounds on both, and the timers that ping and expire silent peers.
// It owns no socket and reads no clock of its own: the agent that owns the links is told
// through TableOwner, and time comes from the clock given at construction, so the whole
// life of a record can be walked in a test.
#include "core/clock.hpp"
#include "core/deadline.hpp"
#include "discovery/zre/codec.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::zre {

// Hashes a peer identifier with a key of this process. Identifiers come from the network:
// a key that senders do not know keeps them from choosing identifiers that collide. A
// hashed table, since every peer's beacon asks for its record each interval, and an
// ordered one of hundreds of records was a walk over scattered nodes each time.
struct UuidHash {
    std::uint64_t key{0};
    static UuidHash random();
    std::size_t operator()(const raw_uuid_t& uuid) const noexcept;
};
template <class T>
using uuid_map_t = std::unordered_map<raw_uuid_t, T, UuidHash>;

// This agent: never a peer of its own.
struct Self {
    raw_uuid_t uuid{};
    std::string name;      // for log lines
    std::string endpoint;  // our mailbox
    // Every form of it: one per interface, with and without an IPv6 zone.
    std::vector<std::string> endpoints;
    bool own(const std::string& ep) const
    {
        return ep == endpoint || std::find(endpoints.begin(), endpoints.end(), ep) != endpoints.end();
    }
};

struct Timers {
    // Silence before we PING (each tick after). A beacon of a peer that said HELLO counts
    // as "not evasive": it shows the process lives, and 250 peers pinging each other every
    // 5 s is most of what an idle segment costs. The expiry still needs TCP traffic, so a
    // peer heard only by beacon is pinged anyway once its TCP silence nears expiry
    // (tcp_ping), and one that never answers leaves at expiry as before.
    std::chrono::milliseconds evasive{5000};
    std::chrono::milliseconds expired{30000}; // TCP silence before the peer is dropped
    // A record known only from a beacon that has not said HELLO within this time of its
    // last beacon gives its slot back (the peer's own HELLO, if it ever comes, still gets
    // it in). One that goes on beaconing waits until its expiry time, as any silent peer.
    std::chrono::milliseconds greet{10000};
    // After the peer's connection to our mailbox broke: silence for this long, with a
    // PING sent at once and no beacon heard, means its process is gone. Longer than the
    // beacon interval, so that a live peer's beacon is heard within it.
    std::chrono::milliseconds confirm{1000};
    // After a peer entered, a further HELLO within this time is its answer to the HELLO
    // we sent on a fresh link, not a restart: two peers that both think the other new
    // would otherwise answer each other's HELLO with a new one without end.
    std::chrono::milliseconds answer{2000};
    // How often the timers are checked: min(evasive, expired, 1 s), as ZRE peers do.
    std::chrono::milliseconds tick() const
    {
        return std::min({evasive, expired, std::chrono::milliseconds(1000)});
    }
};

// Where a record is in its life; the protocol step reads it.
enum class state_e {
    none,      // no record
    departed,  // said it leaves; ignored until the expiry time has passed
    greeting,  // known from a beacon, our HELLO sent, its HELLO not yet here
    ready,     // said HELLO; its ENTER went out
    dead,      // our link to it failed: ignored until it expires or says HELLO again
    answering, // ready, and entered so recently that another HELLO is its answer to ours
};
const char* state_name(state_e s);

// Why a record was forgotten.
enum class leave_e {
    beacon,     // port-0 beacon
    goodbye,    // GOODBYE message
    expired,    // silent for the expiry time
    lost,       // a gap in its sequence numbers
    restarted,  // a second HELLO: the peer is replaced by its new self
    replaced,   // another identifier now owns its endpoint
    unanswered, // known from a beacon, no HELLO within the greeting time
    evicted,    // known from a beacon, gave its slot to a newer one
    crashed,    // its connection broke and it did not answer our PING
    refused,    // its HELLO announced more header bytes than the bounds allow
    revoked,    // secure mode: its key was taken out of the allow list
};
const char* leave_name(leave_e why);

struct Record {
    raw_uuid_t uuid{};
    std::string id;        // text form, as events name it
    std::string endpoint;  // where our link connects (the HELLO's once it said HELLO)
    std::string name;      // from its HELLO
    bool ready{false};     // said HELLO, ENTER emitted: an EXIT is owed when it goes
    bool dead{false};
    bool suspect{false};        // its connection broke; it has until confirm_by to speak
    std::uint16_t want_seq{0};  // sequence of the last message accepted from it
    std::size_t header_bytes{0};  // what its HELLO announced (the headers travel on)
    std::size_t header_digest{0}; // of those headers, to tell a changed HELLO from a repeat
    time_point_t evasive_at{};  // from its last message or, once ready, its last beacon
    time_point_t ping_at{};     // from its last message: PING though it beacons
    time_point_t expired_at{};  // from its last message
    time_point_t greet_by{};    // greeting records only
    time_point_t entered_at{};
    time_point_t confirm_by{};  // suspect records only
};

// What the table asks of the owner of the links.
class TableOwner {
  public:
    virtual ~TableOwner() = default;
    // The record is about to be erased: close its link, and emit EXIT when rec.ready.
    virtual void forget(const Record& rec, leave_e why) = 0;
    // The peer has been silent past the evasive time: say PING on its link.
    virtual void ping(Record& rec) = 0;
};

class PeerTable {
  public:
    // Bounded by bounds::ZRE_MAX_PEERS records, of which at most bounds::ZRE_MAX_UNGREETED
    // have not said HELLO: beacons cost a sender nothing, so the records they alone
    // created get a smaller share, and when it is full the oldest of them gives way, so a
    // flood of made-up beacons cannot keep a real peer out. Also bounded: the header bytes
    // of each peer and of all together, and bounds::ZRE_MAX_DEPARTED departures.
    PeerTable(Self self, const Timers& timers, const core::Clock& clock, TableOwner& owner);

    state_e state(const raw_uuid_t& uuid) const;
    Record* find(const raw_uuid_t& uuid);

    // The one way in for every source that learns "peer `uuid` is reachable at
    // `endpoint`" (a beacon today): a new greeting record, for which the caller opens a
    // link and says HELLO; null when the peer is this agent, known, departed, at our own
    // endpoint, or no slot is free (logged).
    Record* discovered(const raw_uuid_t& uuid, const std::string& endpoint);
    // A record for a peer that spoke first (a HELLO from an unknown identity); null
    // when the table is full of peers that said HELLO (logged; a beacon-only record gives
    // way otherwise). The caller opens the link.
    Record* add(const raw_uuid_t& uuid, const std::string& endpoint);
    // Whether a HELLO announcing `header_bytes` from this peer fits the bounds, counting
    // out what its present record holds.
    bool admits(const raw_uuid_t& uuid, std::size_t header_bytes) const;
    // The peer said HELLO (admitted): ready, timers reset. Any other record at that
    // endpoint is a node gone without a word (killed and restarted on the same port): it
    // is forgotten.
    void enter(Record& rec, const std::string& name, const std::string& endpoint,
               std::size_t header_bytes, std::size_t header_digest = 0);
    // A message in sequence was accepted: timers reset, suspicion cleared.
    void heard(Record& rec, std::uint16_t sequence);
    // The peer's connection to our mailbox broke. A present peer becomes suspect and is
    // pinged at once; the result is when confirm() should next run, if anything is due.
    std::optional<time_point_t> disconnected(const raw_uuid_t& uuid);
    // Forgets suspects whose time to speak has passed; when it should run next.
    std::optional<time_point_t> confirm();
    // Whether the peer said it leaves and its departure has not yet aged out.
    bool departed(const raw_uuid_t& uuid) const { return m_departed.count(uuid) != 0; }
    // A beacon of a known peer: it lives, so a broken connection alone is no reason to
    // drop it (its record may just be out of step with ours); its timers decide, and for a
    // peer that said HELLO it restarts the evasive time (not the expiry), for one that has
    // not the greeting time. False when there is no record. One lookup: every peer beacons
    // every interval.
    bool beacon_from(const raw_uuid_t& uuid);
    // Our link to the peer failed: ignored until it expires or says HELLO again.
    void mark_dead(Record& rec);
    // Forgets the record (the owner is told first).
    void remove(const raw_uuid_t& uuid, leave_e why);
    // The peer said it leaves: forgotten, and what it still had in flight is ignored
    // for the expiry time.
    void depart(const raw_uuid_t& uuid, leave_e why);
    // Once per tick: expires silent peers, pings evasive ones, ends old departures.
    void reap();
    // TCP silence after which a peer that still beacons is pinged: the later of the
    // evasive time and one evasive time (at least one and a half ticks) before expiry, so
    // never sooner than ZRE's rhythm, and a tick always falls between it and expiry even
    // when the ticks run late.
    std::chrono::milliseconds tcp_ping() const;

    std::size_t size() const { return m_peers.size(); }
    std::size_t ready_count() const { return m_ready; }
    std::size_t departed_count() const { return m_departed.size(); }
    std::size_t header_bytes() const { return m_header_bytes; }
    const uuid_map_t<Record>& records() const { return m_peers; }
    const Self& self() const { return m_self; }

  private:
    Record& insert(const raw_uuid_t& uuid, const std::string& endpoint);
    void index(const Record& rec);
    void unindex(const Record& rec);
    void erase(uuid_map_t<Record>::iterator it, leave_e why);
    void reset_timers(Record& rec, time_point_t now) const;
    // Frees the oldest record that has not said HELLO; false when there is none.
    bool evict_ungreeted();
    std::optional<time_point_t> next_confirm() const;

    Self m_self;
    Timers m_timers;
    const core::Clock& m_clock;
    TableOwner& m_owner;
    uuid_map_t<Record> m_peers;
    // Which records are at an endpoint: every HELLO asks, and with hundreds of peers
    // greeting at once a walk over all records per HELLO was most of the table's work.
    std::unordered_multimap<std::string, raw_uuid_t> m_at;
    std::size_t m_ready{0};
    std::size_t m_header_bytes{0};  // of ready records
    std::map<raw_uuid_t, time_point_t> m_departed;
    // No timer of any record runs out before this: timers only move later, except in a
    // new record, which moves this earlier. Saves the walk over all records on most ticks.
    time_point_t m_next_due{};
};

}  // namespace qel::zre
