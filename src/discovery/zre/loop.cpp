// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/zre/loop.hpp"

#include "core/bind.hpp"
#include "core/bounds.hpp"
#include "core/env.hpp"
#include "core/peer_log.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace qel::zre {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds GREET_TIME{bounds::ZRE_GREET_TIME_MS};
constexpr std::chrono::microseconds WAKE_GAP_PER_PEER{bounds::ZRE_WAKE_GAP_PER_PEER_US};
constexpr milliseconds WAKE_GAP{bounds::ZRE_WAKE_GAP_MS};

std::size_t header_bytes(const headerset_t& headers)
{
    std::size_t n = 0;
    for (const auto& [key, value] : headers) {
        n += key.size() + value.size();
    }
    return n;
}

// Tells a HELLO that repeats what its peer announced from one that changed it.
std::size_t header_digest(const headerset_t& headers)
{
    std::size_t h = headers.size();
    for (const auto& [key, value] : headers) {
        h = h * 1000003u ^ std::hash<std::string>{}(key);
        h = h * 1000003u ^ std::hash<std::string>{}(value);
    }
    return h;
}

// The raw public key a secure node's beacons carry; empty (version 1) in plain mode.
std::string own_key(const core::Curve* curve)
{
    if (!curve) return {};
    return std::string(reinterpret_cast<const char*>(curve->public_key.data()), curve->public_key.size());
}

std::string env_interface()
{
    return core::env_text("ZSYS_INTERFACE");
}

}  // namespace

Loop::Loop(zmq::context_t& ctx, const Config& cfg, const std::atomic<bool>& verbose,
           EventQueue& events)
    : m_ctx(ctx),
      m_cfg(cfg),
      m_verbose(verbose),
      m_events(events),
      m_links(ctx, m_cfg.uuid, m_cfg.expired, m_cfg.name)
{
}

Loop::~Loop() = default;

