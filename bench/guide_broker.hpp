// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// bench_domo's baseline: a Majordomo broker that works the way the ZeroMQ guide's
// mdbroker does (MDP/0.1 on a ROUTER), written here on cppzmq. Each pass polls the socket
// (one zmq_poll, the heartbeat interval at most), receives one whole message, handles it
// and sends what it gives at once with blocking sends; workers are found by their
// identity in hex, idle ones kept in lists, the oldest idle worker takes the next request,
// and expired idle workers are purged before every dispatch. No bounds, no metrics, no
// held replies: the guide's behaviour, for measuring our broker against it side by side.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace guide {

class Broker {
  public:
    explicit Broker(zmq::socket_t& sock) : m_sock(sock) {}

    // Serves until a message arrives on link (the actor's end signal).
    void run(zmq::socket_t& link)
    {
        m_heartbeat_at = now() + heartbeat_interval;
        while (true) {
            zmq::pollitem_t items[] = {{m_sock.handle(), 0, ZMQ_POLLIN, 0}, {link.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, heartbeat_interval);
            if (items[1].revents & ZMQ_POLLIN) return;
            if (items[0].revents & ZMQ_POLLIN) {
                zmq::multipart_t msg(m_sock);
                if (msg.size() < 3) continue;
                zmq::message_t sender = msg.pop();
                msg.pop();  // empty delimiter
                const std::string header = msg.popstr();
                if (header == "MDPC01")
                    client_msg(sender, msg);
                else if (header == "MDPW01")
                    worker_msg(sender, msg);
            }
            if (now() > m_heartbeat_at) {
                purge();
                for (Worker* w : m_waiting) worker_send(*w, "\x04", nullptr);
                m_heartbeat_at = now() + heartbeat_interval;
            }
        }
    }

  private:
    static constexpr std::chrono::milliseconds heartbeat_interval{2500};
    static constexpr std::chrono::milliseconds heartbeat_expiry{7500};

    struct Service;
    struct Worker {
        std::string id_string;  // identity in hex, the key
        zmq::message_t identity;
        Service* service = nullptr;
        std::chrono::steady_clock::time_point expiry;
    };
    struct Service {
        std::string name;
        std::deque<zmq::multipart_t> requests;
        std::list<Worker*> waiting;
        std::size_t workers = 0;
    };

    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    static std::string hex(const zmq::message_t& frame)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        const auto* p = frame.data<unsigned char>();
        for (std::size_t i = 0; i < frame.size(); ++i) {
            out += digits[p[i] >> 4];
            out += digits[p[i] & 15];
        }
        return out;
    }

    Service* service_require(const std::string& name)
    {
        auto& slot = m_services[name];
        if (!slot) {
            slot = std::make_unique<Service>();
            slot->name = name;
        }
        return slot.get();
    }

    void service_dispatch(Service* srv, zmq::multipart_t* msg)
    {
        if (msg) srv->requests.push_back(std::move(*msg));
        purge();
        while (!srv->waiting.empty() && !srv->requests.empty()) {
            Worker* w = srv->waiting.front();
            srv->waiting.pop_front();
            m_waiting.remove(w);
            zmq::multipart_t req = std::move(srv->requests.front());
            srv->requests.pop_front();
            worker_send(*w, "\x02", &req);
        }
    }

    void service_internal(const std::string& name, zmq::multipart_t& msg)
    {
        std::string code = "501";
        if (name == "mmi.service") {
            const auto it = m_services.find(msg.peekstr(msg.size() - 1));
            code = it != m_services.end() && it->second->workers > 0 ? "200" : "404";
        }
        // Client address, empty, then the reply frames.
        zmq::message_t client = msg.pop();
        msg.pop();
        zmq::multipart_t rep;
        rep.add(std::move(client));
        rep.addmem(nullptr, 0);
        rep.addstr("MDPC01");
        rep.addstr(name);
        rep.addstr(code);
        rep.send(m_sock);
    }

