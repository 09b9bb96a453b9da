// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/gossip/hub.hpp"

#include "core/wait.hpp"

#include "core/bounds.hpp"
#include "core/peer_log.hpp"
#include "security/refusals.hpp"
#include "core/sockopt.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace qel::gossip {

using std::chrono::milliseconds;

// Keeps a bounded table of key/value tuples that clients publish over a ROUTER, and passes changes
// on to the other clients. Hub::input() reads and checks frames, HubTable::message() changes the
// table, and answers leave through the HubIo calls that Hub implements. An entry is live, orphaned
// or withdrawn before it is erased, and tick() moves it along by the clock. Each client record
// holds a count that has to match the owner fields of the entries, a publishing budget and a
// cursor for a copy still under way. input() and tick() must be called repeatedly, as run() does.
HubLimits HubLimits::defaults()
{
    return HubLimits{bounds::GOSSIP_MAX_ENTRIES,
                     bounds::GOSSIP_MAX_CLIENTS,
                     bounds::GOSSIP_MAX_VALUE,
                     milliseconds(bounds::GOSSIP_ORPHAN_GRACE_MS),
                     milliseconds(bounds::GOSSIP_WITHDRAWN_KEEP_MS),
                     bounds::GOSSIP_BUDGET_BURST,
                     bounds::GOSSIP_BUDGET_REFILL};
}

const char* entry_name(entry_e s)
{
    switch (s) {
    case entry_e::live: return "live";
    case entry_e::orphaned: return "orphaned";
    case entry_e::withdrawn: return "withdrawn";
    }
    return "?";
}

// ---------------------------------------------------------------- HubTable

HubTable::HubTable(HubIo& io, const HubLimits& limits, const core::Clock& clock)
    : m_io(io), m_limits(limits), m_clock(clock)
{
}

// A withdrawn entry is still found, with an empty value, until tick() or make_room() erases it.
std::optional<HubTable::EntryView> HubTable::find(const std::string& key) const
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return EntryView{it->second.value, it->second.state};
}

// Orphans count here, since their value still stands; entries() also counts the withdrawn ones
// that wait to be erased.
std::size_t HubTable::live() const
{
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& kv) {
        return kv.second.state != entry_e::withdrawn;
    }));
}

// Finds or creates the record of a connection and marks it active, which is what the choice of the
// quietest client rests on. The reference survives later insertions, since std::map nodes do not
// move.
HubTable::Client& HubTable::client(const std::string& id)
{
    const auto now = m_clock.now();
    auto it = m_clients.find(id);
    if (it == m_clients.end()) {
        if (m_clients.size() >= m_limits.max_clients) {
            // Room for a newcomer: the client quiet for longest makes way. Our clients
            // ping, so under a flood of idle connections the idle ones go.
            auto oldest = std::min_element(m_clients.begin(), m_clients.end(),
                                           [](const auto& a, const auto& b) {
                                               return a.second.active < b.second.active;
                                           });
            QEL_PEER_WARN("[gossip] client table full ({}), dropping the quietest client",
                          m_clients.size());
            // The dropped client's tuples are orphaned, not erased, so it can come back and claim
            // them within the grace time.
            drop_client(oldest);
        }
        Client c;
        c.budget = static_cast<double>(m_limits.budget_burst);
        c.budget_at = now;
        it = m_clients.emplace(id, std::move(c)).first;
    }
    it->second.active = now;
    return it->second;
}

// Refills the budget for the time passed, then takes one from it. With a refill of 10 per second,
// a client at 0.5 has 0.7 after 20 ms and is refused; the 0.7 is kept, so 50 ms later it has 1.2,
// passes and is left with 0.2.
bool HubTable::spend(Client& c)
{
    const auto now = m_clock.now();
    const double secs = std::chrono::duration<double>(now - c.budget_at).count();
    c.budget = std::min(static_cast<double>(m_limits.budget_burst),
                        c.budget + secs * static_cast<double>(m_limits.budget_refill));
    c.budget_at = now;
    if (c.budget < 1.0) {
        return false;
    }
    c.budget -= 1.0;
    return true;
}