bool Loop::setup()
{
    const std::string wanted = m_cfg.iface ? *m_cfg.iface : env_interface();
    const BeaconFamily family = BeaconFamily::from_env();
    m_nets = choose_interfaces(wanted, family, m_cfg.name);

    m_router = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::router);
    core::apply(*m_router, core::profile::zre_mailbox, curve());
    if (family.ipv6) m_router->set(zmq::sockopt::ipv6, 1);
    core::before_bind(*m_router, core::profile::zre_mailbox, curve());
    m_refusals = std::make_unique<core::RefusalWatch>(m_ctx, *m_router, curve(), "zre " + m_cfg.name);
    const GossipSettings gossip = m_cfg.gossip ? *m_cfg.gossip : GossipSettings::from_env();
    // A published endpoint of our choosing (NAT, several interfaces): reachable on any
    // address of ours, on its port when it names one.
    const bool chosen = gossip.enabled() && !gossip.endpoint_host.empty();
    std::vector<std::string> hosts;
    if (chosen) {
        hosts.push_back(family.ipv6 ? "[::]" : "*");
    } else {
        for (const auto& n : m_nets) hosts.push_back(n.host());
    }
    std::uint32_t port = chosen && gossip.endpoint_port ? *gossip.endpoint_port : bounds::ZRE_FIRST_MAILBOX_PORT;
    const std::uint32_t last_port = chosen && gossip.endpoint_port ? port : bounds::ZRE_LAST_MAILBOX_PORT;
    std::optional<std::uint32_t> bound;
    try {
        // One port on every interface: a beacon carries the port only.
        bound = core::bind_first_free(*m_router, hosts, port, last_port,
                                      [](const std::string&, const zmq::error_t& e) {
                                          return e.num() == EADDRINUSE;
                                      });
    } catch (const zmq::error_t& e) {
        spdlog::error("[zre {}] cannot bind mailbox on {}: {}", m_cfg.name, hosts.front(), e.what());
        return false;
    }
    if (!bound) {
        spdlog::error("[zre {}] no free mailbox port on {}", m_cfg.name, hosts.front());
        return false;
    }
    port = *bound;
    m_port = static_cast<std::uint16_t>(port);
    const std::string tail = ":" + std::to_string(port);
    m_endpoint = "tcp://" + (chosen ? gossip.endpoint_host : m_nets.front().host()) + tail;
    m_hello_endpoints.clear();
    if (chosen) {
        m_hello_endpoints.push_back(m_endpoint);
    } else {
        for (const auto& n : m_nets) m_hello_endpoints.push_back("tcp://" + n.host_unscoped() + tail);
    }
    Self self{m_cfg.uuid, m_cfg.name, m_endpoint};
    self.endpoints = m_hello_endpoints;
    if (!chosen) {
        for (const auto& n : m_nets) self.endpoints.push_back("tcp://" + n.host() + tail);
    }
    m_table = std::make_unique<PeerTable>(std::move(self),
                                          Timers{m_cfg.evasive, m_cfg.expired,
                                                 std::min(m_cfg.expired, GREET_TIME),
                                                 std::min(m_cfg.evasive,
                                                          m_cfg.interval * bounds::ZRE_CONFIRM_HALF_INTERVALS / 2),
                                                 2 * m_cfg.interval},
                                          core::steady_clock(), *this);
    if (gossip.enabled()) {
        try {
            // In secure mode the tuple carries our key too, as Zyre's does.
            const std::string published =
                curve() ? m_endpoint + "|" + m_cfg.security.public_key() : m_endpoint;
            m_gossip = std::make_unique<GossipMode>(
                m_ctx, gossip, m_cfg.uuid, published, m_cfg.name,
                [this](const raw_uuid_t& u, const std::string& ep, const std::string& key) {
                    m_counters.gossip_tuples.add();
                    discovered(u, ep, key);
                },
                [this](const raw_uuid_t& u) {
                    m_counters.gossip_tuples.add();
                    withdrawn(u);
                },
                m_cfg.security);
        } catch (const zmq::error_t& e) {
            spdlog::error("[zre {}] cannot serve as gossip hub on {}: {}", m_cfg.name, gossip.bind,
                          e.what());
            return false;
        }
        spdlog::debug("[zre {}] {} on {}, through gossip hubs", m_cfg.name, uuid_text(m_cfg.uuid),
                      m_endpoint);
        return true;
    }

    if (!m_udp.open(m_nets, m_cfg.beacon_port)) {
        spdlog::error("[zre {}] cannot open beacon socket on port {}: {}", m_cfg.name,
                      m_cfg.beacon_port, std::strerror(errno));
        return false;
    }
    m_beacon = encode_beacon(Beacon{m_cfg.uuid, m_port, own_key(curve())});
    std::string where;
    for (const auto& n : m_nets) {
        where += (where.empty() ? "" : ", ") + n.ifname + " " + n.host() + " to " +
                 (n.family == AF_INET6 ? ip_text(n.group6) : ip_text(n.bcast));
    }
    spdlog::debug("[zre {}] {} on {} ({}), beacons on port {}", m_cfg.name, uuid_text(m_cfg.uuid),
                  m_endpoint, where, m_cfg.beacon_port);
    return true;
}

void Loop::run() noexcept
{
    try {
        loop();
    } catch (const std::exception& e) {
        spdlog::error("[zre {}] discovery thread failed: {}", m_cfg.name, e.what());
    } catch (...) {
        spdlog::error("[zre {}] discovery thread failed", m_cfg.name);
    }
    try {
        farewell();
    } catch (...) {
    }
    m_links.clear();
    m_table.reset();
    m_refusals.reset();
    m_router.reset();
    m_udp.close();
}

