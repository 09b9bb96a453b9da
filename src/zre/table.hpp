#pragma once
// The record store of a ZRE agent: one record per remote peer, the set of peers that
// said they leave, the bounds on both, and the timers that ping and expire silent peers.
// It owns no socket and reads no clock of its own: the agent that owns the links is told
// through TableOwner, and time comes from the clock given at construction, so the whole
// life of a record can be walked in a test.
#include "zre/codec.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qel::zre {

using table_clock = std::chrono::steady_clock;
using time_point_t = table_clock::time_point;
using clock_fn = std::function<time_point_t()>;

// This agent: never a peer of its own.
struct Self {
    raw_uuid_t uuid{};
    std::string name;      // for log lines
    std::string endpoint;  // our mailbox
};

struct Timers {
    std::chrono::milliseconds evasive{5000};  // silence before we PING (each tick after)
    std::chrono::milliseconds expired{30000}; // silence before the peer is dropped
};

// Where a record is in its life; the protocol step reads it.
enum class state_e {
    none,      // no record
    departed,  // said it leaves; ignored until the expiry time has passed
    greeting,  // known from a beacon, our HELLO sent, its HELLO not yet here
    ready,     // said HELLO; its ENTER went out
    dead,      // our link to it failed: ignored until it expires or says HELLO again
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
};
const char* leave_name(leave_e why);

struct Record {
    raw_uuid_t uuid{};
    std::string id;        // text form, as events name it
    std::string endpoint;  // where our link connects (the HELLO's once it said HELLO)
    std::string name;      // from its HELLO
    bool ready{false};     // said HELLO, ENTER emitted: an EXIT is owed when it goes
    bool dead{false};
    std::uint16_t want_seq{0};  // sequence of the last message accepted from it
    time_point_t evasive_at{};
    time_point_t expired_at{};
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
    // Made-up identifiers must not grow the table (or the owner's descriptors) without
    // end. Beacons cost a sender nothing, so the records they alone created (no HELLO
    // yet) get a smaller share.
    static constexpr std::size_t MAX_PEERS = 1024;
    static constexpr std::size_t MAX_UNGREETED = 64;
    static constexpr std::size_t MAX_DEPARTED = 4096;

    PeerTable(Self self, const Timers& timers, clock_fn clock, TableOwner& owner);

    state_e state(const raw_uuid_t& uuid) const;
    Record* find(const raw_uuid_t& uuid);

    // The one way in for every source that learns "peer `uuid` is reachable at
    // `endpoint`" (a beacon today): a new greeting record, for which the caller opens a
    // link and says HELLO; null when the peer is this agent, known, departed, at our own
    // endpoint, or no slot is free (logged).
    Record* discovered(const raw_uuid_t& uuid, const std::string& endpoint);
    // A record for a peer that spoke first (a HELLO from an unknown identity); null
    // when the table is full (logged). The caller opens the link.
    Record* add(const raw_uuid_t& uuid, const std::string& endpoint);
    // The peer said HELLO: ready, timers reset. Any other record at that endpoint is a
    // node gone without a word (killed and restarted on the same port): it is forgotten.
    void enter(Record& rec, const std::string& name, const std::string& endpoint);
    // A message in sequence was accepted: timers reset.
    void heard(Record& rec, std::uint16_t sequence);
    // Our link to the peer failed: ignored until it expires or says HELLO again.
    void mark_dead(Record& rec);
    // Forgets the record (the owner is told first).
    void remove(const raw_uuid_t& uuid, leave_e why);
    // The peer said it leaves: forgotten, and what it still had in flight is ignored
    // for the expiry time.
    void depart(const raw_uuid_t& uuid, leave_e why);
    // Once per tick: expires silent peers, pings evasive ones, ends old departures.
    void reap();

    std::size_t size() const { return m_peers.size(); }
    std::size_t ready_count() const { return m_ready; }
    std::size_t departed_count() const { return m_departed.size(); }
    const std::map<raw_uuid_t, Record>& records() const { return m_peers; }
    const Self& self() const { return m_self; }

  private:
    Record& insert(const raw_uuid_t& uuid, const std::string& endpoint);
    void erase(std::map<raw_uuid_t, Record>::iterator it, leave_e why);
    void reset_timers(Record& rec, time_point_t now) const;

    Self m_self;
    Timers m_timers;
    clock_fn m_clock;
    TableOwner& m_owner;
    std::map<raw_uuid_t, Record> m_peers;
    std::size_t m_ready{0};
    std::map<raw_uuid_t, time_point_t> m_departed;
};

}  // namespace qel::zre
