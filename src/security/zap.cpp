// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The process's one ZAP handler (ZeroMQ RFC 27). libzmq asks it about every connection
#include <zmq_addon.hpp>
// to a CURVE server, over inproc://zeromq.zap.01 of the server's context; since every port
// owns its context, the handler keeps one REP socket per context that hosts a CURVE
// server and answers them all from one thread, each by the allow list it was given.
#include "security/curve.hpp"
#include "core/thread_name.hpp"
#include "core/peer_log.hpp"
#include "security/refusals.hpp"
#include "core/sockopt.hpp"
#include "core/wait.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel::core {

namespace {

constexpr const char* ZAP_ENDPOINT = "inproc://zeromq.zap.01";
constexpr const char* WAKE_ENDPOINT = "inproc://qel-zap-wake";

class ZapHandler {
  public:
    static ZapHandler& instance()
    {
        static ZapHandler handler;
        return handler;
    }

    // Binds a REP socket at the ZAP endpoint of ctx; throws std::runtime_error when that
    // fails (another handler is bound there).
    std::uint64_t add(zmq::context_t& ctx, std::shared_ptr<AllowList> allow)
    {
        Command cmd;
        cmd.add = true;
        cmd.ctx = &ctx;
        {
            const std::lock_guard<std::mutex> lock(m_lists_mutex);
            for (auto it = m_lists.begin(); it != m_lists.end();) {
                it = it->second.expired() ? m_lists.erase(it) : std::next(it);
            }
            m_lists[allow->id()] = allow;
        }
        cmd.allow = std::move(allow);
        run(cmd);
        if (!cmd.error.empty())
            throw std::runtime_error("cannot serve ZAP requests at " + std::string(ZAP_ENDPOINT) +
                                     ": " + cmd.error);
        return cmd.id;
    }

    // The list of that id, while some server admits by it.
    std::shared_ptr<AllowList> list(std::uint64_t id)
    {
        const std::lock_guard<std::mutex> lock(m_lists_mutex);
        const auto it = m_lists.find(id);
        return it == m_lists.end() ? nullptr : it->second.lock();
    }

    void remove(std::uint64_t id)
    {
        Command cmd;
        cmd.id = id;
        run(cmd);
    }

    ~ZapHandler()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            wake();
        }
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    struct Command {
        bool add = false;
        zmq::context_t* ctx = nullptr;
        std::shared_ptr<AllowList> allow;
        std::uint64_t id = 0;
        std::string error;
        bool done = false;
    };
    struct Served {
        zmq::socket_t rep;
        std::shared_ptr<AllowList> allow;
    };

    ZapHandler() : m_ctx(0), m_wake_rx(m_ctx, zmq::socket_type::pair), m_wake_tx(m_ctx, zmq::socket_type::pair)
    {
        apply(m_wake_rx, profile::internal_pipe);
        apply(m_wake_tx, profile::internal_pipe);
        m_wake_rx.bind(WAKE_ENDPOINT);
        m_wake_tx.connect(WAKE_ENDPOINT);
        m_thread = std::thread([this] {
            name_this_thread("qel-zap");
            loop();
        });
    }

    // Called with the lock held.
    void wake()
    {
        m_wake_tx.send(zmq::message_t{}, zmq::send_flags::dontwait);
    }