void Loop::loop()
{
    const auto tick = Timers{m_cfg.evasive, m_cfg.expired}.tick();
    if (!m_gossip) {
        if (m_udp.send(m_beacon, m_cfg.name)) m_counters.beacons_sent.add();
        if (trace()) {
            spdlog::info("[zre {}] {} first beacon out", m_cfg.name, uuid_text(m_cfg.uuid));
        }
    }
    auto now = core::mono_clock::now();
    // In gossip mode this timer offers the hubs' tuples again instead of a beacon.
    auto next_beacon = now + m_cfg.interval;
    auto next_reap = now + tick;
    auto last_wake = now;
    while (true) {
        now = core::mono_clock::now();
        // Only while nothing is in progress: a greeting, or a suspect to confirm, goes at
        // the pace of the network.
        const bool settled = m_table->size() == m_table->ready_count() && !m_next_confirm;
        const auto gap = std::min<core::mono_clock::duration>(
            WAKE_GAP, WAKE_GAP_PER_PEER * static_cast<long>(m_table->ready_count()));
        if (settled && now - last_wake < gap) {
            std::this_thread::sleep_for(gap - (now - last_wake));
            now = core::mono_clock::now();
        }
        auto wake = std::min(next_beacon, next_reap);
        if (m_next_confirm) {
            wake = std::min(wake, *m_next_confirm);
        }
        const long wait = static_cast<long>(core::Deadline::at(wake).remaining().count());
        zmq::pollitem_t items[3] = {
            {m_events.agent_socket().handle(), 0, ZMQ_POLLIN, 0},
            {m_router->handle(), 0, ZMQ_POLLIN, 0},
            {nullptr, m_udp.recv_fd(), ZMQ_POLLIN, 0},
        };
        // In gossip mode the beacon descriptor is -1, which poll skips.
        std::vector<zmq_pollitem_t> all(items, items + 3);
        if (m_gossip) {
            const auto more = m_gossip->items();
            all.insert(all.end(), more.begin(), more.end());
        }
        const long slice = m_gossip ? m_gossip->wait_ms(wait) : wait;
        // Interruption belongs to the owner: this thread ends on "$TERM" only, and must
        // not spin while the owner finishes.
        core::wait_any(all.data(), all.size(), core::Deadline::in(milliseconds(slice)),
                       core::on_interrupt_e::keep_waiting);
        last_wake = core::mono_clock::now();
        if ((all[0].revents & ZMQ_POLLIN) && command()) {
            return;
        }
        if (curve() && core::revocations() != m_revocations_seen) {
            m_revocations_seen = core::revocations();
            sweep_revoked();
        }
        for (int i = 0; (all[1].revents & ZMQ_POLLIN) && i < bounds::ZRE_MAILBOX_BATCH && mailbox(); ++i) {
        }
        for (int i = 0; (all[2].revents & ZMQ_POLLIN) && i < bounds::ZRE_MAILBOX_BATCH / static_cast<int>(bounds::ZRE_BEACON_BATCH) && beacon(); ++i) {
        }
        if (m_gossip) {
            m_gossip->handle(all.data() + 3, all.size() - 3);
        }
        now = core::mono_clock::now();
        if (now >= next_beacon) {
            if (m_gossip) {
                m_gossip->reoffer();
            } else {
                if (m_udp.send(m_beacon, m_cfg.name)) m_counters.beacons_sent.add();
            }
            next_beacon += m_cfg.interval;
            if (next_beacon <= now) {
                next_beacon = now + m_cfg.interval;
            }
        }
        if (m_next_confirm && now >= *m_next_confirm) {
            m_next_confirm = m_table->confirm();
        }
        if (now >= next_reap) {
            m_table->reap();
            next_reap = now + tick;
        }
    }
}

// True when the owner asks us to stop.
bool Loop::command()
{
    zmq::message_t cmd;
    if (!m_events.agent_socket().recv(cmd, zmq::recv_flags::dontwait)) {
        return false;
    }
    return cmd.to_string_view() == "$TERM";
}

