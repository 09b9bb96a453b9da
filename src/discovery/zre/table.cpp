// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/table.hpp"

#include "core/bounds.hpp"
#include "core/peer_log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace qel::zre {

// Keeps one record per remote peer from its first sighting to its removal, and tells the owner
// when to ping it or close its link. A record comes in through discovered() or add(), turns ready
// in enter(), is kept alive by heard() and beacon_from(), and goes out through erase(), which the
// evictions, remove(), confirm() and reap() share. The endpoint index m_at, the count m_ready and
// the sum m_header_bytes mirror m_peers, so a change to a record has to update them in the same
// call. There is no locking, so calls must not overlap.
const char* state_name(state_e s)
{
    switch (s) {
    case state_e::none: return "none";
    case state_e::departed: return "departed";
    case state_e::greeting: return "greeting";
    case state_e::ready: return "ready";
    case state_e::dead: return "dead";
    case state_e::answering: return "answering";
    }
    return "?";
}

// The texts read on from a peer's id in the log lines of confirm() and reap(), hence the verb
// phrases.
const char* leave_name(leave_e why)
{
    switch (why) {
    case leave_e::beacon: return "leaves by beacon";
    case leave_e::goodbye: return "says goodbye";
    case leave_e::expired: return "expired";
    case leave_e::lost: return "lost messages";
    case leave_e::restarted: return "restarted";
    case leave_e::replaced: return "replaced at its endpoint";
    case leave_e::unanswered: return "said no HELLO in time";
    case leave_e::evicted: return "gave its slot to a newer beacon";
    case leave_e::crashed: return "lost its connection and did not answer";
    case leave_e::refused: return "announced too many header bytes";
    case leave_e::revoked: return "had its key taken out of the allow list";
    }
    return "?";
}

// The key is the leading bytes of a fresh random identifier, so two tables hash the same peer
// differently.
UuidHash UuidHash::random()
{
    const raw_uuid_t r = random_uuid();
    UuidHash h;
    std::memcpy(&h.key, r.data(), sizeof h.key);
    return h;
}

std::size_t UuidHash::operator()(const raw_uuid_t& uuid) const noexcept
{
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, uuid.data(), sizeof a);
    std::memcpy(&b, uuid.data() + sizeof a, sizeof b);
    // Multiplying carries bits only upwards; the shifts between the rounds bring the high bits
    // back down, so the low bits of the result depend on both halves of the identifier.
    std::uint64_t h = (a ^ key) * 0x9E3779B97F4A7C15ULL;
    h = (h ^ (h >> 29) ^ b) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 32) ^ key) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

PeerTable::PeerTable(Self self, const Timers& timers, const core::Clock& clock, TableOwner& owner)
    : m_self(std::move(self)),
      m_timers(timers),
      m_clock(clock),
      m_owner(owner),
      m_peers(0, UuidHash::random())
{
}

// The order of the tests matters: a departure outranks a record, and a dead link outranks whether
// the peer said HELLO.
state_e PeerTable::state(const raw_uuid_t& uuid) const
{
    if (m_departed.count(uuid) != 0) {
        return state_e::departed;
    }
    const auto it = m_peers.find(uuid);
    if (it == m_peers.end()) {
        return state_e::none;
    }
    if (it->second.dead) {
        return state_e::dead;
    }
    if (!it->second.ready) {
        return state_e::greeting;
    }
    // With the default answer time of 2000 ms, a peer that entered at 10000 is answering up to
    // 11999 and ready from 12000 on.
    return m_clock.now() < it->second.entered_at + m_timers.answer ? state_e::answering
                                                                : state_e::ready;
}

// The pointer survives insertions and rehashing of the map, but not the erasure of this record.
Record* PeerTable::find(const raw_uuid_t& uuid)
{
    const auto it = m_peers.find(uuid);
    return it == m_peers.end() ? nullptr : &it->second;
}

Record* PeerTable::discovered(const raw_uuid_t& uuid, const std::string& endpoint)
{
    if (uuid == m_self.uuid || m_self.own(endpoint) || state(uuid) != state_e::none) {
        return nullptr;
    }
    // Every record is either ready or ungreeted, so the difference is the number of ungreeted
    // ones.
    if (m_peers.size() - m_ready >= bounds::ZRE_MAX_UNGREETED) {
        QEL_PEER_WARN("[zre {}] {} peers that never said HELLO: the oldest gives way to {}",
                      m_self.name, bounds::ZRE_MAX_UNGREETED, uuid_text(uuid));
        evict_ungreeted();
    }
    return add(uuid, endpoint);
}

Record* PeerTable::add(const raw_uuid_t& uuid, const std::string& endpoint)
{
    // The eviction runs only when the table is full; it fails when every record is ready, since
    // those never give way to a newcomer.
    if (m_peers.size() >= bounds::ZRE_MAX_PEERS && !evict_ungreeted()) {
        QEL_PEER_WARN("[zre {}] {} peers, ignoring {}", m_self.name, bounds::ZRE_MAX_PEERS,
                      uuid_text(uuid));
        return nullptr;
    }
    return &insert(uuid, endpoint);
}