    void run(Command& cmd)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_commands.push_back(&cmd);
        wake();
        m_done.wait(lock, [&cmd] { return cmd.done; });
    }

    void take_commands()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (Command* cmd : m_commands) {
            if (cmd->add) {
                try {
                    zmq::socket_t rep(*cmd->ctx, zmq::socket_type::rep);
                    apply(rep, profile::zap_handler);
                    rep.bind(ZAP_ENDPOINT);
                    cmd->id = ++m_next_id;
                    m_served.emplace(cmd->id, Served{std::move(rep), cmd->allow});
                } catch (const zmq::error_t& e) {
                    cmd->error = e.what();
                }
            } else {
                m_served.erase(cmd->id);
            }
            cmd->done = true;
        }
        m_commands.clear();
        m_done.notify_all();
    }

    void loop() noexcept
    {
        std::vector<zmq_pollitem_t> items;
        std::vector<Served*> order;
        while (true) {
            items.clear();
            order.clear();
            items.push_back({m_wake_rx.handle(), 0, ZMQ_POLLIN, 0});
            for (auto& [id, served] : m_served) {
                items.push_back({served.rep.handle(), 0, ZMQ_POLLIN, 0});
                order.push_back(&served);
            }
            try {
                // Ends on the owner's word (the wake pipe) only; a signal is no reason.
                wait_any(items.data(), items.size(), Deadline::never(), on_interrupt_e::keep_waiting);
            } catch (const zmq::error_t& e) {
                spdlog::error("[security] ZAP handler stops: {}", e.what());
                return;
            }
            if (items[0].revents & ZMQ_POLLIN) {
                zmq::message_t byte;
                while (m_wake_rx.recv(byte, zmq::recv_flags::dontwait)) {
                }
                {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_stop) return;
                }
                // The poll items name sockets that a removal may close: answer next round.
                take_commands();
                continue;
            }
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (items[i].revents & ZMQ_POLLIN) answer(*order[i - 1]);
            }
        }
    }

    // One request, always answered: a REP that does not answer would stall every later
    // handshake of its context.
    static void answer(Served& served)
    {
        zmq::multipart_t req;
        try {
            if (!req.recv(served.rep, ZMQ_DONTWAIT)) return;
        } catch (const zmq::error_t&) {
            return;
        }
        // version, request id, domain, address, routing id, mechanism, credentials
        const bool well_formed = req.size() >= 6 && req[0].to_string_view() == "1.0";
        const std::string request_id = req.size() > 1 ? req[1].to_string() : std::string{};
        std::string status = "400";
        std::string text = "refused";
        std::string user;
        if (!well_formed) {
            status = "500";
            text = "malformed request";
        } else if (req[5].to_string_view() != "CURVE" || req.size() < 7 || req[6].size() != 32) {
            count_refused(handshake_refused_e::no_curve);
            QEL_PEER_WARN("[security] refused {} from {}: only CURVE is admitted",
                          peer_bytes{req[5].to_string_view()}, peer_bytes{req[3].to_string_view()});
        } else {
            curve_key_t key{};
            std::memcpy(key.data(), req[6].data(), key.size());
            const std::string z85 = z85_of(key);
            if (served.allow->admits(z85)) {
                status = "200";
                text = "OK";
                user = z85;
            } else {
                count_refused(handshake_refused_e::not_allowed);
                QEL_PEER_WARN("[security] refused {} with key {}: not in the allow list {}",
                              req[3].to_string(), short_key(z85), served.allow->where());
            }
        }
        zmq::multipart_t reply;
        reply.addstr("1.0");
        reply.addstr(request_id);
        reply.addstr(status);
        reply.addstr(text);
        reply.addstr(user);
        // Metadata: the list that admitted the key, so receivers can ask it again later.
        std::string metadata;
        if (!user.empty()) {
            const std::string name = ALLOW_LIST_PROPERTY;
            const std::string value = std::to_string(served.allow->id());
            metadata += static_cast<char>(name.size());
            metadata += name;
            const auto n = static_cast<std::uint32_t>(value.size());
            metadata += static_cast<char>(n >> 24);
            metadata += static_cast<char>(n >> 16);
            metadata += static_cast<char>(n >> 8);
            metadata += static_cast<char>(n);
            metadata += value;
        }
        reply.addstr(metadata);
        try {
            reply.send(served.rep, ZMQ_DONTWAIT);
        } catch (const zmq::error_t&) {
        }
    }

    zmq::context_t m_ctx;
    zmq::socket_t m_wake_rx;  // the handler thread's
    zmq::socket_t m_wake_tx;  // under m_mutex
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<Command*> m_commands;
    bool m_stop = false;
    std::map<std::uint64_t, Served> m_served;  // the handler thread's
    std::uint64_t m_next_id = 0;
    std::mutex m_lists_mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<AllowList>> m_lists;  // by AllowList::id
    std::thread m_thread;
};

}  // namespace

bool still_admitted(const PeerKey& pk)
{
    if (pk.empty()) return true;
    const auto list = ZapHandler::instance().list(pk.list);
    return !list || list->admits(pk.key);
}

Admission::Admission(zmq::context_t& ctx, std::shared_ptr<AllowList> allow)
    : m_id(ZapHandler::instance().add(ctx, std::move(allow)))
{
}

Admission::~Admission()
{
    if (m_id != 0) ZapHandler::instance().remove(m_id);
}

Admission& Admission::operator=(Admission&& other) noexcept
{
    if (this != &other) {
        if (m_id != 0) ZapHandler::instance().remove(m_id);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

}  // namespace qel::core