// Leaving: the port-0 beacon reaches everyone at once; GOODBYE also reaches peers
// that lost the datagram. Zyre in beacon mode counts GOODBYE and otherwise ignores it.
void Loop::farewell()
{
    if (!m_table) {
        return;
    }
    if (m_gossip) {
        m_gossip->withdraw();
    } else if (m_udp.can_send()) {
        m_udp.send(encode_beacon(Beacon{m_cfg.uuid, 0, own_key(curve())}), m_cfg.name);
    }
    m_links.for_each_open([this](const raw_uuid_t& uuid) {
        Record* rec = m_table->find(uuid);
        if (!rec || !rec->ready || rec->dead) {
            return;
        }
        Message bye;
        bye.id = msgid_e::goodbye;
        send(*rec, bye);
        m_links.linger_farewell(uuid);
    });
}

// The datagrams waiting, up to one batch in one call: every peer beacons every interval,
// hundreds a second on a large segment. False when none was waiting.
bool Loop::beacon()
{
    return m_udp.receive([this](std::string_view bytes, const sockaddr_storage& from) { one_beacon(bytes, from); });
}

void Loop::one_beacon(std::string_view bytes, const sockaddr_storage& from)
{
    if (bytes == m_beacon) {
        return;
    }
    m_counters.beacons_received.add();
    // A known peer's beacon costs one lookup of its record (and one of the departures,
    // mostly none).
    // As Zyre: a secure node hears only version 3, a plain one only version 1.
    const auto b = curve() ? decode_secure_beacon(bytes) : decode_beacon(bytes);
    if (!b) {
        m_counters.refuse(metrics::peer_refused_e::bad_beacon);
        if (curve() && decode_beacon(bytes)) {
            m_plain_beacon_log.log(spdlog::level::info,
                                   "[zre {}] plain (version 1) beacon from {} ignored in secure mode",
                                   m_cfg.name, source_host(from));
        }
        return;
    }
    if (b->uuid == m_cfg.uuid || m_table->departed(b->uuid)) {
        return;
    }
    // The receiver hears every interface of the host: only the segments we use count.
    // Over loopback every local beacon does, as ever.
    if (!m_nets.front().loopback && !heard_on_our_segment(from)) {
        return;
    }
    std::string key;
    if (b->public_key.size() == CURVE_KEY_SIZE) {
        core::curve_key_t raw{};
        std::memcpy(raw.data(), b->public_key.data(), raw.size());
        key = core::z85_of(raw);
    }
    if (curve() && !beacon_trusted(*b, key)) {
        return;
    }
    if (b->port == 0) {
        if (trace() && m_table->find(b->uuid)) {
            spdlog::info("[zre {}] {} leaves by beacon", m_cfg.name, uuid_text(b->uuid));
        }
        m_table->depart(b->uuid, leave_e::beacon);
        return;
    }
    if (m_table->beacon_from(b->uuid)) {
        return;
    }
    // The address on the segment it was heard on: a multi-homed peer is reached there.
    discovered(b->uuid, "tcp://" + source_host(from) + ":" + std::to_string(b->port), key);
}

bool Loop::beacon_trusted(const Beacon& b, const std::string& key)
{
    if (m_table->state(b.uuid) != state_e::none) {
        // Anyone can send a beacon with a known UUID: only the peer's own connection may
        // say it leaves (GOODBYE) or where it is now (HELLO). Its liveness counts only
        // with the key it announced.
        const std::string* known = m_links.public_key(b.uuid);
        return b.port != 0 && known && *known == key;
    }
    if (b.port == 0) {
        return false;
    }
    // A stranger learns nothing from us: no link, no HELLO, unless we would admit it.
    if (!curve()->allow->admits(key)) {
        m_counters.refuse(metrics::peer_refused_e::not_allowed);
        QEL_PEER_INFO("[zre {}] beacon from {} with key {} not in our allow list: not greeted",
                      m_cfg.name, uuid_text(b.uuid), core::short_key(key));
        return false;
    }
    return true;
}

