// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Flow, its exceptions' enums and iteration on the taking side.
#include "common.hpp"

#include "qel/flow.hpp"
#include "qel/port.hpp"

namespace qel::python {

namespace {

// A Flow with its port (for the texts of time-outs) and the EOT that ended iteration.
struct PyFlow {
    // Both the port member and the flow need the pointer. Members are initialised in the order of
    // their declaration, so port copies p before flow moves it away; with flow declared first,
    // port would copy an emptied pointer. Inside the initialisers, timeout means the parameter,
    // not the member.
    PyFlow(portptr_t p, flow::direction_e dir, int credit, timeout_t timeout)
        : port(p), flow(std::move(p), dir, credit, timeout), timeout(timeout)
    {
    }
    // Declared before flow and so destroyed after it. It also stays set after close(), which moves
    // only the flow away, so port() still answers then.
    portptr_t port;
    Flow flow;
    timeout_t timeout;  // the flow's, as last set
    // None until an EOT ends a __next__ or a _try_get. Flow.get and Flow.recv let the exception
    // through without touching it.
    OptMessage last_eot{py::none()};

    // A false result of the engine is a time-out of a wait that kept the state.
    void check(bool ok, const std::string& what) const
    {
        // The caller names what it waited for and the port is added here: "DAT" on a port named
        // in1 gives "DAT on port in1". Failures other than a time-out arrive as exceptions of the
        // engine and do not pass through here.
        if (!ok) raise_timeout(what + " on port " + port->name());
    }
};

// Picks the object that get and recv fill. It returns the Python object rather than a C++
// reference, so that the caller can hold it during the wait and hand the same one back.
py::object message_or_new(py::object msg, const char* what)
{
    if (msg.is_none()) return py::cast(Message());
    // Receiving replaces the payload, so a message whose frames are still seen through Python
    // views is checked before the engine may write to it.
    check_no_views(msg.cast<const Message&>(), what);
    return msg;
}

// The argument-free control forms when msg is None, else the forms that leave in msg
// what the engine left there.
template <class WithMsg, class Bare>
void control(PyFlow& f, const py::object& msg, WithMsg with_msg, Bare bare, const char* what)
{
    bool ok = false;
    // The choice is made before the wait, so the lambdas given to blocking() work on C++
    // references alone and need no Python object.
    if (msg.is_none()) {
        ok = blocking([&] { return bare(f.flow); });
    } else {
        // The reference points into the object that msg holds, and msg outlives the wait because
        // the binding's caller owns it.
        Message& m = msg.cast<Message&>();
        ok = blocking([&] { return with_msg(f.flow, m); });
    }
    f.check(ok, what);
}

}  // namespace

// Each waiting method follows one pattern: convert the Python arguments, run the engine's call
// inside blocking(), then let PyFlow::check turn false into TimeoutError. pay() differs and
// returns the engine's bool as it is. _try_get differs too: it sets a zero time-out instead of
// entering blocking().
void bind_flow(py::module_& m)
{
    py::class_<PyFlow>(m, "Flow",
                       "One flow over one port. The port's socket picks the engine, the direction the "
                       "role (extract gives DAT, inject takes it). Time-outs in seconds, None: no "
                       "limit; a wait that ran out raises TimeoutError with the state kept. Iterating "
                       "a taking flow yields each DAT and ends at the giver's EOT (kept as last_eot; "
                       "answer it with eotack()).")
        .def(py::init([](portptr_t port, flow::direction_e dir, int credit, const Seconds& timeout) {
                 // Python's None can arrive as an empty pointer, and PyFlow::check reads the
                 // port's name, so an empty one is refused before anything is built.
                 if (!port) throw py::value_error("Flow needs a port");
                 return std::make_unique<PyFlow>(std::move(port), dir, credit, to_timeout(timeout));
             }),
             py::arg("p"), py::arg("dir"), py::arg("credit"), py::arg("timeout") = py::none())
        .def("port", [](const PyFlow& f) { return f.port; })
        .def("set_timeout",
             [](PyFlow& f, const Seconds& t) {
                 // The value is kept here as well as in the engine because _try_get lowers the
                 // engine's time-out for one call and restores it from this copy. A conversion
                 // that throws leaves both as they were.
                 f.timeout = to_timeout(t);
                 f.flow.set_timeout(f.timeout);
             },
             py::arg("timeout"))
        .def("timeout",
             [](const PyFlow& f) -> OptFloat {
                 // The question is whether a limit is set, not whether it is zero: a limit of 0
                 // comes back as 0.0, and None stands only for no limit.
                 if (!f.timeout) return OptFloat(py::none());
                 // The count is in milliseconds; dividing by 1000.0 keeps the fraction, so 2500
                 // gives 2.5 where an integer division would give 2.
                 return OptFloat(py::float_(f.timeout->count() / 1000.0));
             },
             "The flow's time-out in seconds; None: no limit.")
        .def("set_pay_batch", [](PyFlow& f, int c) { f.flow.set_pay_batch(c); }, py::arg("credit"))
        .def("pay_batch", [](const PyFlow& f) { return f.flow.pay_batch(); })
        .def("credit", [](const PyFlow& f) { return f.flow.credit(); })
        .def("total_credit", [](const PyFlow& f) { return f.flow.total_credit(); })
        .def(
            "bot",
            [](PyFlow& f, const OptMessage& msg) {
                // Lambdas are passed because bot has one form with a message and one without, and
                // a bare member pointer would not say which is meant. The same holds for eotack
                // and eot below.
                control(f, msg, [](Flow& fl, Message& m) { return fl.bot(m); }, [](Flow& fl) { return fl.bot(); },
                        "the answer to BOT");
            },
            py::arg("msg") = py::none(), "Opens the flow.")
        .def(
            "eotack",
            [](PyFlow& f, const OptMessage& msg) {
                control(f, msg, [](Flow& fl, Message& m) { return fl.eotack(m); },
                        [](Flow& fl) { return fl.eotack(); }, "room to send EOT");
            },
            py::arg("msg") = py::none(), "Sends an EOT: the answer to the peer's, or the start of the close.")
        .def(
            "eot",
            [](PyFlow& f, const OptMessage& msg) {
                control(f, msg, [](Flow& fl, Message& m) { return fl.eot(m); }, [](Flow& fl) { return fl.eot(); },
                        "the answer to EOT");
            },
            py::arg("msg") = py::none(), "Sends an EOT and waits for the peer's (left in msg).")
        .def(
            "put",
            [](PyFlow& f, Message& dat) { f.check(blocking([&] { return f.flow.put(dat); }), "credit"); },
            py::arg("dat"), "Giver: sends one DAT, waiting for credit if it has none.")
        .def(
            "get",
            [](PyFlow& f, const OptMessage& given) -> MessageObj {
                // dat owns the message for the whole call, so the reference taken from it stays
                // valid during the wait. When the caller gave a message, the very same object is
                // returned.
                py::object dat = message_or_new(given, "Flow.get");
                Message& into = dat.cast<Message&>();
                f.check(blocking([&] { return f.flow.get(into); }), "DAT");
                return MessageObj(dat);
            },
            py::arg("dat") = py::none(), "Taker: pays held credit, then the next DAT.")
        .def("pay", [](PyFlow& f) { return blocking([&] { return f.flow.pay(); }); })
        .def(
            "recv",
            [](PyFlow& f, const OptMessage& given) -> MessageObj {
                // Works as get does, with the same reuse of a given message, but through the
                // engine's recv, so the time-out text speaks of a flow message instead of a DAT.
                py::object msg = message_or_new(given, "Flow.recv");
                Message& into = msg.cast<Message&>();
                f.check(blocking([&] { return f.flow.recv(into); }), "a flow message");
                return MessageObj(msg);
            },
            py::arg("msg") = py::none())
        .def(
            "send",
            [](PyFlow& f, Message& msg) { f.check(blocking([&] { return f.flow.send(msg); }), "room to send"); },
            py::arg("msg"))
        .def(
            "_try_get",
            [](PyFlow& f) -> OptMessage {
                // One get that does not wait: the state is kept when no DAT is there.
                py::object dat = py::cast(Message());
                Message& into = dat.cast<Message&>();
                // Only the engine's time-out is lowered; f.timeout keeps the user's value, which
                // timeout() goes on reporting. Each way out below must therefore put it back, or
                // later waits would end at once.
                f.flow.set_timeout(time_unit_t{0});
                bool ok = false;
                try {
                    ok = f.flow.get(into);
                } catch (const flow::end_of_transmission&) {
                    // The time-out is restored before the rethrow. The EOT was received into dat,
                    // so dat is what becomes last_eot.
                    f.flow.set_timeout(f.timeout);
                    f.last_eot = dat;
                    // Rethrown as it came, not as StopIteration as in __next__, so the caller of
                    // this single step sees the end of the transmission itself.
                    throw;
                } catch (...) {
                    f.flow.set_timeout(f.timeout);
                    throw;
                }
                f.flow.set_timeout(f.timeout);
                // A false result is no error here: it becomes None, and the empty message made for
                // the attempt is dropped.
                return OptMessage(ok ? dat : py::object(py::none()));
            },
            "A DAT already there, or None; never waits (qel.asyncio's step).")
        .def("close", [](PyFlow& f) { Flow gone(std::move(f.flow)); },
             "Ends this handle (sends nothing); any later call raises LocalError.")
        .def("__enter__", [](PyFlow& self) -> PyFlow& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyFlow& f, const py::args&) { Flow gone(std::move(f.flow)); })
        .def_readonly("last_eot", &PyFlow::last_eot, "The EOT that ended iteration, or None.")
        .def("__iter__", [](PyFlow& self) -> PyFlow& { return self; }, py::return_value_policy::reference)
        .def("__next__", [](PyFlow& f) -> MessageObj {
            // A new message for each step, so that a DAT yielded earlier is not overwritten while
            // the loop's body still holds it.
            py::object dat = py::cast(Message());
            Message& into = dat.cast<Message&>();
            bool ok = false;
            try {
                ok = blocking([&] { return f.flow.get(into); });
            } catch (const flow::end_of_transmission&) {
                // The engine left the EOT in dat. It is stored before StopIteration is thrown, so
                // that code after the loop can read last_eot and then answer with eotack().
                f.last_eot = OptMessage(dat);
                throw py::stop_iteration();
            }
            // A time-out raises TimeoutError out of the loop instead of ending it quietly, so a
            // slow giver is not mistaken for a finished one.
            f.check(ok, "DAT");
            return MessageObj(dat);
        });
}

}  // namespace qel::python