// Handles one decoded message. An unknown sender gets a record whatever it sent, but with hello
// unset, so forward() passes it over until it says HELLO.
void HubTable::message(const std::string& id, const Message& msg)
{
    Client& c = client(id);
    switch (msg.id) {
    case msgid_e::hello:
        // Also a second HELLO: a client that lost track asks for the table again.
        c.hello = true;
        // Starts the copy before the first key. A reset optional would mean the opposite, that the
        // client is up to date.
        c.cursor = std::string();
        c.fresh = true;
        pump(id, c);
        break;
    case msgid_e::publish:
        // An empty value is let through, since a withdrawal has no endpoint or key to carry.
        if (m_limits.keyed_values && !msg.value.empty() && !split_keyed(msg.value)) {
            ++m_keyless;
            QEL_PEER_INFO("[gossip] tuple {} without a key dropped by a secure hub",
                          core::peer_bytes{msg.key});
            break;
        }
        publish(id, c, msg.key, msg.value);
        if (!c.hello) {
            // As CZMQ's hub says to a client it does not know: HELLO first. The tuple is
            // kept all the same, since CZMQ's client does not send it again.
            Message inv;
            inv.id = msgid_e::invalid;
            m_io.send(id, inv);
        }
        break;
    case msgid_e::ping: {
        ++m_pings;
        // A client we do not know (we restarted, or it was dropped) hears INVALID, so
        // it says HELLO and publishes again at once.
        Message reply;
        reply.id = c.hello ? msgid_e::pong : msgid_e::invalid;
        m_io.send(id, reply);
        break;
    }
    // Neither needs an answer, yet both have counted as a sign of life in client() above.
    case msgid_e::pong:
    case msgid_e::invalid:
        break;
    }
}

// Takes withdrawals first, then repeats of a value already held, then real changes. Only what
// would be forwarded costs budget, so a client may repeat an unchanged tuple as often as it likes.
void HubTable::publish(const std::string& from, Client& c, const std::string& key,
                       const std::string& value)
{
    auto it = m_entries.find(key);
    if (value.empty()) {
        // Nobody holds a value for this key, so there is nothing to forward and nothing to pay
        // for.
        if (it == m_entries.end() || it->second.state == entry_e::withdrawn) {
            return;
        }
        if (!spend(c)) {
            ++m_over_budget;
            QEL_PEER_WARN("[gossip] client publishes too fast, withdrawal of {} dropped",
                          core::peer_bytes{key});
            return;
        }
        withdraw(it, "withdrawn");
        return;
    }
    if (it != m_entries.end() && it->second.state != entry_e::withdrawn &&
        it->second.value == value) {
        // A copy of what we hold: nothing to tell anyone. An orphan is claimed by the
        // client that still knows it.
        if (it->second.state == entry_e::orphaned) {
            it->second.state = entry_e::live;
            it->second.owner = from;
            ++c.owned;
        }
        return;
    }
    // Paid before make_room() runs, so a tuple refused for its budget evicts nothing.
    if (!spend(c)) {
        ++m_over_budget;
        QEL_PEER_WARN("[gossip] client publishes too fast, tuple {} dropped",
                      core::peer_bytes{key});
        return;
    }
    // Worked out before the entry is overwritten. A withdrawn key that comes back is reported as
    // published, not moved.
    const bool moved = it != m_entries.end() && it->second.state != entry_e::withdrawn;
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_limits.max_entries && !make_room(from)) {
            return;
        }
        it = m_entries.emplace(key, Entry{}).first;
    } else {
        // The old owner's count must fall before the owner is replaced, or make_room() would still
        // see it as holding this entry. It also works out when the owner stays the same: 3 goes to
        // 2 here and back to 3 below.
        disown(it);
    }
    Entry& e = it->second;
    e.value = value;
    e.owner = from;
    e.state = entry_e::live;
    e.since = m_clock.now();
    // A changed value gets a new age too, so the oldest entry of a client is the one whose value
    // has stood longest.
    e.age = m_next_age++;
    ++c.owned;
    forward(from, key, e);
    m_io.event(HubEvent{true, key, value, moved ? "moved" : "published"});
}

// Clears the owner and lowers its count together. An entry without an owner is left alone, so a
// second call does not count down twice.
void HubTable::disown(std::map<std::string, Entry>::iterator it)
{
    if (!it->second.owner.empty()) {
        const auto c = m_clients.find(it->second.owner);
        if (c != m_clients.end() && c->second.owned > 0) {
            --c->second.owned;
        }
        it->second.owner.clear();
    }
}

// Empties the entry but leaves it in the map, so that a client whose queue was full can still
// learn of the withdrawal from a later copy. Setting since anew starts the withdrawn_keep time.
void HubTable::withdraw(std::map<std::string, Entry>::iterator it, const char* why)
{
    disown(it);
    Entry& e = it->second;
    e.value.clear();
    e.state = entry_e::withdrawn;
    e.since = m_clock.now();
    // No client is left out, so the one that asked for the withdrawal hears it as well.
    forward(std::string(), it->first, e);
    m_io.event(HubEvent{false, it->first, std::string(), why});
}