bool Loop::sender_owns(const raw_uuid_t& uuid, const zmq::message_t& body)
{
    if (!m_key_check.admitted(body)) {
        m_counters.refuse(metrics::peer_refused_e::revoked);
        core::count_revoked(core::revoked_e::messages);
        QEL_PEER_WARN("[zre {}] dropped a message from {}: its key {} was taken out of the allow list",
                      m_cfg.name, uuid_text(uuid), core::short_key(m_sender_key));
        if (m_table->state(uuid) != state_e::none) {
            const std::string* known = m_links.public_key(uuid);
            if (known && *known == m_sender_key) {
                core::count_revoked(core::revoked_e::sessions);
                m_table->remove(uuid, leave_e::revoked);
            }
        }
        return false;
    }
    const std::string* known = m_links.public_key(uuid);
    if (m_table->state(uuid) == state_e::none || !known || known->empty() || *known == m_sender_key) {
        return true;
    }
    m_counters.refuse(metrics::peer_refused_e::wrong_key);
    QEL_PEER_WARN("[zre {}] dropped a message for {} over a connection with key {}: that peer announced key {}",
                  m_cfg.name, uuid_text(uuid), m_sender_key.empty() ? "none" : core::short_key(m_sender_key),
                  core::short_key(*known));
    return false;
}

void Loop::sweep_revoked()
{
    std::vector<raw_uuid_t> gone;
    m_links.for_each([&](const raw_uuid_t& uuid, const std::string& key) {
        if (!key.empty() && !curve()->allow->admits(key)) gone.push_back(uuid);
    });
    for (const auto& uuid : gone) {
        if (m_table->state(uuid) == state_e::none) {
            m_links.close(uuid);
            continue;
        }
        core::count_revoked(core::revoked_e::sessions);
        m_counters.refuse(metrics::peer_refused_e::revoked);
        spdlog::info("[zre {}] {} dropped: its key was taken out of the allow list", m_cfg.name, uuid_text(uuid));
        m_table->remove(uuid, leave_e::revoked);
    }
}

void Loop::discovered(const raw_uuid_t& uuid, const std::string& endpoint,
                      const std::string& public_key)
{
    if (m_table->state(uuid) != state_e::none) {
        return;
    }
    if (trace()) {
        spdlog::info("[zre {}] {} from {} at {}", m_cfg.name, m_gossip ? "gossip" : "beacon",
                     uuid_text(uuid), endpoint);
    }
    if (Record* rec = m_table->discovered(uuid, endpoint)) {
        if (!open_link(*rec, public_key)) {
            m_links.close(uuid);
            m_table->remove(uuid, leave_e::lost);
        }
    }
}

void Loop::withdrawn(const raw_uuid_t& uuid)
{
    // A peer that said HELLO is present until ZRE itself says otherwise; one that never
    // did is not worth waiting for.
    if (m_table->state(uuid) == state_e::greeting) {
        m_table->remove(uuid, leave_e::goodbye);
    }
}

// A DEALER connected to the record's endpoint with our HELLO queued on it.
bool Loop::open_link(Record& rec, const std::string& public_key)
{
    // Secure mode: the peer's mailbox is a CURVE server with the key it announced.
    if (!m_links.open(rec.uuid, rec.endpoint, rec.id, public_key, curve())) {
        return false;
    }
    Message hello;
    hello.id = msgid_e::hello;
    hello.endpoint = hello_endpoint(rec.endpoint);
    hello.name = m_cfg.name;
    hello.headers = m_cfg.headers;
    send(rec, hello);
    if (trace()) {
        spdlog::info("[zre {}] link to {} at {}, HELLO queued", m_cfg.name, rec.id, rec.endpoint);
    }
    return true;
}

