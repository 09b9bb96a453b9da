// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The public face of the ZRE agent: configuration before start(), the thread's life,
// and the owner's end of the event pipe.
#include "qel/zre.hpp"
#include "core/thread_name.hpp"

#include "qel/endpoint.hpp"

#include "core/bounds.hpp"
#include "core/env.hpp"
#include "security/curve.hpp"
#include "discovery/zre/loop.hpp"

#include <spdlog/spdlog.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qel::zre {

namespace {

using std::chrono::milliseconds;

// A timer from the environment, in milliseconds; unset keeps the ZRE default, and a value
// that is not a positive number of milliseconds keeps it with a warning.
milliseconds env_timer(const char* name, milliseconds fallback)
{
    const std::string v = core::env_text(name);
    if (v.empty()) {
        return fallback;
    }
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    const long long ms = std::strtoll(v.c_str(), &end, 10);
    // The whole text must be a number: "5s" stops at the "s" and "abc" at its first character, so
    // both are refused, as are 0, negatives and more than one day. "5000" gives 5000 ms.
    if (errno != 0 || *end != '\0' || ms <= 0 || ms > 24LL * 3600 * 1000) {
        spdlog::warn("[zre] {}={} is not a number of milliseconds from 1 to 86400000; using {}",
                     name, v, fallback.count());
        return fallback;
    }
    return milliseconds(ms);
}

}  // namespace

const char* event_name(event_e type)
{
    return type == event_e::enter ? "ENTER" : "EXIT";
}

// Holds what the agent owns across a run. start() builds the context, admission, event queue, loop
// and thread in that order; stop() joins the thread and teardown() releases the rest.
class Engine {
  public:
    Config cfg;
    // Atomic so that set_verbose() can change it from the owner's thread while the loop's thread
    // runs.
    std::atomic<bool> verbose{false};
    // Declared before the sockets so it is destroyed after them.
    std::unique_ptr<zmq::context_t> ctx;
    // Secure mode: the ZAP handler answers for the mailbox in ctx.
    core::Admission admission;
    std::unique_ptr<EventQueue> events;
    std::unique_ptr<Loop> loop;
    std::thread thread;
    // Not cleared by teardown(), so after stop() it still gives the address of the last run.
    std::string endpoint;

