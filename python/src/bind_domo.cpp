// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Majordomo: broker, client, worker and the ready-made actors. Where C++ takes a socket
// the caller made, Python takes an endpoint (and a socket type); each object owns its
// context and socket.
#include "common.hpp"
#include "nogil.hpp"
#include "owned.hpp"

#include "qel/actor.hpp"
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/protocol.hpp"
#include "qel/domo/worker.hpp"

#include <atomic>
#include <optional>

namespace qel::python {

namespace {

// A context manager's end: close(), and a closed object says so when used.
[[noreturn]] void closed(const char* what) { throw std::runtime_error(std::string("the ") + what + " was closed"); }

// The server key as the qel program takes it: Z85, or a certificate file to read it from.
std::string key_of(const py::object& server_key)
{
    // None becomes an empty string, so the constructors below take one type whether or not a key
    // was given. This touches a Python object, so callers run it before they release the GIL.
    if (server_key.is_none()) return {};
    return read_server_key(server_key.cast<std::string>());
}

// Holds the whole chain a Python client needs: a context, a socket in it and the domo::Client
// working on that socket. The members are built in the order they are declared, which the
// constructor relies on: client dereferences sock, and sock is opened in ctx. Reordering the
// declarations would break construction as well as teardown.
struct PyClient : SocketOwner {
    PyClient(int stype, const std::string& endpoint, const std::string& server_key, const Security& security)
        : sock(std::in_place, ctx, static_cast<zmq::socket_type>(stype)),
          client(std::make_unique<domo::Client>(*sock, endpoint, server_key, security))
    {
    }
    // close() is also the explicit end that Python calls, so it may already have run. A second run
    // finds an empty watch list and empty holders and does nothing.
    ~PyClient() override { close(); }
    zmq::socket_t& socket() override
    {
        // client and sock are emptied together by close(), so testing client is enough to keep an
        // empty optional from being dereferenced.
        if (!client) closed("client");
        return *sock;
    }
    // The bindings reach the client through here, so a call after close() raises RuntimeError in
    // Python instead of following a null pointer.
    domo::Client& get()
    {
        if (!client) closed("client");
        return *client;
    }
    void close()
    {
        // The order matters. A watch takes the socket's handle out of the poller it is registered
        // with, so the socket must still be open; the client refers to the socket, so it goes
        // before the socket does.
        ends_watches();
        client.reset();
        sock.reset();
    }
    // Declared first and so destroyed last: terminating a ZeroMQ context waits until the sockets
    // opened in it are closed.
    zmq::context_t ctx{1};
    // Optional, so that close() can close the socket while the Python object lives on.
    std::optional<zmq::socket_t> sock;
    std::unique_ptr<domo::Client> client;
};

// The same ownership chain as PyClient, with a domo::Worker at its end that is also told which
// service it serves. The declaration order of ctx, sock and worker carries the same dependency.
struct PyWorker : SocketOwner {
    PyWorker(int stype, const std::string& endpoint, const std::string& service, const std::string& server_key,
             const Security& security)
        : sock(std::in_place, ctx, static_cast<zmq::socket_type>(stype)),
          worker(std::make_unique<domo::Worker>(*sock, endpoint, service, server_key, security))
    {
    }
    ~PyWorker() override { close(); }
    zmq::socket_t& socket() override
    {
        // Also reached when a SocketWatch or qel.Poller asks for the socket, so watching a closed
        // worker raises at once.
        if (!worker) closed("worker");
        return *sock;
    }
    domo::Worker& get()
    {
        if (!worker) closed("worker");
        return *worker;
    }
    void close()
    {
        // Watches first, then the worker that uses the socket, then the socket, for the reasons
        // given in PyClient::close().
        ends_watches();
        worker.reset();
        sock.reset();
    }
    zmq::context_t ctx{1};
    std::optional<zmq::socket_t> sock;
    std::unique_ptr<domo::Worker> worker;
};

// A broker on a socket of its own, secured as broker_actor_with secures its socket.
struct PyBroker : SocketOwner {
    // The initialiser list only creates the context and the socket; the body configures, secures
    // and binds the socket before a broker is put on it. If a step throws, for instance because
    // the endpoint is taken, ~PyBroker does not run and the members already built are destroyed in
    // reverse order of declaration.
    PyBroker(int stype, const std::string& endpoint, const domo::BrokerOptions& options, const Security& security)
        : ctx(options.context_io_threads()), sock(std::in_place, ctx, static_cast<zmq::socket_type>(stype))
    {
        domo::Broker::prepare_socket(*sock);  // before the bind, whose connections it must reach
        // With no linger, closing the socket discards messages not yet sent, so terminating the
        // context does not wait for a peer that has gone away.
        sock->set(zmq::sockopt::linger, 0);
        // Secure mode: a CURVE server admitting the allow list, its refusals logged.
        guard = security.serve(ctx, *sock);
        refusals = security.log_refusals(ctx, *sock, "broker");
        // The security settings are in place by now, so the first connection already meets them.
        // The broker is made only after a successful bind.
        sock->bind(endpoint);
        broker = std::make_unique<domo::Broker>(*sock, options);
    }
    ~PyBroker() override { close(); }
    zmq::socket_t& socket() override
    {
        if (!broker) closed("broker");
        return *sock;
    }
    domo::Broker& get()
    {
        if (!broker) closed("broker");
        return *broker;
    }
    // Serves until stop() or Ctrl-C; close() from another thread waits for it to return.
    void serve()
    {
        // Throws for a closed broker before the flag is raised, so a failed call leaves serving
        // false.
        domo::Broker& b = get();
        serving.store(true);
        // Clears the flag on each way out, including an exception from start(). If it stayed true,
        // close() would wait for ever in its loop.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false); }
        } done{serving};
        b.start();
    }
    void close()
    {
        // Another thread may be inside serve() and using the broker. It is asked to stop, and the
        // flag is then polled every millisecond until serve() leaves; only after that may the
        // broker be destroyed. When nobody serves, this step is skipped.
        if (broker && serving.load()) {
            broker->stop();
            while (serving.load()) sleep_ms(std::chrono::milliseconds(1));
        }
        // From here on the steps follow the dependencies: the watches need the open socket, and
        // the broker works on it.
        ends_watches();
        broker.reset();
        refusals = Security::RefusalLog();  // before the socket closes
        sock.reset();
    }