void Loop::send(Record& rec, Message& msg)
{
    if (rec.dead) {
        return;
    }
    // Like Zyre: a peer we cannot keep up with is written off until it expires.
    if (m_links.send(rec.uuid, msg, rec.id) == Links::sent_e::dropped) {
        m_table->mark_dead(rec);
    }
}

void Loop::ping(Record& rec)
{
    m_counters.event(metrics::peer_event_e::evasive);
    Message ping;
    ping.id = msgid_e::ping;
    send(rec, ping);
}

void Loop::forget(const Record& rec, leave_e why)
{
    if (trace()) {
        spdlog::info("[zre {}] {} {}", m_cfg.name, rec.id, leave_name(why));
    } else {
        spdlog::debug("[zre {}] {} {}", m_cfg.name, rec.id, leave_name(why));
    }
    if (rec.ready) {
        emit(event_e::exit, rec, {});
    }
    m_links.close(rec.uuid);
}

void Loop::emit(event_e type, const Record& rec, headerset_t headers)
{
    if (trace()) {
        spdlog::info("[zre {}] {} {} \"{}\"", m_cfg.name, event_name(type), rec.id, rec.name);
    }
    const bool enter = type == event_e::enter;
    // Connects by name reach every node of a name, and a flow only one of them: both
    // nodes say so (each sees the other enter), a few lines a second at most.
    if (enter && rec.name == m_cfg.name)
        QEL_PEER_WARN("[zre {}] another node named {} is present ({} at {}): a connect by that name reaches "
                      "both; give each node a name of its own",
                      m_cfg.name, core::peer_text{rec.name}, rec.id, core::peer_text{rec.endpoint});
    m_counters.event(enter ? metrics::peer_event_e::enter : metrics::peer_event_e::exit);
    m_counters.peers.add(enter ? 1 : -1);
    Event ev;
    ev.type = type;
    ev.peer_uuid = rec.id;
    ev.peer_name = rec.name;
    if (type == event_e::enter) {
        ev.headers = std::move(headers);
        ev.peer_addr = rec.endpoint;
    }
    m_events.push(std::move(ev));
}

// One message from the mailbox; false when none was waiting.
bool Loop::mailbox()
{
    zmq::message_t identity;
    if (!m_router->recv(identity, zmq::recv_flags::dontwait)) {
        return false;
    }
    zmq::message_t body;
    bool have_body = false;
    if (identity.more()) {
        have_body = m_router->recv(body, zmq::recv_flags::dontwait).has_value();
    }
    // Content frames (WHISPER, SHOUT) are not ours to use.
    for (bool more = have_body && body.more(); more;) {
        zmq::message_t skip;
        if (!m_router->recv(skip, zmq::recv_flags::dontwait)) {
            break;
        }
        more = skip.more();
    }
    if (!have_body || identity.size() != 17) {
        return true;
    }
    raw_uuid_t uuid{};
    std::memcpy(uuid.data(), identity.data<char>() + 1, uuid.size());
    if (uuid == m_cfg.uuid) {
        return true;
    }
    if (body.size() == 0 && !body.more()) {
        // No ZRE message is empty: this is the notice that the peer's connection broke.
        if (trace()) {
            spdlog::info("[zre {}] {} disconnected", m_cfg.name, uuid_text(uuid));
        }
        m_next_confirm = m_table->disconnected(uuid);
        return true;
    }
    m_sender_key.clear();
    if (curve()) {
        // The key our ZAP handler admitted the connection with (its user id).
        try {
            if (const char* user = body.gets("User-Id")) m_sender_key = user;
        } catch (const zmq::error_t&) {
        }
        if (!sender_owns(uuid, body)) {
            return true;
        }
    }
    Decoded d = decode(body.to_string_view());
    if (d.error != decode_e::ok) {
        m_counters.refuse(metrics::peer_refused_e::undecodable);
        QEL_PEER_WARN("[zre {}] dropped message from {}: {} ({})", m_cfg.name, uuid_text(uuid),
                      decode_text(d.error), core::peer_bytes{body.to_string_view()});
        return true;
    }
    handle(uuid, d.msg);
    return true;
}

