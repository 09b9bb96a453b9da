// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// A ZGOSSIP hub: ZRE nodes publish "UUID -> mailbox endpoint" tuples to it and it tells
// every client of every tuple. It speaks the protocol of CZMQ's zgossip server, so CZMQ
// clients join it and our clients join CZMQ hubs, but keeps the table bounded and clean:
//  - a tuple belongs to the client connection that published it first; when that
//    connection goes (ZeroMQ tells the ROUTER), the tuple is orphaned and, unless it is
//    published again within a grace time, withdrawn: every client hears the key with an
//    empty value, so CZMQ clients overwrite their copy too;
//  - an empty value from a client withdraws its key the same way (a clean stop);
//  - the table and the client list have caps; when full, withdrawn entries go first,
//    then orphaned ones, then the oldest entry of the client that holds the most, so a
//    client flooding made-up keys evicts its own keys, not those of real nodes;
//  - tuples that make the hub forward (new keys, changed values) cost each client from a
//    budget that refills over time; a flood past it is dropped and counted;
//  - the table goes to a new client in slices bounded by its send queue, never at once.
// The table (HubTable) owns no socket and reads the clock it is given, so its whole life
// can be walked in a test; Hub puts it on a ROUTER.
#include "security/curve.hpp"
#include "core/clock.hpp"
#include "core/deadline.hpp"
#include "security/refusals.hpp"
#include "discovery/gossip/codec.hpp"
#include "discovery/gossip/counters.hpp"

#include <zmq.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::gossip {

struct HubLimits {
    std::size_t max_entries;
    std::size_t max_clients;
    std::size_t max_value;
    std::chrono::milliseconds orphan_grace;
    std::chrono::milliseconds withdrawn_keep;
    // Forwarding tuples per client: a burst, then `refill` per second.
    std::size_t budget_burst;
    std::size_t budget_refill;
    // Secure hubs: a tuple must carry its node's key ("ENDPOINT|Z85KEY"), since a secure
    // Zyre node that is given one without aborts; keyless PUBLISHes are dropped.
    bool keyed_values{false};
    static HubLimits defaults();
};

enum class entry_e { live, orphaned, withdrawn };
const char* entry_name(entry_e s);

struct HubEvent {
    bool join{false};  // true: key now at value; false: key left (why says how)
    std::string key;
    std::string value;
    const char* why{""};  // "published", "moved", "withdrawn", "gone", "evicted"
};

// What the table asks of its socket.
class HubIo {
  public:
    virtual ~HubIo() = default;
    // False when the message could not be queued (the client's queue is full or the
    // client has gone); the table then retries later.
    virtual bool send(const std::string& client, const Message& msg) = 0;
    virtual void event(const HubEvent& ev) = 0;
};

class HubTable {
  public:
    HubTable(HubIo& io, const HubLimits& limits, const core::Clock& clock);

    // One decoded message from a client connection (a ROUTER routing id).
    void message(const std::string& client, const Message& msg);
    // The connection has gone.
    void disconnected(const std::string& client);
    // Timers: orphans withdrawn, withdrawn entries forgotten, table slices sent on.
    void tick();
    // When tick() has work next (a slice waits: soon; else the nearest timer).
    time_point_t next_tick() const;

    struct EntryView {
        std::string value;
        entry_e state;
    };
    std::optional<EntryView> find(const std::string& key) const;
    std::size_t entries() const { return m_entries.size(); }
    std::size_t live() const;
    std::size_t clients() const { return m_clients.size(); }
    std::uint64_t dropped_over_budget() const { return m_over_budget; }
    std::uint64_t evicted() const { return m_evicted; }
    std::uint64_t pings() const { return m_pings; }
    std::uint64_t keyless() const { return m_keyless; }

  private:
    struct Entry {
        std::string value;
        std::string owner;  // client that published it; empty when orphaned/withdrawn
        entry_e state{entry_e::live};
        time_point_t since{};
        std::uint64_t age{0};  // insertion order, for "oldest"
    };
    struct Client {
        bool hello{false};
        time_point_t active{};
        std::size_t owned{0};
        double budget{0};
        time_point_t budget_at{};
        // Next key of the table still to send; empty optional when up to date.
        std::optional<std::string> cursor;
        bool fresh{false};  // a first copy: withdrawn entries are of no use to it
        time_point_t retry_at{};  // its queue was full: the copy goes on from then
    };

    Client& client(const std::string& id);
    bool spend(Client& c);
    void publish(const std::string& from, Client& c, const std::string& key,
                 const std::string& value);
    void withdraw(std::map<std::string, Entry>::iterator it, const char* why);
    void forward(const std::string& except, const std::string& key, const Entry& e);
    void pump(const std::string& id, Client& c);
    bool make_room(const std::string& for_client);
    void disown(std::map<std::string, Entry>::iterator it);
    void drop_client(std::map<std::string, Client>::iterator it);

    HubIo& m_io;
    const HubLimits m_limits;
    const core::Clock& m_clock;
    std::map<std::string, Entry> m_entries;
    std::map<std::string, Client> m_clients;
    std::uint64_t m_next_age{0};
    std::uint64_t m_over_budget{0};
    std::uint64_t m_evicted{0};
    std::uint64_t m_pings{0};
    std::uint64_t m_keyless{0};
};

// A hub on a ROUTER socket of the caller's context, driven by the caller's thread.
class Hub : private HubIo {
  public:
    using event_fn = std::function<void(const HubEvent&)>;
    // In secure mode (curve set) every bind is a CURVE server; the context's owner keeps
    // an admission for ctx.
    explicit Hub(zmq::context_t& ctx, const HubLimits& limits = HubLimits::defaults(),
                 const core::Curve* curve = nullptr);
    // Throws zmq::error_t when the endpoint cannot be bound.
    void bind(const std::string& endpoint);
    // The endpoint the last bind resolved to (a wildcard port made concrete).
    std::string last_endpoint() const;
    void on_event(event_fn fn) { m_on_event = std::move(fn); }

    zmq::socket_t& socket() { return m_router; }
    // Handles what the socket holds (a bounded batch); call when it is readable.
    void input();
    void tick()
    {
        sweep_revoked();
        m_table.tick();
        sync_counters();
    }
    // Milliseconds until tick() has work, at most `cap`.
    long wait_ms(long cap) const;
    // Handles input and timers until `stop()` says so, waiting at most `slice` at a time.
    void run(const std::function<bool()>& stop, std::chrono::milliseconds slice);

    const HubTable& table() const { return m_table; }
    std::uint64_t malformed() const { return m_malformed; }

  private:
    bool send(const std::string& client, const Message& msg) override;
    void event(const HubEvent& ev) override;
    // Copies the table's sizes and evictions into the counters (docs/metrics.md).
    void sync_counters();
    // Secure mode: whether a client's message may be taken; a client whose key was
    // taken out of the allow list is dropped (docs/security.md).
    bool key_admitted(const std::string& client, const zmq::message_t& body);
    // After a reading of an allow list took a key away: drops its clients.
    void sweep_revoked();

    zmq::socket_t m_router;
    const core::Curve* m_curve;
    // Secure mode: plain peers refused at the router are logged (closed before it).
    core::RefusalWatch m_refusals;
    HubTable m_table;
    event_fn m_on_event;
    std::uint64_t m_malformed{0};
    metrics::HubCounters m_counters;
    // Secure mode: the key of each connected client, as its messages carry it.
    std::map<std::string, core::PeerKey> m_keys;
    core::KeyCheck m_key_check;
    std::uint64_t m_revocations_seen{0};
};

}  // namespace qel::gossip
