// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// What a socket is ready for, for event loops (qel.asyncio) and for threads (qel.Poller).
//
// An event loop watches a descriptor that becomes readable when the socket's state may have
// changed, then asks the socket what it is ready for; as ZMQ_FD's users know, the descriptor
// is edge-triggered: it is rearmed only by asking (ZMQ_EVENTS), so after every send or
// receive the loop asks again before it waits. Thread-safe sockets (SERVER, CLIENT) have no
// ZMQ_FD: a poller of one socket stands in, whose descriptor (zmq_poller_fd) libzmq signals
// the same way and whose zero-time wait is the question.
#include "common.hpp"
#include "owned.hpp"

#include "qel/port.hpp"

namespace qel::python {

class SocketWatch {
  public:
    SocketWatch(zmq::socket_t& sock, py::object owner_obj, SocketOwner* owner)
        : m_sock(&sock), m_owner_obj(std::move(owner_obj)), m_owner(owner)
    {
        int safe = 0;
        std::size_t len = sizeof(safe);
        if (zmq_getsockopt(sock.handle(), ZMQ_THREAD_SAFE, &safe, &len) != 0) throw zmq::error_t();
        if (safe != 0) {
            m_poller = zmq_poller_new();
            if (m_poller == nullptr) throw zmq::error_t();
            if (zmq_poller_add(m_poller, sock.handle(), nullptr, ZMQ_POLLIN | ZMQ_POLLOUT) != 0 ||
                zmq_poller_fd(m_poller, &m_fd) != 0) {
                const zmq::error_t e;
                zmq_poller_destroy(&m_poller);
                throw e;
            }
        } else {
            m_fd = sock.get(zmq::sockopt::fd);
        }
        if (m_owner != nullptr) m_owner->watches.push_back(this);
    }
    ~SocketWatch()
    {
        end();
        if (m_owner != nullptr) {
            auto& w = m_owner->watches;
            w.erase(std::remove(w.begin(), w.end(), this), w.end());
        }
    }
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // Lets go of the socket (its owner closes it), in the qel.Poller that holds it too.
    void end()
    {
        if (outer != nullptr && m_sock != nullptr) zmq_poller_remove(outer, m_sock->handle());
        outer = nullptr;
        if (m_poller != nullptr) zmq_poller_destroy(&m_poller);
        m_sock = nullptr;
        m_owner = nullptr;
    }

    int fd() const
    {
        check();
        return static_cast<int>(m_fd);
    }
    // ZMQ_POLLIN | ZMQ_POLLOUT as ready now; rearms the descriptor.
    int events()
    {
        check();
        if (m_poller == nullptr) return m_sock->get(zmq::sockopt::events);
        zmq_poller_event_t ev{};
        const int rc = zmq_poller_wait_all(m_poller, &ev, 1, 0);
        if (rc > 0) return ev.events;
        if (zmq_errno() == EAGAIN) return 0;
        throw zmq::error_t();
    }
    zmq::socket_t& sock()
    {
        check();
        return *m_sock;
    }
    const py::object& owner() const { return m_owner_obj; }
    bool ended() const { return m_sock == nullptr; }
    // The qel.Poller this watch is registered with, if any.
    void* outer = nullptr;