// Oldest means the earliest greet_by, not the earliest arrival: beacon_from() moves that time on,
// so a peer that keeps beaconing outlasts one that fell silent.
bool PeerTable::evict_ungreeted()
{
    auto oldest = m_peers.end();
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if (!it->second.ready &&
            (oldest == m_peers.end() || it->second.greet_by < oldest->second.greet_by)) {
            oldest = it;
        }
    }
    if (oldest == m_peers.end()) {
        return false;
    }
    erase(oldest, leave_e::evicted);
    return true;
}

bool PeerTable::admits(const raw_uuid_t& uuid, std::size_t header_bytes) const
{
    if (header_bytes > bounds::ZRE_MAX_PEER_HEADER_BYTES) {
        return false;
    }
    // A ready peer's new HELLO replaces its old headers: with 900 bytes in total, 200 of them its
    // own, a HELLO of 300 is judged as 1000. An ungreeted record holds nothing in the sum.
    std::size_t held = 0;
    if (const auto it = m_peers.find(uuid); it != m_peers.end() && it->second.ready) {
        held = it->second.header_bytes;
    }
    return m_header_bytes - held + header_bytes <= bounds::ZRE_MAX_HEADER_BYTES;
}

Record& PeerTable::insert(const raw_uuid_t& uuid, const std::string& endpoint)
{
    Record rec;
    rec.uuid = uuid;
    rec.id = uuid_text(uuid);
    rec.endpoint = endpoint;
    const auto now = m_clock.now();
    reset_timers(rec, now);
    rec.greet_by = now + m_timers.greet;
    // The old index entry is found by the old endpoint, so it has to go before the assignment
    // below overwrites the record.
    if (const auto old = m_peers.find(uuid); old != m_peers.end()) {
        unindex(old->second);
    }
    // Without this a new record could wait behind a later due time. ping_at need not be counted,
    // as it is never before evasive_at.
    m_next_due = std::min(m_next_due, std::min(rec.evasive_at, rec.greet_by));
    Record& stored = m_peers[uuid] = std::move(rec);
    index(stored);
    return stored;
}

void PeerTable::index(const Record& rec)
{
    m_at.emplace(rec.endpoint, rec.uuid);
}

// Several records can share an endpoint, so only the pair with this identifier is removed.
void PeerTable::unindex(const Record& rec)
{
    const auto [first, last] = m_at.equal_range(rec.endpoint);
    for (auto it = first; it != last; ++it) {
        if (it->second == rec.uuid) {
            m_at.erase(it);
            return;
        }
    }
}

std::chrono::milliseconds PeerTable::tcp_ping() const
{
    // Ticks drift under load; with only one tick between the PING's time and expiry, a
    // late tick could find the peer expired before any tick had pinged it.
    const auto tick = m_timers.tick();
    // By default the tick is 1000 ms, so this is max(5000, 30000 - max(5000, 1500)) = 25000 ms.
    // With evasive 1000 and expired 5000 it is 5000 - 1500 = 3500 ms.
    return std::max(m_timers.evasive,
                    m_timers.expired - std::max(m_timers.evasive, tick + tick / 2));
}

void PeerTable::reset_timers(Record& rec, time_point_t now) const
{
    rec.evasive_at = now + m_timers.evasive;
    rec.ping_at = now + tcp_ping();
    rec.expired_at = now + m_timers.expired;
}

void PeerTable::enter(Record& rec, const std::string& name, const std::string& endpoint,
                      std::size_t header_bytes, std::size_t header_digest)
{
    // A first HELLO counts the peer as ready; a repeated one takes its old header bytes out of the
    // sum before the new ones go in.
    if (!rec.ready) {
        rec.ready = true;
        ++m_ready;
    } else {
        m_header_bytes -= rec.header_bytes;
    }
    rec.header_bytes = header_bytes;
    rec.header_digest = header_digest;
    m_header_bytes += header_bytes;
    rec.suspect = false;
    // The HELLO itself was number 1, so the next message in sequence is 2.
    rec.want_seq = 1;
    rec.name = name;
    // The index is keyed by endpoint, so the entry is removed under the old one and added under
    // the new.
    if (rec.endpoint != endpoint) {
        unindex(rec);
        rec.endpoint = endpoint;
        index(rec);
    }
    reset_timers(rec, m_clock.now());
    rec.entered_at = m_clock.now();
    // Two live nodes cannot own one endpoint.
    std::vector<raw_uuid_t> others;
    // Collected first, because erase() removes entries from m_at and would invalidate the
    // iterators of this walk.
    const auto [first, last] = m_at.equal_range(endpoint);
    for (auto it = first; it != last; ++it) {
        if (it->second != rec.uuid) {
            others.push_back(it->second);
        }
    }
    for (const raw_uuid_t& uuid : others) {
        const auto other = m_peers.find(uuid);
        spdlog::debug("[zre {}] {} replaced by {} at {}", m_self.name, other->second.id, rec.id,
                      endpoint);
        erase(other, leave_e::replaced);
    }
}