void Loop::handle(const raw_uuid_t& uuid, Message& msg)
{
    if (trace()) {
        spdlog::info("[zre {}] recv id {} seq {} from {}", m_cfg.name, static_cast<int>(msg.id),
                     msg.sequence, uuid_text(uuid));
    }
    Record* rec = m_table->find(uuid);
    const auto expected = static_cast<std::uint16_t>(rec ? rec->want_seq + 1 : 0);
    const input_e in = classify(msg, expected);
    const action_e action = step(in, m_table->state(uuid));
    switch (action) {
    case action_e::ignore:
        return;
    case action_e::greet_new:
    case action_e::greet:
    case action_e::restart:
    case action_e::regreet:
        hello(uuid, msg, action);
        return;
    case action_e::lost:
        m_counters.refuse(metrics::peer_refused_e::lost_messages);
        if (in == input_e::hello_resent) {
            QEL_PEER_WARN("[zre {}] messages lost from {} (HELLO with {})", m_cfg.name, rec->id,
                         msg.sequence);
        } else {
            QEL_PEER_WARN("[zre {}] messages lost from {} (got {}, want {})", m_cfg.name, rec->id,
                         msg.sequence, expected);
        }
        m_table->remove(uuid, leave_e::lost);
        return;
    case action_e::accept:
        m_table->heard(*rec, msg.sequence);
        return;
    case action_e::pong: {
        m_table->heard(*rec, msg.sequence);
        Message ok;
        ok.id = msgid_e::ping_ok;
        send(*rec, ok);
        return;
    }
    case action_e::leave:
        m_table->heard(*rec, msg.sequence);
        m_table->depart(uuid, leave_e::goodbye);
        return;
    }
}

void Loop::hello(const raw_uuid_t& uuid, Message& msg, action_e action)
{
    if (!valid_endpoint(msg.endpoint)) {
        m_counters.refuse(metrics::peer_refused_e::bad_endpoint);
        QEL_PEER_WARN("[zre {}] HELLO from {} with bad endpoint dropped", m_cfg.name,
                     uuid_text(uuid));
        return;
    }
    msg.endpoint = scoped(msg.endpoint, m_table->find(uuid));
    if (action != action_e::restart && own_endpoint(msg.endpoint)) {
        return;  // a guard against talking to ourselves
    }
    if (curve() && !expected_key(uuid, msg)) {
        return;
    }
    const std::size_t bytes = header_bytes(msg.headers);
    if (!m_table->admits(uuid, bytes)) {
        m_counters.refuse(metrics::peer_refused_e::header_bound);
        QEL_PEER_WARN("[zre {}] HELLO from {} with {} header bytes refused (at most {} per peer, "
                      "{} in all; {} held)",
                      m_cfg.name, uuid_text(uuid), bytes, bounds::ZRE_MAX_PEER_HEADER_BYTES,
                      bounds::ZRE_MAX_HEADER_BYTES, m_table->header_bytes());
        m_table->depart(uuid, leave_e::refused);
        return;
    }
    const std::size_t digest = header_digest(msg.headers);
    Record* rec = nullptr;
    if (action == action_e::regreet) {
        rec = m_table->find(uuid);
        if (rec->endpoint != msg.endpoint) {
            action = action_e::restart;  // it moved: a fresh link after all
        } else {
            const bool changed = rec->name != msg.name || rec->header_digest != digest;
            if (changed) {
                emit(event_e::exit, *rec, {});
            }
            m_table->enter(*rec, msg.name, msg.endpoint, bytes, digest);
            if (changed) {
                emit(event_e::enter, *rec, std::move(msg.headers));
            }
            return;
        }
    }
    if (action == action_e::greet) {
        rec = m_table->find(uuid);
    } else {
        if (action == action_e::restart) {
            m_table->remove(uuid, leave_e::restarted);
        }
        rec = m_table->add(uuid, msg.endpoint);
        const auto key = msg.headers.find(PUBLIC_KEY_HEADER);
        if (rec && !open_link(*rec, key == msg.headers.end() ? std::string{} : key->second)) {
            m_links.close(uuid);
            m_table->remove(uuid, leave_e::lost);
            rec = nullptr;
        }
    }
    if (!rec) {
        return;
    }
    m_table->enter(*rec, msg.name, msg.endpoint, bytes, digest);
    emit(event_e::enter, *rec, std::move(msg.headers));
}