    // Declared in the order of release backwards: the admission outlives the socket, the
    // context outlives both.
    zmq::context_t ctx;
    // close() does not reset this, so it stays until the object itself is destroyed, after the
    // socket has gone.
    Security::Guard guard;
    std::optional<zmq::socket_t> sock;
    Security::RefusalLog refusals;
    std::unique_ptr<domo::Broker> broker;
    // Atomic because the serving thread writes it while the thread in close() reads it.
    std::atomic<bool> serving{false};
};

// One of the library's actor functions on a thread of its own, with its own context.
struct PyActor {
    // A template, so that lambdas with different captures can be passed on to Actor. The parameter
    // address hides the member of that name, so both initialisers read the caller's string.
    template <class F>
    PyActor(F fn, const std::string& address, int socktype)
        : address(address), actor(std::make_unique<Actor>(ctx, fn, address, socktype))
    {
    }
    // The actor was given ctx by reference, so it has to be gone before the context is. The
    // declaration order would ensure that too; the reset spells it out.
    ~PyActor() { actor.reset(); }
    zmq::context_t ctx{1};
    std::string address;
    std::unique_ptr<Actor> actor;
};

// Lets Python run its signal handlers; their exception ends the caller's wait.
void check_signals()
{
    // Needs the GIL. A non-zero result means that a handler has set a Python exception, such as
    // KeyboardInterrupt, and error_already_set carries it through the C++ frames back to Python.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Waits for the actor's ready signal in slices, Ctrl-C seen between them.
void require_ready(PyActor& a, const std::string& what, double seconds)
{
    // The deadline is fixed once, but it is looked at only after a slice has ended. A limit of
    // 0.25 s is therefore noticed after the third slice of 100 ms, at about 0.3 s, and a limit of
    // 0 still allows one slice.
    const auto until = std::chrono::steady_clock::now() + to_ms(seconds);
    while (true) {
        if (blocking([&] { return a.actor->wait_ready(std::chrono::milliseconds(100)); })) return;
        // An actor that failed while starting is reported by its own exception, rethrown on the
        // caller's thread. The test comes before the deadline, so the real cause wins over a
        // time-out when both apply in the same round.
        if (const auto err = a.actor->error()) {
            blocking([&] { a.actor->stop(); });
            std::rethrow_exception(err);
        }
        // Called between the waits, outside blocking(), because running Python's handlers requires
        // the GIL.
        check_signals();
        if (std::chrono::steady_clock::now() >= until) raise_timeout(what);
    }
}

// Creates the actor and returns it only once it is ready. If the wait throws, the local pointer
// goes out of scope and destroys the actor, so a failed start leaves no thread behind for Python
// to stop.
template <class F>
nogil_ptr<PyActor> start_actor(F fn, const std::string& address, int socktype, const char* what,
                               double ready_timeout)
{
    nogil_ptr<PyActor> a;
    {
        // The inner braces end the release before require_ready(), which must hold the GIL for its
        // signal check.
        py::gil_scoped_release nogil;
        a.reset(new PyActor(fn, address, socktype));
    }
    // The text names the actor and its address, so that a time-out tells which start failed.
    require_ready(*a, std::string(what) + " at " + address, ready_timeout);
    return a;
}

// Copies the counters into a new dict; it is a snapshot and does not follow the broker's later
// counts.
py::dict stats_dict(const domo::BrokerStats& s)
{
    py::dict d;
    d["dropped_requests"] = s.dropped_requests;
    d["expired_requests"] = s.expired_requests;
    d["lost_requests"] = s.lost_requests;
    d["dropped_replies"] = s.dropped_replies;
    d["undeliverable_replies"] = s.undeliverable_replies;
    return d;
}

}  // namespace

void bind_domo(py::module_& m)
{
    py::module_ d = m.def_submodule("domo", "Majordomo (MDP/0.1): broker, client, worker, actors.");

    py::module_ mdp = d.def_submodule("mdp", "MDP/0.1 header and command frames.");
    // Exported as bytes, not str, so they can be compared directly with received frames, which are
    // bytes too.
    mdp.attr("client_ident") = py::bytes(domo::mdp::client::ident);
    mdp.attr("worker_ident") = py::bytes(domo::mdp::worker::ident);
    mdp.attr("ready") = py::bytes(domo::mdp::worker::ready);
    mdp.attr("request") = py::bytes(domo::mdp::worker::request);
    mdp.attr("reply") = py::bytes(domo::mdp::worker::reply);
    mdp.attr("heartbeat") = py::bytes(domo::mdp::worker::heartbeat);
    mdp.attr("disconnect") = py::bytes(domo::mdp::worker::disconnect);

    // Registered before Client, Worker and Broker because pybind11 must know a base class when a
    // derived one names it. It has no constructor, so Python cannot create one; watch_of() uses it
    // to recognise all three.
    py::class_<SocketOwner>(d, "_SocketOwner");

    py::class_<PyClient, SocketOwner, nogil_ptr<PyClient>>(
        d, "Client",
        "Sends requests to a service through a broker and waits a bounded time for each reply. "
        "Towards a secure broker give its server_key (Z85, or a certificate file). A context "
        "manager: close() on exit.")
        .def(py::init([](const std::string& endpoint, int stype, const OptText& server_key,
                         const OptSecurity& security) {
                 // The key and the security settings come from Python objects, so both are turned
                 // into C++ values while the GIL is held. The release below then covers only the
                 // creation of the socket and the client.
                 const std::string key = key_of(server_key);
                 const Security sec = security_or_standard(security);
                 py::gil_scoped_release nogil;
                 return nogil_ptr<PyClient>(new PyClient(stype, endpoint, key, sec));
             }),
             py::arg("broker_address"), py::arg("socktype") = ZMQ_DEALER, py::kw_only(),
             py::arg("server_key") = py::none(), py::arg("security") = py::none())
        .def("set_timeout", [](PyClient& c, double s) { c.get().set_timeout(to_ms(s)); }, py::arg("timeout"))
        .def("timeout", [](PyClient& c) { return c.get().timeout().count() / 1000.0; })
        .def(
            "send",
            [](PyClient& c, std::string service, const py::iterable& frames, bool copy) {
                // The Python frames are read before blocking() starts, so an unsuitable frame
                // raises before anything is sent.
                zmq::multipart_t request = to_multipart(frames, copy);
                domo::Client& client = c.get();
                blocking([&] { client.send(std::move(service), request); });
            },
            py::arg("service"), py::arg("request"), py::arg("copy") = true,
            "Sends the body frames (bytes-like) to service; copy=False lends them (docs/python.md).")
        .def(
            "recv",
            [](PyClient& c, const Seconds& timeout) {
                // None: the client's own time-out (set_timeout, 2.5 s at first). A
                // Majordomo request cannot be called back, so its wait is always bounded.
                domo::Client& client = c.get();
                // The library's wait takes its limit from the client, so a limit for one call is
                // set and then undone. With 2.5 s in force, recv(timeout=0.5) sets 500 ms, waits,
                // and puts 2500 ms back.
                const auto before = client.timeout();
                // The argument is converted before the setter runs, so a value that cannot be
                // converted raises with the old limit still in place.
                if (!timeout.is_none()) client.set_timeout(to_ms(to_seconds(timeout)));
                zmq::multipart_t reply;
                try {
                    blocking([&] { client.recv(reply); });
                } catch (...) {
                    // A time-out or Ctrl-C also leaves through here; without this line the limit
                    // of one call would stay in force for later ones.
                    client.set_timeout(before);
                    throw;
                }
                client.set_timeout(before);
                return to_list(reply);
            },
            py::arg("timeout") = py::none(),
            "The next reply's body frames as bytes; TimeoutError when none came in time.")
        .def("close", [](PyClient& c) { py::gil_scoped_release nogil; c.close(); },
             "Closes the socket; the client cannot be used any more.")
        .def("__enter__", [](PyClient& self) -> PyClient& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyClient& c, const py::args&) { py::gil_scoped_release nogil; c.close(); });

