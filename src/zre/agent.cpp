// The public face of the ZRE agent: configuration before start(), the thread's life,
// and the owner's end of the event pipe.
#include "qel/zre.hpp"

#include "zre/loop.hpp"

#include <spdlog/spdlog.h>

#include <signal.h>

#include <algorithm>
#include <thread>

namespace qel::zre {

namespace {

using std::chrono::milliseconds;

// The owner's end holds as many events as the thread's end may queue.
constexpr int EVENT_HWM = 100000;

}  // namespace

const char* event_name(event_e type)
{
    return type == event_e::enter ? "ENTER" : "EXIT";
}

// Ties one run together: the pipe is bound first, the loop is set up against its address, and then
// the thread runs the loop until stop() joins it.
class Engine {
  public:
    Config cfg;
    std::atomic<bool> verbose{false};
    // Declared before the sockets so it is destroyed after them.
    std::unique_ptr<zmq::context_t> ctx;
    // The owner's end of the event pipe. Events come in through it and stop() sends its $TERM out
    // by it, so its calls belong on the owner's thread.
    std::unique_ptr<zmq::socket_t> pipe;
    std::unique_ptr<Loop> loop;
    std::thread thread;
    std::string endpoint;

    int start()
    {
        // Doubles as the started flag: set by the first start() and cleared by teardown(), also
        // after a failure.
        if (ctx) {
            return -1;
        }
        for (const auto& [key, value] : cfg.headers) {
            if (key.size() > 255) {
                spdlog::error("[zre {}] header key longer than 255 bytes: {}...", cfg.name,
                              key.substr(0, 32));
                return -1;
            }
        }
        try {
            ctx = std::make_unique<zmq::context_t>(1);
            pipe = std::make_unique<zmq::socket_t>(*ctx, zmq::socket_type::pair);
            // Closing the pipe discards unsent frames, so destroying the context does not wait for
            // them. Both options are set before bind() because a new high-water mark does not
            // reach existing connections.
            pipe->set(zmq::sockopt::linger, 0);
            pipe->set(zmq::sockopt::rcvhwm, EVENT_HWM);
            // An inproc name is visible only inside its own context, and each engine has its own,
            // so agents in one process do not collide.
            const std::string ep = "inproc://zre-" + uuid_text(cfg.uuid);
            pipe->bind(ep);
            loop = std::make_unique<Loop>(*ctx, cfg, verbose);
            // Gets the pipe's address for the other end, which is why the pipe is bound
            // beforehand.
            if (!loop->setup(ep)) {
                teardown();
                return -1;
            }
            endpoint = loop->endpoint();
            // The loop's thread takes no signals: SIGINT/SIGTERM belong to the owner.
            sigset_t block, old;
            sigemptyset(&block);
            sigaddset(&block, SIGINT);
            sigaddset(&block, SIGTERM);
            // Blocked around the thread's creation only, because the mask is inherited at that
            // moment.
            pthread_sigmask(SIG_BLOCK, &block, &old);
            try {
                thread = std::thread([l = loop.get()] { l->run(); });
            } catch (...) {
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
                // Passed on to the outer handler, which logs the failure and tears down what was
                // built.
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

    void stop() noexcept
    {
        if (thread.joinable()) {
            try {
                pipe->send(zmq::str_buffer("$TERM"), zmq::send_flags::dontwait);
            } catch (...) {
            }
            // The loop must have returned before teardown() destroys it, since the thread holds
            // only a plain pointer to it.
            thread.join();
        }
        teardown();
    }

    void teardown() noexcept
    {
        // Socket holders go before the context, whose destruction would otherwise wait for their
        // sockets to close.
        loop.reset();
        pipe.reset();
        ctx.reset();
    }
};

Agent::Agent(const std::string& name) : m_engine(std::make_unique<Engine>())
{
    m_engine->cfg.uuid = random_uuid();
    // An empty name becomes the start of the uuid's text: "3f9c21d0..." gives "3f9c21".
    m_engine->cfg.name = name.empty() ? uuid_text(m_engine->cfg.uuid).substr(0, 6) : name;
}

Agent::~Agent()
{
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
    // The floor of 1 ms keeps a zero or negative interval out of the configuration; the two
    // timeouts below have the same floor.
    m_engine->cfg.interval = std::max(interval, milliseconds(1));
}

void Agent::set_evasive_timeout(std::chrono::milliseconds timeout)
{
    m_engine->cfg.evasive = std::max(timeout, milliseconds(1));
}

void Agent::set_expired_timeout(std::chrono::milliseconds timeout)
{
    m_engine->cfg.expired = std::max(timeout, milliseconds(1));
}

void Agent::set_interface(const std::string& iface)
{
    m_engine->cfg.iface = iface;
}

void Agent::set_gossip_connect(const std::string& hubs)
{
    // Created on first use, so gossip stays unset until one of its setters is called.
    auto& g = m_engine->cfg.gossip;
    if (!g) {
        g.emplace();
    }
    g->connect = gossip::split_endpoints(hubs);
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
    // Parsed once on a scratch object so that a bad endpoint leaves the existing configuration as
    // it was, then applied to the real one.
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

zmq::socket_t* Agent::socket()
{
    // Null before start() and after stop(); the engine keeps ownership, so callers must not close
    // or keep it.
    return m_engine->pipe.get();
}

std::optional<Event> Agent::recv_event()
{
    if (!m_engine->pipe) {
        return std::nullopt;
    }
    zmq::multipart_t parts;
    // Never waits: an empty pipe gives no event. A message of fewer than four parts has already
    // been taken from the pipe and is dropped.
    if (!parts.recv(*m_engine->pipe, static_cast<int>(zmq::recv_flags::dontwait)) ||
        parts.size() < 4) {
        return std::nullopt;
    }
    Event ev;
    // Parts are read in a fixed order: type, uuid, name, address, then header pairs. A type other
    // than "ENTER" counts as an exit.
    ev.type = parts.popstr() == "ENTER" ? event_e::enter : event_e::exit;
    ev.peer_uuid = parts.popstr();
    ev.peer_name = parts.popstr();
    ev.peer_addr = parts.popstr();
    // Headers come as key and value, so eight parts give two headers; a single part left over is
    // ignored.
    while (parts.size() >= 2) {
        // The key is popped in a statement of its own because an assignment evaluates its right
        // side first, which would swap key and value if both were popped in one expression.
        std::string key = parts.popstr();
        ev.headers[std::move(key)] = parts.popstr();
    }
    return ev;
}

std::string Agent::endpoint() const
{
    return m_engine->endpoint;
}

}  // namespace qel::zre