    int start()
    {
        // A context exists exactly while the agent is started, so a second start() is refused and
        // leaves the running one alone.
        if (ctx) {
            return -1;
        }
        for (const auto& [key, value] : cfg.headers) {
            // ZRE writes a header key behind a one-byte length, so 255 is the longest that fits.
            // Checking before anything is created means this return has nothing to undo.
            if (key.size() > 255) {
                spdlog::error("[zre {}] header key longer than 255 bytes: {}...", cfg.name,
                              key.substr(0, 32));
                return -1;
            }
        }
        try {
            ctx = std::make_unique<zmq::context_t>(1);
            admission = core::admit(*ctx, cfg.security.curve_state());
            // As Zyre: the key travels in HELLO too, and must match the beacon's.
            if (cfg.security.secure()) cfg.headers[PUBLIC_KEY_HEADER] = cfg.security.public_key();
            // One link per peer, and the table's bound on peers, must fit the context.
            ctx->set(zmq::ctxopt::max_sockets, static_cast<int>(bounds::ZRE_MAX_PEERS) + 16);
            events = std::make_unique<EventQueue>(*ctx, uuid_text(cfg.uuid));
            loop = std::make_unique<Loop>(*ctx, cfg, verbose, *events);
            if (!loop->setup()) {
                // Releasing everything also clears ctx, which lets a later start() try again.
                teardown();
                return -1;
            }
            // Copied before the thread exists, so endpoint() never has to reach into a running
            // loop.
            endpoint = loop->endpoint();
            // The loop's thread takes no signals: SIGINT/SIGTERM belong to the owner.
            sigset_t block, old;
            sigemptyset(&block);
            sigaddset(&block, SIGINT);
            sigaddset(&block, SIGTERM);
            // A new thread inherits the mask of its creator, so the signals are blocked before the
            // thread is made and the owner's mask is put back afterwards.
            pthread_sigmask(SIG_BLOCK, &block, &old);
            try {
                // The thread gets a plain pointer to the loop, so the loop must not be destroyed
                // before the thread is joined.
                thread = std::thread([l = loop.get()] {
                    core::name_this_thread("qel-zre");
                    l->run();
                });
            } catch (...) {
                // The outer handler knows nothing of the mask, so it is restored here; otherwise
                // the owner would stay deaf to SIGINT and SIGTERM.
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
                throw;
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        } catch (const std::exception& e) {
            spdlog::error("[zre {}] start failed: {}", cfg.name, e.what());
            teardown();
            return -1;
        }
        return 0;
    }

    // May be called repeatedly or without a start: the thread is then not joinable, and teardown()
    // only resets empty members.
    void stop() noexcept
    {
        if (thread.joinable()) {
            try {
                events->socket().send(zmq::str_buffer("$TERM"), zmq::send_flags::dontwait);
            } catch (...) {
            }
            thread.join();
        }
        teardown();
    }

    // The loop and the queue were built on the context, and destroying a context waits for its
    // open sockets, so ctx goes last. Null members are fine, which lets a half-finished start()
    // use it too.
    void teardown() noexcept
    {
        loop.reset();
        events.reset();
        admission = core::Admission();
        ctx.reset();
    }
};

Agent::Agent(const std::string& name) : m_engine(std::make_unique<Engine>())
{
    m_engine->cfg.uuid = random_uuid();
    // The default name is the first six characters of the uuid's text, so the uuid must be set
    // first.
    m_engine->cfg.name = name.empty() ? uuid_text(m_engine->cfg.uuid).substr(0, 6) : name;
    // The environment is read once, at construction, so a later call to a timer setter overrides
    // it.
    m_engine->cfg.interval = env_timer("QEL_ZRE_INTERVAL", DEFAULT_INTERVAL);
    m_engine->cfg.evasive = env_timer("QEL_ZRE_EVASIVE", DEFAULT_EVASIVE);
    m_engine->cfg.expired = env_timer("QEL_ZRE_EXPIRED", DEFAULT_EXPIRED);
}

Agent::~Agent()
{
    // Joins the thread while the engine still exists; destroying a joinable std::thread would end
    // the program.
    stop();
}

std::string Agent::uuid() const
{
    return uuid_text(m_engine->cfg.uuid);
}

std::string Agent::name() const
{
    return m_engine->cfg.name;
}

// A repeated key replaces the earlier value. The key's length is not checked until start().
void Agent::set_header(const std::string& key, const std::string& value)
{
    m_engine->cfg.headers[key] = value;
}

void Agent::set_verbose(bool verbose)
{
    m_engine->verbose.store(verbose);
}

void Agent::set_beacon_port(std::uint16_t port)
{
    m_engine->cfg.beacon_port = port;
}

void Agent::set_interval(std::chrono::milliseconds interval)
{
    // Zero and negative values become 1 ms. The one-day ceiling of the environment timers does not
    // apply here.
    m_engine->cfg.interval = std::max(interval, milliseconds(1));
}

void Agent::set_evasive_timeout(time_unit_t timeout)
{
    m_engine->cfg.evasive = std::max(timeout, milliseconds(1));
}

void Agent::set_expired_timeout(time_unit_t timeout)
{
    m_engine->cfg.expired = std::max(timeout, milliseconds(1));
}

void Agent::set_security(const Security& security)
{
    m_engine->cfg.security = security;
}

void Agent::set_interface(const std::string& iface)
{
    m_engine->cfg.iface = iface;
}

void Agent::set_gossip_connect(const std::string& hubs)
{
    // The settings are created by whichever gossip setter comes first and shared by the others, so
    // connect and bind can be set in either order. A new hub list replaces the old one.
    auto& g = m_engine->cfg.gossip;
    if (!g) {
        g.emplace();
    }
    g->connect = split_list(hubs);
}

void Agent::set_gossip_bind(const std::string& endpoint)
{
    auto& g = m_engine->cfg.gossip;
    if (!g) {
        g.emplace();
    }
    g->bind = endpoint;
}

bool Agent::set_gossip_endpoint(const std::string& endpoint)
{
    // Tried on a throwaway first, so a refused endpoint neither changes the settings nor creates
    // them.
    GossipSettings probe;
    if (!probe.set_endpoint(endpoint)) {
        return false;
    }
    auto& g = m_engine->cfg.gossip;
    if (!g) {
        g.emplace();
    }
    g->set_endpoint(endpoint);
    return true;
}

int Agent::start()
{
    return m_engine->start();
}

void Agent::stop()
{
    m_engine->stop();
}

// Null unless started. The queue owns the socket, so the pointer is dead after stop().
zmq::socket_t* Agent::socket()
{
    return m_engine->events ? &m_engine->events->socket() : nullptr;
}

std::optional<Event> Agent::recv_event()
{
    return m_engine->events ? m_engine->events->pop() : std::nullopt;
}

std::string Agent::endpoint() const
{
    return m_engine->endpoint;
}

}  // namespace qel::zre