    py::class_<PyWorker, SocketOwner, nogil_ptr<PyWorker>>(
        d, "Worker",
        "Registers one service with a broker and serves it. Towards a secure broker give its "
        "server_key. A context manager: close() on exit.")
        .def(py::init([](const std::string& endpoint, const std::string& service, int stype,
                         const OptText& server_key, const OptSecurity& security) {
                 const std::string key = key_of(server_key);
                 const Security sec = security_or_standard(security);
                 py::gil_scoped_release nogil;
                 return nogil_ptr<PyWorker>(new PyWorker(stype, endpoint, service, key, sec));
             }),
             py::arg("broker_address"), py::arg("service"), py::arg("socktype") = ZMQ_DEALER, py::kw_only(),
             py::arg("server_key") = py::none(), py::arg("security") = py::none())
        .def("set_heartbeat", [](PyWorker& w, double s) { w.get().set_heartbeat(to_ms(s)); }, py::arg("interval"))
        .def("set_reconnect", [](PyWorker& w, double s) { w.get().set_reconnect(to_ms(s)); }, py::arg("pause"))
        .def(
            "work",
            [](PyWorker& w, const Anything& reply) {
                // None becomes an empty message, which suits the first call, when there is no
                // request to answer yet.
                zmq::multipart_t r = reply.is_none() ? zmq::multipart_t{} : to_multipart(reply);
                domo::Worker& worker = w.get();
                // The library's loop; Ctrl-C ends it through the thread's check.
                return to_list(blocking([&] { return worker.work(r); }));
            },
            py::arg("reply") = py::none(),
            "Sends reply (if any) to the last request's client, then the next request's body.")
        .def("recv",
             [](PyWorker& w) {
                 zmq::multipart_t request;
                 domo::Worker& worker = w.get();
                 // A single wait, where work() loops until a request arrives; a caller using
                 // recv() therefore has to call it repeatedly.
                 blocking([&] { worker.recv(request); });
                 return to_list(request);
             },
             "One wait of at most the heartbeat period: a request's body, or [].")
        .def(
            "send",
            [](PyWorker& w, const py::iterable& reply, bool copy) {
                zmq::multipart_t r = to_multipart(reply, copy);
                domo::Worker& worker = w.get();
                blocking([&] { worker.send(r); });
            },
            py::arg("reply"), py::arg("copy") = true)
        .def("close", [](PyWorker& w) { py::gil_scoped_release nogil; w.close(); })
        .def("__enter__", [](PyWorker& self) -> PyWorker& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyWorker& w, const py::args&) { py::gil_scoped_release nogil; w.close(); });

    py::class_<PyBroker, SocketOwner, nogil_ptr<PyBroker>>(
        d, "Broker",
        "A broker on a socket of its own, bound to the endpoint (tcp://127.0.0.1:* picks a port), on io_threads "
        "ZeroMQ I/O threads. "
        "In secure mode (security; None: the process's) a CURVE server admitting the allow list. "
        "A context manager: close() on exit.")
        .def(py::init([](const std::string& endpoint, int stype, std::size_t max_queued_bytes,
                         double request_max_age, double busy_timeout, double heartbeat_interval,
                         const OptSecurity& security, int io_threads) {
                 // Python gives times in seconds and BrokerOptions holds milliseconds. The
                 // defaults below make the opposite trip, so an option of 2500 ms is shown as 2.5
                 // and comes back here as 2500.
                 domo::BrokerOptions o;
                 o.max_queued_bytes = max_queued_bytes;
                 o.request_max_age = to_ms(request_max_age);
                 o.busy_timeout = to_ms(busy_timeout);
                 o.heartbeat_interval = to_ms(heartbeat_interval);
                 // Takes effect through context_io_threads(), with which PyBroker creates its
                 // context, so it cannot be changed once the broker exists.
                 o.io_threads = io_threads;
                 const Security sec = security_or_standard(security);
                 py::gil_scoped_release nogil;
                 return nogil_ptr<PyBroker>(new PyBroker(stype, endpoint, o, sec));
             }),
             py::arg("endpoint"), py::arg("socktype") = ZMQ_ROUTER,
             py::arg("max_queued_bytes") = domo::BrokerOptions{}.max_queued_bytes,
             py::arg("request_max_age") = domo::BrokerOptions{}.request_max_age.count() / 1000.0,
             py::arg("busy_timeout") = domo::BrokerOptions{}.busy_timeout.count() / 1000.0,
             py::arg("heartbeat_interval") = domo::BrokerOptions{}.heartbeat_interval.count() / 1000.0,
             py::kw_only(), py::arg("security") = py::none(), py::arg("io_threads") = domo::BrokerOptions{}.io_threads)
        .def("endpoint", [](PyBroker& b) { return b.socket().get(zmq::sockopt::last_endpoint); })
        .def("start",
             [](PyBroker& b) {
                 // Checks for a closed broker before the blocking part begins; serve() fetches the
                 // broker again for its own use.
                 b.get();
                 blocking([&] { b.serve(); });
             },
             "Serves until stop() (from any thread) or Ctrl-C.")
        .def("stop", [](PyBroker& b) { b.get().stop(); },
             "Ends start() from any thread; a stop() before start() makes it return at once.")
        .def("proc_one",
             [](PyBroker& b) {
                 domo::Broker& broker = b.get();
                 blocking([&] { broker.proc_one(); });
             })
        .def_static("now", [] { return std::chrono::floor<time_unit_t>(domo::Broker::now().time_since_epoch()).count(); },
                    "The broker's clock in milliseconds (steady; only differences mean anything).")
        .def("proc_heartbeat",
             [](PyBroker& b, std::int64_t at) { b.get().proc_heartbeat(time_point_t{time_unit_t{at}}); },
             py::arg("heartbeat_at"), "heartbeat_at in milliseconds of Broker.now().")
        .def("proc_ready", [](PyBroker& b, std::size_t limit) { return b.get().proc_ready(limit); },
             py::arg("limit"))
        .def("stats", [](PyBroker& b) { return stats_dict(b.get().stats()); })
        .def("queued_bytes", [](PyBroker& b) { return b.get().queued_bytes(); })
        .def("held_bytes", [](PyBroker& b) { return b.get().held_bytes(); })
        .def("close", [](PyBroker& b) { py::gil_scoped_release nogil; b.close(); },
             "Stops start() if it runs (on another thread) and closes the socket.")
        .def("__enter__", [](PyBroker& self) -> PyBroker& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyBroker& b, const py::args&) { py::gil_scoped_release nogil; b.close(); });

    // stop() ends the actor but keeps the PyActor, so address can still be read afterwards. The
    // Actor object itself is released with the Python object.
    py::class_<PyActor, nogil_ptr<PyActor>>(
        d, "Actor", "A library actor on a thread of its own; stop() (or leaving a with block) ends it.")
        .def_readonly("address", &PyActor::address)
        .def("stop", [](PyActor& a) { blocking([&] { a.actor->stop(); }); })
        .def("__enter__", [](PyActor& self) -> PyActor& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyActor& a, py::args) { blocking([&] { a.actor->stop(); }); });

    d.def(
        "broker_actor",
        [](const std::string& address, int socktype, double ready_timeout, const OptSecurity& security,
           int io_threads) {
            const Security sec = security_or_standard(security);
            // Only the number of I/O threads can be chosen here; the queue limit and the times
            // keep the defaults of BrokerOptions, whereas the Broker class lets Python set them.
            domo::BrokerOptions options;
            options.io_threads = io_threads;
            // Captured by value, because the function runs on the actor's thread and goes on after
            // this call has returned. It holds no Python objects, so that thread can copy and use
            // the captures without the GIL.
            auto fn = [sec, options](zmq::socket_t& link, std::string addr, int kind) {
                domo::broker_actor_with(link, std::move(addr), kind, options, sec);
            };
            return start_actor(fn, address, socktype, "the broker actor", ready_timeout);
        },
        py::arg("address"), py::arg("socktype") = ZMQ_ROUTER, py::arg("ready_timeout") = 5.0, py::kw_only(),
        py::arg("security") = py::none(), py::arg("io_threads") = domo::BrokerOptions{}.io_threads,
        "Starts a broker on a thread of its own, bound to address, on io_threads ZeroMQ I/O threads (2 carry large "
        "bodies to several workers at once, 1 spends less CPU per small request); returns once it is ready.");
    d.def(
        "echo_worker",
        [](const std::string& address, int socktype, double ready_timeout, const OptText& server_key,
           const OptSecurity& security) {
            const Security sec = security_or_standard(security);
            // Resolved on the calling thread, so a key file that cannot be read raises here,
            // before a thread is started.
            const std::string key = key_of(server_key);
            auto fn = [sec, key](zmq::socket_t& link, std::string addr, int kind) {
                domo::echo_worker_with(link, std::move(addr), kind, key, sec);
            };
            return start_actor(fn, address, socktype, "the echo worker", ready_timeout);
        },
        py::arg("address"), py::arg("socktype") = ZMQ_DEALER, py::arg("ready_timeout") = 5.0, py::kw_only(),
        py::arg("server_key") = py::none(), py::arg("security") = py::none(),
        "Starts the echo worker (service 'echo') on a thread of its own; returns once registered.");
}

}  // namespace qel::python