// Frees one slot: the entry withdrawn longest ago, else the one orphaned longest ago, else the
// oldest of the client that owns most. On false, publish() gives up the new tuple.
bool HubTable::make_room(const std::string& for_client)
{
    auto victim = m_entries.end();
    auto older = [&](entry_e state, auto better) {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->second.state == state && (victim == m_entries.end() || better(it, victim))) {
                victim = it;
            }
        }
    };
    auto since = [](auto a, auto b) { return a->second.since < b->second.since; };
    older(entry_e::withdrawn, since);
    // Needed because a second scan with a victim already chosen could swap a withdrawn entry for
    // an orphan with an earlier since.
    if (victim == m_entries.end()) {
        older(entry_e::orphaned, since);
    }
    if (victim != m_entries.end()) {
        const bool was_orphan = victim->second.state == entry_e::orphaned;
        // Clients may still hold an orphan's value, so they are told before it is erased. For a
        // withdrawn entry that message was sent earlier.
        if (was_orphan) {
            withdraw(victim, "evicted");
        }
        m_entries.erase(victim);
        ++m_evicted;
        return true;
    }
    // Every entry has a live owner: the one holding most gives up its oldest.
    std::string heavy;
    // Counts of 3, 7 and 7 select the first 7 in id order, since an equal count does not replace
    // the one found.
    std::size_t most = 0;
    for (const auto& [id, c] : m_clients) {
        if (c.owned > most) {
            most = c.owned;
            heavy = id;
        }
    }
    if (heavy.empty()) {
        return false;
    }
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->second.owner == heavy &&
            (victim == m_entries.end() || it->second.age < victim->second.age)) {
            victim = it;
        }
    }
    if (victim == m_entries.end()) {
        return false;
    }
    if (heavy != for_client) {
        QEL_PEER_WARN("[gossip] table full ({} entries), evicting {} of the largest publisher",
                      m_entries.size(), core::peer_bytes{victim->first});
    }
    // Copied because erasing the entry destroys the key that the event still needs.
    const std::string key = victim->first;
    disown(victim);
    m_entries.erase(victim);
    ++m_evicted;
    m_io.event(HubEvent{false, key, std::string(), "evicted"});
    return true;
}

void HubTable::forward(const std::string& except, const std::string& key, const Entry& e)
{
    Message msg;
    msg.id = msgid_e::publish;
    msg.key = key;
    msg.value = e.value;
    for (auto& [id, c] : m_clients) {
        if (id == except || !c.hello) {
            continue;
        }
        // A client still receiving its copy of the table gets this key from the copy.
        if (c.cursor && *c.cursor <= key) {
            // With the cursor at "m", a change to "p" is skipped, as the copy will reach it; a
            // change to "c" lies behind the cursor and has to be sent now.
            continue;
        }
        if (!m_io.send(id, msg)) {
            // Its queue is full: it gets the table again from this key on.
            c.cursor = c.cursor ? std::min(*c.cursor, key) : key;
            // The cursor only moves back, from "m" to "c" for example, so some keys may go out
            // twice but none is missed. The client may already hold values from before, so from
            // here on its copy includes withdrawn entries.
            c.fresh = false;
            c.retry_at = m_clock.now() + milliseconds(100);
        }
    }
}

// Sends the table in key order from the cursor until the end or until a send fails. The position
// is kept as a key, not an iterator, so entries may come and go between two calls.
void HubTable::pump(const std::string& id, Client& c)
{
    Message msg;
    msg.id = msgid_e::publish;
    while (c.cursor) {
        // The key under the cursor may have been erased meanwhile; lower_bound() then gives the
        // next one.
        auto it = m_entries.lower_bound(*c.cursor);
        while (it != m_entries.end() && c.fresh && it->second.state == entry_e::withdrawn) {
            ++it;
        }
        if (it == m_entries.end()) {
            c.cursor.reset();
            return;
        }
        msg.key = it->first;
        msg.value = it->second.value;
        if (!m_io.send(id, msg)) {
            // A client that does not read must not make us spin: try again a little later.
            c.cursor = it->first;
            // The cursor stays on the entry that was not sent, and tick() resumes there once 100
            // ms have passed.
            c.retry_at = m_clock.now() + milliseconds(100);
            return;
        }
        auto next = std::next(it);
        if (next == m_entries.end()) {
            c.cursor.reset();
        } else {
            c.cursor = next->first;
        }
    }
}