const std::string& Loop::hello_endpoint(const std::string& peer_endpoint) const
{
    if (m_hello_endpoints.size() > 1) {
        if (const auto at = endpoint_address(peer_endpoint)) {
            for (std::size_t i = 0; i < m_nets.size(); ++i) {
                if (m_nets[i].on_segment(*at)) return m_hello_endpoints[i];
            }
        }
    }
    return m_hello_endpoints.front();
}

std::string Loop::scoped(const std::string& given, const Record* rec) const
{
    if (given.find(':', 6) == given.rfind(':')) {
        return given;  // IPv4 or a name: one colon
    }
    std::string endpoint = given;
    // Zyre writes IPv6 endpoints without brackets, which ZeroMQ needs for a zone.
    if (endpoint.find('[') == std::string::npos) {
        const auto at = endpoint_address(endpoint);
        if (!at || at->ss_family != AF_INET6) return endpoint;
        endpoint = "tcp://[" + ip_text(reinterpret_cast<const sockaddr_in6&>(*at).sin6_addr) + "]" +
                   endpoint.substr(endpoint.rfind(':'));
    }
    if (endpoint.find("[fe80") == std::string::npos) {
        return endpoint;
    }
    // The zone of the segment we know the peer on, else that of our first interface.
    std::string zone;
    if (rec) {
        const auto pct = rec->endpoint.find('%');
        const auto end = rec->endpoint.find(']', pct);
        if (pct != std::string::npos && end != std::string::npos) zone = rec->endpoint.substr(pct + 1, end - pct - 1);
    }
    if (zone.empty()) {
        for (const auto& n : m_nets) {
            if (n.link_local()) {
                zone = n.ifname;
                break;
            }
        }
    }
    return with_zone(endpoint, zone);
}

bool Loop::heard_on_our_segment(const sockaddr_storage& from) const
{
    if (from.ss_family == AF_INET6) {
        // A link-local source names its link (the zone it came on); a link may carry
        // several global prefixes, so a global source is taken as it comes.
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(from);
        if (!IN6_IS_ADDR_LINKLOCAL(&s6.sin6_addr)) return true;
        for (const auto& n : m_nets) {
            if (n.ifindex == s6.sin6_scope_id) return true;
        }
        return false;
    }
    return segment_of(m_nets, from) != nullptr;
}

bool Loop::own_endpoint(const std::string& ep) const
{
    return m_table->self().own(ep);
}

bool Loop::expected_key(const raw_uuid_t& uuid, const Message& msg)
{
    const auto it = msg.headers.find(PUBLIC_KEY_HEADER);
    const std::string said = it == msg.headers.end() ? std::string{} : it->second;
    const std::string* beacon_key = m_links.public_key(uuid);
    const bool beacon_key_differs = beacon_key && !beacon_key->empty() && *beacon_key != said;
    if (said.size() == 40 && said == m_sender_key && !beacon_key_differs) {
        return true;
    }
    QEL_PEER_INFO("[zre {}] HELLO from {} without the expected key ignored in secure mode "
                  "(it says {}, its connection {})",
                  m_cfg.name, uuid_text(uuid), said.empty() ? "none" : core::short_key(said),
                  m_sender_key.empty() ? "none" : core::short_key(m_sender_key));
    return false;
}

}  // namespace qel::zre
