// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Majordomo: broker, client, worker and the ready-made actors. Where C++ takes a socket
// the caller made, Python takes an endpoint (and a socket type); each object owns its
// context and socket.
#include "common.hpp"
#include "nogil.hpp"

#include "qel/actor.hpp"
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/protocol.hpp"
#include "qel/domo/worker.hpp"

#include <atomic>

namespace qel::python {

namespace {

struct PyClient {
    PyClient(int stype, const std::string& endpoint)
        : sock(ctx, static_cast<zmq::socket_type>(stype)), client(sock, endpoint)
    {
    }
    zmq::context_t ctx{1};
    zmq::socket_t sock;
    domo::Client client;
};

struct PyWorker {
    PyWorker(int stype, const std::string& endpoint, const std::string& service)
        : sock(ctx, static_cast<zmq::socket_type>(stype)), worker(sock, endpoint, service)
    {
    }
    zmq::context_t ctx{1};
    zmq::socket_t sock;
    domo::Worker worker;
};

struct PyBroker {
    PyBroker(int stype, const std::string& endpoint, const domo::BrokerOptions& options)
        : sock(ctx, static_cast<zmq::socket_type>(stype)), interval(options.heartbeat_interval)
    {
        domo::Broker::prepare_socket(sock);  // before the bind, whose connections it must reach
        sock.set(zmq::sockopt::linger, 0);
        // proc_one waits this long at most, so serve() sees stop() and the heartbeat time.
        sock.set(zmq::sockopt::rcvtimeo, static_cast<int>(core_slice.count()));
        sock.bind(endpoint);
        broker = std::make_unique<domo::Broker>(sock, options);
    }
    ~PyBroker() { broker.reset(); }

    // Broker::start's loop, step by step: start() itself ends on interrupted() and
    // stop() only, while a step's wait also ends once the thread's check (Ctrl-C) says so.
    void serve()
    {
        time_point_t heartbeat_at = domo::Broker::now() + interval;
        while (!stopping.load()) {
            broker->proc_one();
            broker->proc_ready(1000);
            if (domo::Broker::now() >= heartbeat_at) {
                broker->proc_heartbeat(heartbeat_at);
                heartbeat_at += interval;
            }
            if (stop_requested()) return;
        }
    }