    Worker* worker_require(zmq::message_t& identity, bool& known)
    {
        const std::string key = hex(identity);
        auto& slot = m_workers[key];
        known = slot != nullptr;
        if (!slot) {
            slot = std::make_unique<Worker>();
            slot->id_string = key;
            slot->identity.copy(identity);
        }
        return slot.get();
    }

    void worker_delete(Worker* w, bool disconnect)
    {
        if (disconnect) worker_send(*w, "\x05", nullptr);
        if (w->service) {
            w->service->waiting.remove(w);
            --w->service->workers;
        }
        m_waiting.remove(w);
        m_workers.erase(w->id_string);
    }

    void worker_msg(zmq::message_t& sender, zmq::multipart_t& msg)
    {
        if (msg.empty()) return;
        const std::string command = msg.popstr();
        bool known = false;
        Worker* w = worker_require(sender, known);
        if (command == "\x01") {
            if (known || msg.empty()) {
                worker_delete(w, true);
                return;
            }
            w->service = service_require(msg.popstr());
            ++w->service->workers;
            worker_waiting(w);
        }
        else if (command == "\x03") {
            if (!known || !w->service || msg.size() < 2) {
                worker_delete(w, true);
                return;
            }
            zmq::message_t client = msg.pop();
            msg.pop();  // empty
            msg.pushstr(w->service->name);
            msg.pushstr("MDPC01");
            msg.pushmem(nullptr, 0);
            msg.push(std::move(client));
            msg.send(m_sock);
            worker_waiting(w);
        }
        else if (command == "\x04") {
            if (!known) {
                worker_delete(w, true);
                return;
            }
            w->expiry = now() + heartbeat_expiry;
        }
        else if (command == "\x05")
            worker_delete(w, false);
    }

    void worker_waiting(Worker* w)
    {
        m_waiting.push_back(w);
        w->service->waiting.push_back(w);
        w->expiry = now() + heartbeat_expiry;
        service_dispatch(w->service, nullptr);
    }

    void worker_send(Worker& w, const char* command, zmq::multipart_t* body)
    {
        zmq::multipart_t msg;
        if (body) msg = std::move(*body);
        msg.pushstr(command);
        msg.pushstr("MDPW01");
        msg.pushmem(nullptr, 0);
        zmq::message_t id;
        id.copy(w.identity);
        msg.push(std::move(id));
        msg.send(m_sock);
    }

    void client_msg(zmq::message_t& sender, zmq::multipart_t& msg)
    {
        if (msg.empty()) return;
        const std::string name = msg.popstr();
        Service* srv = service_require(name);
        // The request with the client's address in front: address, empty, body.
        msg.pushmem(nullptr, 0);
        zmq::message_t id;
        id.copy(sender);
        msg.push(std::move(id));
        if (name.compare(0, 4, "mmi.") == 0)
            service_internal(name, msg);
        else
            service_dispatch(srv, &msg);
    }

    // Idle workers in the order they became idle: the first not yet expired ends the scan.
    void purge()
    {
        const auto t = now();
        while (!m_waiting.empty()) {
            Worker* w = m_waiting.front();
            if (t < w->expiry) break;
            worker_delete(w, false);
        }
    }

    zmq::socket_t& m_sock;
    std::chrono::steady_clock::time_point m_heartbeat_at;
    std::unordered_map<std::string, std::unique_ptr<Service>> m_services;
    std::unordered_map<std::string, std::unique_ptr<Worker>> m_workers;
    std::list<Worker*> m_waiting;
};

// As an Actor's function: binds a ROUTER at address and serves until the end signal.
inline void broker_actor(zmq::socket_t& link, std::string address, int socktype)
{
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    sock.set(zmq::sockopt::linger, 0);
    sock.bind(address);
    Broker broker(sock);
    link.send(zmq::message_t{}, zmq::send_flags::none);
    broker.run(link);
}

}  // namespace guide