// Orphans all that the client owned, then forgets it. disown() is not needed here, since the count
// goes away with the record.
void HubTable::drop_client(std::map<std::string, Client>::iterator it)
{
    const auto now = m_clock.now();
    for (auto& [key, e] : m_entries) {
        if (e.owner == it->first) {
            e.owner.clear();
            e.state = entry_e::orphaned;
            e.since = now;
        }
    }
    // Comes last, because the loop compares owners with the id stored in this node.
    m_clients.erase(it);
}

void HubTable::disconnected(const std::string& id)
{
    const auto it = m_clients.find(id);
    if (it != m_clients.end()) {
        drop_client(it);
    }
}

// Advances entries first and copies second, so a resumed copy already sees this round's
// withdrawals. With a grace of 10 s and a keep time of 60 s, a tuple whose client leaves at 0 s is
// withdrawn at 10 s and erased at 70 s.
void HubTable::tick()
{
    const auto now = m_clock.now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Taken before the entry may be erased, which would invalidate its own iterator but no
        // other.
        auto next = std::next(it);
        Entry& e = it->second;
        if (e.state == entry_e::orphaned && now - e.since >= m_limits.orphan_grace) {
            withdraw(it, "gone");
        } else if (e.state == entry_e::withdrawn && now - e.since >= m_limits.withdrawn_keep) {
            m_entries.erase(it);
        }
        it = next;
    }
    for (auto& [id, c] : m_clients) {
        if (c.cursor && now >= c.retry_at) {
            pump(id, c);
        }
    }
}

// Mirrors the conditions in tick(): a timer added there has to be added here too, or the wait in
// run() may sleep past it. Live entries have no timer, and with nothing pending the result is the
// maximum time point.
time_point_t HubTable::next_tick() const
{
    time_point_t next = time_point_t::max();
    for (const auto& [id, c] : m_clients) {
        if (c.cursor) {
            next = std::min(next, c.retry_at);
        }
    }
    for (const auto& [key, e] : m_entries) {
        if (e.state == entry_e::orphaned) {
            next = std::min(next, e.since + m_limits.orphan_grace);
        } else if (e.state == entry_e::withdrawn) {
            next = std::min(next, e.since + m_limits.withdrawn_keep);
        }
    }
    return next;
}

// ---------------------------------------------------------------- Hub

Hub::Hub(zmq::context_t& ctx, const HubLimits& limits, const core::Curve* curve)
    : m_router(ctx, zmq::socket_type::router), m_curve(curve), m_refusals(ctx, m_router, curve, "gossip hub"),
      m_table(*this,
              [&] {
                  // A curve turns keyed_values on even if the caller left it off. The table keeps
                  // its own constant copy of the limits, so this has to happen before it is built.
                  HubLimits l = limits;
                  l.keyed_values = l.keyed_values || curve != nullptr;
                  return l;
              }(),
              core::steady_clock())
{
    core::apply(m_router, core::profile::gossip_hub, m_curve);
}

void Hub::bind(const std::string& endpoint)
{
    core::before_bind(m_router, core::profile::gossip_hub, m_curve);
    m_router.bind(endpoint);
}

std::string Hub::last_endpoint() const
{
    return m_router.get(zmq::sockopt::last_endpoint);
}