void PeerTable::heard(Record& rec, std::uint16_t sequence)
{
    rec.want_seq = sequence;
    rec.suspect = false;
    reset_timers(rec, m_clock.now());
}

std::optional<time_point_t> PeerTable::disconnected(const raw_uuid_t& uuid)
{
    Record* rec = find(uuid);
    // A peer already suspect keeps its first deadline, so repeated disconnects cannot put off the
    // verdict.
    if (rec && rec->ready && !rec->dead && !rec->suspect) {
        rec->suspect = true;
        rec->confirm_by = m_clock.now() + m_timers.confirm;
        m_owner.ping(*rec);
    }
    return next_confirm();
}

bool PeerTable::beacon_from(const raw_uuid_t& uuid)
{
    Record* rec = find(uuid);
    if (!rec) {
        return false;
    }
    // The beacon clears the suspicion, so confirm() passes over this record.
    rec->suspect = false;
    if (rec->ready) {
        rec->evasive_at = m_clock.now() + m_timers.evasive;
    } else {
        // It lives and our HELLO is on its way: on a busy segment a connection can take
        // longer than the greeting time, and closing the link then would start it over.
        // Its expiry time still ends the wait.
        rec->greet_by = std::max(rec->greet_by, m_clock.now() + m_timers.greet);
    }
    return true;
}

std::optional<time_point_t> PeerTable::next_confirm() const
{
    std::optional<time_point_t> next;
    for (const auto& [uuid, rec] : m_peers) {
        if (rec.suspect && (!next || rec.confirm_by < *next)) {
            next = rec.confirm_by;
        }
    }
    return next;
}

std::optional<time_point_t> PeerTable::confirm()
{
    const auto now = m_clock.now();
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        // Taken before the erasure, which invalidates only the iterator of the erased record.
        auto next = std::next(it);
        if (it->second.suspect && now >= it->second.confirm_by) {
            spdlog::debug("[zre {}] {} {}", m_self.name, it->second.id,
                          leave_name(leave_e::crashed));
            erase(it, leave_e::crashed);
        }
        it = next;
    }
    return next_confirm();
}

void PeerTable::mark_dead(Record& rec)
{
    rec.dead = true;
}

void PeerTable::erase(uuid_map_t<Record>::iterator it, leave_e why)
{
    // The owner is told while the record is still whole, as it needs its id, endpoint and ready
    // flag.
    m_owner.forget(it->second, why);
    unindex(it->second);
    if (it->second.ready) {
        --m_ready;
        m_header_bytes -= it->second.header_bytes;
    }
    m_peers.erase(it);
}

void PeerTable::remove(const raw_uuid_t& uuid, leave_e why)
{
    const auto it = m_peers.find(uuid);
    if (it != m_peers.end()) {
        erase(it, why);
    }
}

// The identifier is used again after the record is gone, so it must not be a reference into that
// record.
void PeerTable::depart(const raw_uuid_t& uuid, leave_e why)
{
    remove(uuid, why);
    if (m_departed.size() >= bounds::ZRE_MAX_DEPARTED) {
        m_departed.erase(m_departed.begin());
    }
    m_departed[uuid] = m_clock.now();
}

void PeerTable::reap()
{
    const auto now = m_clock.now();
    if (now >= m_next_due) {
        // Rebuilt from the records that stay. An empty table leaves it at the maximum until
        // insert() lowers it.
        m_next_due = time_point_t::max();
        for (auto it = m_peers.begin(); it != m_peers.end();) {
            auto next = std::next(it);
            Record& rec = it->second;
            // Tested before the greeting time: beacons push greet_by on but not expired_at, so a
            // peer that only beacons still ends here.
            if (now >= rec.expired_at) {
                spdlog::debug("[zre {}] {} expired", m_self.name, rec.id);
                erase(it, leave_e::expired);
            } else if (!rec.ready && now >= rec.greet_by) {
                spdlog::debug("[zre {}] {} {}", m_self.name, rec.id,
                              leave_name(leave_e::unanswered));
                erase(it, leave_e::unanswered);
            } else {
                const bool evasive = now >= rec.evasive_at || now >= rec.ping_at;
                if (rec.ready && evasive) {
                    m_owner.ping(rec);
                }
                // An evasive peer is due again at the next tick (its time lies in the past).
                m_next_due = std::min({m_next_due, rec.evasive_at, rec.ping_at, rec.expired_at,
                                       rec.ready ? rec.expired_at : rec.greet_by});
            }
            it = next;
        }
    }
    // Departures do not feed m_next_due, so they are checked on every call.
    for (auto it = m_departed.begin(); it != m_departed.end();) {
        it = now - it->second > m_timers.expired ? m_departed.erase(it) : std::next(it);
    }
}

}  // namespace qel::zre