  private:
    void check() const
    {
        if (m_sock == nullptr) throw std::runtime_error("the socket of this watch was closed");
    }
    zmq::socket_t* m_sock;
    py::object m_owner_obj;  // keeps the socket's owner alive
    SocketOwner* m_owner;
    void* m_poller = nullptr;
    zmq_fd_t m_fd = -1;
};

void SocketOwner::ends_watches()
{
    for (SocketWatch* w : watches) w->end();
    watches.clear();
}

namespace {

// A watch on what obj is: a Port, a Majordomo client, worker or broker.
std::unique_ptr<SocketWatch> watch_of(const py::object& obj)
{
    if (py::isinstance<Port>(obj)) return std::make_unique<SocketWatch>(obj.cast<Port&>().socket(), obj, nullptr);
    if (py::isinstance<SocketOwner>(obj)) {
        auto* owner = obj.cast<SocketOwner*>();
        return std::make_unique<SocketWatch>(owner->socket(), obj, owner);
    }
    throw py::type_error("qel.Poller watches a qel.Port or a domo Client, Worker or Broker");
}

// qel.Poller: the sockets of several objects waited on together from a thread.
class Poller {
  public:
    Poller() : m_poller(zmq_poller_new())
    {
        if (m_poller == nullptr) throw zmq::error_t();
    }
    ~Poller() { clear(); zmq_poller_destroy(&m_poller); }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    void add(const Anything& obj, int events)
    {
        if ((events & ~(ZMQ_POLLIN | ZMQ_POLLOUT)) != 0 || events == 0)
            throw py::value_error("events are qel.POLLIN, qel.POLLOUT or both");
        remove(obj);
        auto w = watch_of(obj);
        if (zmq_poller_add(m_poller, w->sock().handle(), w.get(), static_cast<short>(events)) != 0)
            throw zmq::error_t();
        w->outer = m_poller;
        m_watches.push_back(std::move(w));
    }
    void remove(const py::object& obj)
    {
        for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
            if ((*it)->owner().is(obj)) {
                if (!(*it)->ended()) zmq_poller_remove(m_poller, (*it)->sock().handle());
                (*it)->outer = nullptr;
                m_watches.erase(it);
                return;
            }
        }
    }
    void clear()
    {
        for (auto& w : m_watches) {
            if (!w->ended()) zmq_poller_remove(m_poller, w->sock().handle());
            w->outer = nullptr;
        }
        m_watches.clear();
    }
    py::list poll(const Seconds& timeout)
    {
        const timeout_t t = to_timeout(timeout);
        std::vector<zmq_poller_event_t> events(std::max<std::size_t>(m_watches.size(), 1));
        int found = 0;
        if (!m_watches.empty() || t) {
            found = blocking([&] {
                // In slices, so Ctrl-C is seen; a zero time-out asks once.
                const auto until = std::chrono::steady_clock::now() + t.value_or(time_unit_t{0});
                while (true) {
                    long slice = 100;
                    if (t) {
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              until - std::chrono::steady_clock::now())
                                              .count();
                        slice = std::clamp<long>(left, 0, 100);
                    }
                    const int rc = live() == 0
                                       ? (sleep_ms(std::chrono::milliseconds(slice)), -1)
                                       : zmq_poller_wait_all(m_poller, events.data(),
                                                             static_cast<int>(events.size()), slice);
                    if (rc > 0) return rc;
                    if (rc < 0 && zmq_errno() != EAGAIN && zmq_errno() != EINTR && live() != 0)
                        throw zmq::error_t();
                    if (stop_requested()) return 0;
                    if (t && std::chrono::steady_clock::now() >= until) return 0;
                }
            });
        }
        if (found == 0 && interrupted()) throw interrupted_error("interrupted while waiting for a poller");
        py::list out;
        for (int i = 0; i < found; ++i)
            out.append(py::make_tuple(static_cast<SocketWatch*>(events[i].user_data)->owner(),
                                      static_cast<int>(events[i].events)));
        return out;
    }
    std::size_t size() const { return m_watches.size(); }
    std::size_t live() const
    {
        std::size_t n = 0;
        for (const auto& w : m_watches) n += w->ended() ? 0 : 1;
        return n;
    }

  private:
    void* m_poller;
    std::vector<std::unique_ptr<SocketWatch>> m_watches;
};

}  // namespace

void bind_events(py::module_& m)
{
    m.attr("POLLIN") = ZMQ_POLLIN;
    m.attr("POLLOUT") = ZMQ_POLLOUT;
    py::class_<SocketWatch>(m, "SocketWatch",
                            "The descriptor an event loop watches for one object's socket, and what the "
                            "socket is ready for (qel.asyncio's base).")
        .def(py::init([](const Anything& obj) { return watch_of(obj); }), py::arg("obj"))
        .def("fd", &SocketWatch::fd, "Readable when the socket's state may have changed (edge-triggered).")
        .def("events", &SocketWatch::events, "qel.POLLIN | qel.POLLOUT as ready now; rearms fd().")
        .def("close", &SocketWatch::end, "Lets go of the socket.");
    py::class_<Poller>(m, "Poller",
                       "Waits on several ports, clients and workers at once, from one thread; "
                       "poll() gives [(object, events)] for those ready.")
        .def(py::init<>())
        .def("register", &Poller::add, py::arg("obj"), py::arg("events") = ZMQ_POLLIN,
             "Watch obj (a Port, domo.Client, domo.Worker or domo.Broker) for events; again: replaces them.")
        .def("unregister", [](Poller& p, const Anything& obj) { p.remove(obj); }, py::arg("obj"))
        .def("poll", &Poller::poll, py::arg("timeout") = py::none(),
             "[(obj, events)] of the objects ready, waiting up to timeout seconds (None: no limit); "
             "[] when time ran out. Ends on Ctrl-C with KeyboardInterrupt.")
        .def("__len__", &Poller::size)
        .def("__enter__", [](Poller& self) -> Poller& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](Poller& p, py::args) { p.clear(); });
}

}  // namespace qel::python