    static constexpr time_unit_t core_slice{100};
    zmq::context_t ctx{1};
    zmq::socket_t sock;
    time_unit_t interval;
    std::unique_ptr<domo::Broker> broker;
    std::atomic<bool> stopping{false};
};

// One of the library's actor functions on a thread of its own, with its own context.
struct PyActor {
    template <class F>
    PyActor(F fn, const std::string& address, int socktype)
        : address(address), actor(std::make_unique<Actor>(ctx, fn, address, socktype))
    {
    }
    ~PyActor() { actor.reset(); }
    zmq::context_t ctx{1};
    std::string address;
    std::unique_ptr<Actor> actor;
};

// Lets Python run its signal handlers; their exception ends the caller's wait.
void check_signals()
{
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Waits for the actor's ready signal in slices, Ctrl-C seen between them.
void require_ready(PyActor& a, const std::string& what, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + to_ms(seconds);
    while (true) {
        if (blocking([&] { return a.actor->wait_ready(std::chrono::milliseconds(100)); })) return;
        if (const auto err = a.actor->error()) {
            blocking([&] { a.actor->stop(); });
            std::rethrow_exception(err);
        }
        check_signals();
        if (std::chrono::steady_clock::now() >= until) raise_timeout(what);
    }
}

template <class F>
nogil_ptr<PyActor> start_actor(F fn, const std::string& address, int socktype, const char* what,
                               double ready_timeout)
{
    nogil_ptr<PyActor> a;
    {
        py::gil_scoped_release nogil;
        a.reset(new PyActor(fn, address, socktype));
    }
    require_ready(*a, std::string(what) + " at " + address, ready_timeout);
    return a;
}

py::dict stats_dict(const domo::BrokerStats& s)
{
    py::dict d;
    d["dropped_requests"] = s.dropped_requests;
    d["expired_requests"] = s.expired_requests;
    d["lost_requests"] = s.lost_requests;
    return d;
}

}  // namespace

void bind_domo(py::module_& m)
{
    py::module_ d = m.def_submodule("domo", "Majordomo (MDP/0.1): broker, client, worker, actors.");

    py::module_ mdp = d.def_submodule("mdp", "MDP/0.1 header and command frames.");
    mdp.attr("client_ident") = py::bytes(domo::mdp::client::ident);
    mdp.attr("worker_ident") = py::bytes(domo::mdp::worker::ident);
    mdp.attr("ready") = py::bytes(domo::mdp::worker::ready);
    mdp.attr("request") = py::bytes(domo::mdp::worker::request);
    mdp.attr("reply") = py::bytes(domo::mdp::worker::reply);
    mdp.attr("heartbeat") = py::bytes(domo::mdp::worker::heartbeat);
    mdp.attr("disconnect") = py::bytes(domo::mdp::worker::disconnect);

    py::class_<PyClient, nogil_ptr<PyClient>>(
        d, "Client",
        "Sends requests to a service through a broker and waits a bounded time for each reply.")
        .def(py::init([](const std::string& endpoint, int stype) {
                 py::gil_scoped_release nogil;
                 return nogil_ptr<PyClient>(new PyClient(stype, endpoint));
             }),
             py::arg("broker_address"), py::arg("socktype") = ZMQ_DEALER)
        .def("set_timeout", [](PyClient& c, double s) { c.client.set_timeout(to_ms(s)); }, py::arg("timeout"))
        .def("timeout", [](const PyClient& c) { return c.client.timeout().count() / 1000.0; })
        .def(
            "send",
            [](PyClient& c, std::string service, const py::iterable& frames) {
                zmq::multipart_t request = to_multipart(frames);
                blocking([&] { c.client.send(std::move(service), request); });
            },
            py::arg("service"), py::arg("request"), "Sends the body frames (bytes-like) to service.")
        .def(
            "recv",
            [](PyClient& c, const py::object& timeout) {
                // None: the client's own time-out (set_timeout, 2.5 s at first). A
                // Majordomo request cannot be called back, so its wait is always bounded.
                const auto before = c.client.timeout();
                if (!timeout.is_none()) c.client.set_timeout(to_ms(timeout.cast<double>()));
                zmq::multipart_t reply;
                try {
                    blocking([&] { c.client.recv(reply); });
                } catch (...) {
                    c.client.set_timeout(before);
                    throw;
                }
                c.client.set_timeout(before);
                return to_list(reply);
            },
            py::arg("timeout") = py::none(),
            "The next reply's body frames as bytes; TimeoutError when none came in time.");

    py::class_<PyWorker, nogil_ptr<PyWorker>>(d, "Worker", "Registers one service with a broker and serves it.")
        .def(py::init([](const std::string& endpoint, const std::string& service, int stype) {
                 py::gil_scoped_release nogil;
                 return nogil_ptr<PyWorker>(new PyWorker(stype, endpoint, service));
             }),
             py::arg("broker_address"), py::arg("service"), py::arg("socktype") = ZMQ_DEALER)
        .def("set_heartbeat", [](PyWorker& w, double s) { w.worker.set_heartbeat(to_ms(s)); }, py::arg("interval"))
        .def("set_reconnect", [](PyWorker& w, double s) { w.worker.set_reconnect(to_ms(s)); }, py::arg("pause"))
        .def(
            "work",
            [](PyWorker& w, const py::object& reply) {
                zmq::multipart_t r = reply.is_none() ? zmq::multipart_t{} : to_multipart(reply);
                // Worker::work's loop, which goes on until interrupted() only: here each
                // recv also ends once the thread's check (Ctrl-C) says so.
                return to_list(blocking([&] {
                    w.worker.send(r);
                    while (true) {
                        zmq::multipart_t request;
                        w.worker.recv(request);
                        if (request.size() > 0 || stop_requested()) return request;
                    }
                }));
            },
            py::arg("reply") = py::none(),
            "Sends reply (if any) to the last request's client, then the next request's body.")
        .def("recv",
             [](PyWorker& w) {
                 zmq::multipart_t request;
                 blocking([&] { w.worker.recv(request); });
                 return to_list(request);
             },
             "One wait of at most the heartbeat period: a request's body, or [].")
        .def(
            "send",
            [](PyWorker& w, const py::iterable& reply) {
                zmq::multipart_t r = to_multipart(reply);
                blocking([&] { w.worker.send(r); });
            },
            py::arg("reply"));

    py::class_<PyBroker, nogil_ptr<PyBroker>>(
        d, "Broker", "A broker on a socket of its own, bound to the endpoint (tcp://127.0.0.1:* picks a port).")
        .def(py::init([](const std::string& endpoint, int stype, std::size_t max_queued_bytes,
                         double request_max_age, double busy_timeout, double heartbeat_interval) {
                 domo::BrokerOptions o;
                 o.max_queued_bytes = max_queued_bytes;
                 o.request_max_age = to_ms(request_max_age);
                 o.busy_timeout = to_ms(busy_timeout);
                 o.heartbeat_interval = to_ms(heartbeat_interval);
                 py::gil_scoped_release nogil;
                 return nogil_ptr<PyBroker>(new PyBroker(stype, endpoint, o));
             }),
             py::arg("endpoint"), py::arg("socktype") = ZMQ_ROUTER,
             py::arg("max_queued_bytes") = domo::BrokerOptions{}.max_queued_bytes,
             py::arg("request_max_age") = domo::BrokerOptions{}.request_max_age.count() / 1000.0,
             py::arg("busy_timeout") = domo::BrokerOptions{}.busy_timeout.count() / 1000.0,
             py::arg("heartbeat_interval") = domo::BrokerOptions{}.heartbeat_interval.count() / 1000.0)
        .def("endpoint", [](PyBroker& b) { return b.sock.get(zmq::sockopt::last_endpoint); })
        .def("start", [](PyBroker& b) { blocking([&] { b.serve(); }); },
             "Serves until stop() (from any thread) or Ctrl-C.")
        .def("stop",
             [](PyBroker& b) {
                 b.stopping.store(true);
                 b.broker->stop();
             },
             "Ends start() from any thread; a stop() before start() makes it return at once.")
        .def("proc_one", [](PyBroker& b) { blocking([&] { b.broker->proc_one(); }); })
        .def("proc_heartbeat",
             [](PyBroker& b, std::int64_t at) { b.broker->proc_heartbeat(time_point_t{time_unit_t{at}}); },
             py::arg("heartbeat_at"),
             "heartbeat_at in milliseconds of Broker.now() (the broker's steady clock, not now_ms()).")
        .def_static("now", [] { return std::chrono::floor<time_unit_t>(domo::Broker::now().time_since_epoch()).count(); },
                    "The broker's steady clock in milliseconds; only differences mean anything.")
        .def("proc_ready", [](PyBroker& b, std::size_t limit) { return b.broker->proc_ready(limit); },
             py::arg("limit"))
        .def("stats", [](PyBroker& b) { return stats_dict(b.broker->stats()); })
        .def("queued_bytes", [](PyBroker& b) { return b.broker->queued_bytes(); });

    py::class_<PyActor, nogil_ptr<PyActor>>(
        d, "Actor", "A library actor on a thread of its own; stop() (or leaving a with block) ends it.")
        .def_readonly("address", &PyActor::address)
        .def("stop", [](PyActor& a) { blocking([&] { a.actor->stop(); }); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyActor& a, py::args) { blocking([&] { a.actor->stop(); }); });

    d.def(
        "broker_actor",
        [](const std::string& address, int socktype, double ready_timeout) {
            return start_actor(&domo::broker_actor, address, socktype, "the broker actor", ready_timeout);
        },
        py::arg("address"), py::arg("socktype") = ZMQ_ROUTER, py::arg("ready_timeout") = 5.0,
        "Starts a broker on a thread of its own, bound to address; returns once it is ready.");
    d.def(
        "echo_worker",
        [](const std::string& address, int socktype, double ready_timeout) {
            return start_actor(&domo::echo_worker, address, socktype, "the echo worker", ready_timeout);
        },
        py::arg("address"), py::arg("socktype") = ZMQ_DEALER, py::arg("ready_timeout") = 5.0,
        "Starts the echo worker (service 'echo') on a thread of its own; returns once registered.");
}

}  // namespace qel::python
