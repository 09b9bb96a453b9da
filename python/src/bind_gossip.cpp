// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel.GossipHub: the stand-alone ZGOSSIP hub `qel gossip` runs, served from Python.
#include "common.hpp"
#include "nogil.hpp"

#include "qel/gossip.hpp"

namespace qel::python {

namespace {

// Holds the hub behind a pointer so that close() and __exit__ can destroy it while the Python
// object lives on. Resetting an empty pointer does nothing, so closing twice is harmless.
struct PyHub {
    std::unique_ptr<zre::GossipHub> hub;
    zre::GossipHub& get()
    {
        // Every method that uses the hub comes through here, so a call after close() raises
        // RuntimeError instead of following a null pointer.
        if (!hub) throw std::runtime_error("the gossip hub was closed");
        return *hub;
    }
};

}  // namespace

void bind_gossip(py::module_& m)
{
    py::class_<zre::HubChange>(m, "HubChange", "One change of a gossip hub's table.")
        .def_readonly("join", &zre::HubChange::join)
        .def_readonly("key", &zre::HubChange::key)
        .def_readonly("value", &zre::HubChange::value)
        .def_readonly("why", &zre::HubChange::why)
        .def("__repr__", [](const zre::HubChange& c) {
            // A join reads like "<qel.HubChange + key value (why)>"; a change that is not a join
            // has "- " in place of "+ ".
            return std::string("<qel.HubChange ") + (c.join ? "+ " : "- ") + c.key + " " + c.value + " (" + c.why + ")>";
        });
    py::class_<PyHub, nogil_ptr<PyHub>>(
        m, "GossipHub",
        "A ZGOSSIP hub bound to endpoint; serves only while serve() runs. In secure mode (security; "
        "None: the process's) a CURVE server admitting the allow list. A context manager: close() on exit.")
        .def(py::init([](const std::string& endpoint, const OptSecurity& security) {
                 // Reading the security argument involves a Python object, so it is done before
                 // the interpreter lock is released; the construction after it uses C++ values
                 // only.
                 const Security sec = security_or_standard(security);
                 py::gil_scoped_release nogil;
                 // The holder must be the type named in class_ above. If the hub's constructor
                 // throws, no PyHub is left behind and the exception reaches Python.
                 return nogil_ptr<PyHub>(new PyHub{std::make_unique<zre::GossipHub>(endpoint, sec)});
             }),
             py::arg("endpoint"), py::kw_only(), py::arg("security") = py::none())
        .def("endpoint", [](PyHub& h) { return h.get().endpoint(); })
        .def(
            "serve",
            [](PyHub& h, double seconds) {
                // Taken before the wait begins, so a closed hub fails at once and not from within
                // blocking().
                zre::GossipHub& hub = h.get();
                const auto ms = to_ms(seconds);
                // In slices, so Ctrl-C is seen; changes end the wait early.
                return blocking([&] {
                    // The end is fixed once on the steady clock, so the time spent between slices
                    // does not lengthen the whole and a change of the system clock has no effect.
                    const auto until = std::chrono::steady_clock::now() + ms;
                    while (true) {
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now());
                        // A duration of 250 ms is served in slices of about 100, 100 and 50 ms. A
                        // remainder below zero is raised to 0, so even a duration of 0 gives the
                        // hub one turn.
                        auto changes = hub.serve(std::clamp(left, std::chrono::milliseconds(0),
                                                            std::chrono::milliseconds(100)));
                        // Tested after the slice, so changes found in the last one are still
                        // returned. On a stop request or at the end of the time the list returned
                        // is empty, unless that slice brought something.
                        if (!changes.empty() || stop_requested() || std::chrono::steady_clock::now() >= until)
                            return changes;
                    }
                });
            },
            py::arg("duration"), "Serves for duration seconds, or less once changes are at hand; the changes.")
        .def("size", [](PyHub& h) { return h.get().size(); })
        .def("close", [](PyHub& h) { py::gil_scoped_release nogil; h.hub.reset(); })
        .def("__enter__", [](PyHub& self) -> PyHub& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyHub& h, const py::args&) { py::gil_scoped_release nogil; h.hub.reset(); });
}

}  // namespace qel::python