// False makes the table park its copy for this client and try again later.
bool Hub::send(const std::string& client, const Message& msg)
{
    const std::string body = encode(msg);
    try {
        // The first frame names the peer to a ROUTER. An empty result means the send would have
        // blocked, and the body is then not sent at all.
        if (!m_router.send(zmq::buffer(client), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            return false;
        }
        m_router.send(zmq::buffer(body), zmq::send_flags::dontwait);
        return true;
    } catch (const zmq::error_t& e) {
        if (e.num() == EHOSTUNREACH) {
            // Gone before its disconnect notice was read.
            return false;
        }
        throw;
    }
}

void Hub::event(const HubEvent& ev)
{
    // Calling an empty std::function would throw, and a hub without a listener is allowed.
    if (m_on_event) {
        m_on_event(ev);
    }
}

void Hub::sync_counters()
{
    m_counters.clients.set(static_cast<std::int64_t>(m_table.clients()));
    m_counters.tuples.set(static_cast<std::int64_t>(m_table.entries()));
    // The counter is moved by the difference: with 7 evictions in the table and 5 counted so far,
    // it adds 2.
    m_counters.evictions.add(m_table.evicted() - m_counters.evictions.get());
}

void Hub::input()
{
    // Its destructor brings the counters up to date on every way out of input(), the early return
    // included.
    struct Sync {
        Hub& hub;
        ~Sync() { hub.sync_counters(); }
    } sync{*this};
    const std::size_t max_frame = static_cast<std::size_t>(bounds::GOSSIP_MAX_FRAME);
    // At most 256 messages a call, so that a busy socket cannot keep run() from its timers.
    for (int n = 0; n < 256; ++n) {
        zmq::message_t id;
        if (!m_router.recv(id, zmq::recv_flags::dontwait)) {
            return;
        }
        zmq::message_t body;
        bool have_body = false;
        int extra = 0;
        if (id.more()) {
            have_body = m_router.recv(body, zmq::recv_flags::dontwait).has_value();
        }
        // Reads surplus frames off, so that the next turn starts at a routing id again. Their
        // number alone matters below.
        for (bool more = have_body && body.more(); more; ++extra) {
            zmq::message_t skip;
            if (!m_router.recv(skip, zmq::recv_flags::dontwait)) {
                break;
            }
            more = skip.more();
        }
        const std::string client = id.to_string();
        if (!have_body) {
            continue;
        }
        // An empty body with nothing after it stands for the end of the connection: the remembered
        // key goes and the client's tuples are orphaned.
        if (body.size() == 0 && extra == 0) {
            m_keys.erase(client);
            m_table.disconnected(client);
            continue;
        }
        if (m_curve && !key_admitted(client, body)) {
            continue;
        }
        // An oversized body or one with extra frames is refused without being decoded, and is
        // reported as trailing bytes in both cases.
        const auto d = extra == 0 && body.size() <= max_frame
                           ? decode(body.to_string_view(), bounds::GOSSIP_MAX_VALUE)
                           : Decoded{decode_e::trailing_bytes, {}};
        if (d.error != decode_e::ok) {
            ++m_malformed;
            QEL_PEER_WARN("[gossip] dropped message from a client: {} ({})",
                          decode_text(d.error), core::peer_bytes{body.to_string_view()});
            continue;
        }
        m_table.message(client, d.msg);
    }
}

// Checks the key on each message and remembers it for sweep_revoked(), which has no message to
// read it from.
bool Hub::key_admitted(const std::string& client, const zmq::message_t& body)
{
    if (m_key_check.admitted(body)) {
        if (m_keys.count(client) == 0) {
            const core::PeerKey pk = core::peer_key(body);
            if (!pk.empty()) m_keys.emplace(client, pk);
        }
        return true;
    }
    core::count_revoked(core::revoked_e::messages);
    QEL_PEER_WARN("[gossip hub] dropped a message from a client with key {}: taken out of the allow list",
                  core::short_key(core::peer_key(body).key));
    // A session is counted only if its key was remembered, so further messages from the same
    // client do not count it again.
    if (m_keys.erase(client) > 0) core::count_revoked(core::revoked_e::sessions);
    m_table.disconnected(client);
    return false;
}

// Reaches clients that stay silent and so never pass through key_admitted(). Their tuples become
// orphans and are withdrawn after the grace time unless published again.
void Hub::sweep_revoked()
{
    // The count of revocations is compared first, so the walk over all keys happens only after it
    // has changed.
    if (!m_curve || core::revocations() == m_revocations_seen) return;
    m_revocations_seen = core::revocations();
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        if (core::still_admitted(it->second)) {
            ++it;
            continue;
        }
        spdlog::info("[gossip hub] client with key {} dropped: taken out of the allow list",
                     core::short_key(it->second.key));
        core::count_revoked(core::revoked_e::sessions);
        // Must come before the erase, which destroys the id that it->first refers to.
        m_table.disconnected(it->first);
        it = m_keys.erase(it);
    }
}

// With a cap of 500, work due in 100 ms gives 100, and no work at all gives 500.
long Hub::wait_ms(long cap) const
{
    const auto next = core::Deadline::at(m_table.next_tick());
    if (next.unlimited()) {
        return cap;
    }
    return std::min<long>(cap, static_cast<long>(next.remaining().count()));
}

void Hub::run(const std::function<bool()>& stop, std::chrono::milliseconds slice)
{
    while (!stop()) {
        // stop() decides when this ends, interruption included.
        const auto woke = core::wait_socket(
            m_router, ZMQ_POLLIN,
            core::Deadline::in(std::chrono::milliseconds(wait_ms(static_cast<long>(slice.count())))),
            core::on_interrupt_e::keep_waiting);
        if (woke == core::wait_e::ready) {
            input();
        }
        // Runs after a timeout as well as after input, so orphans and stalled copies move on
        // without any traffic.
        tick();
    }
}

}  // namespace qel::gossip
