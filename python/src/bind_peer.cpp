// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The discovery peer.
#include "common.hpp"
#include "nogil.hpp"

#include "peer_holder.hpp"

#include "qel/peer.hpp"

#include <algorithm>

namespace qel::python {

// The binding calls this with the interpreter lock released, so nothing in it may touch a Python
// object. The agent is built here, and an exception from it leaves no PyPeer.
PyPeer::PyPeer(const nickname_t& nick, const headerset_t& headers, bool verbose, const Security& security)
    : peer(std::make_unique<Peer>(nick, headers, verbose, security))
{
}

// The one way to the agent for the methods here and for Port.online. After close() or __exit__ the
// pointer is empty and a call raises RuntimeError. The reference returned is valid only until the
// peer is closed.
Peer& PyPeer::get()
{
    if (!peer) throw std::runtime_error("the peer was closed");
    return *peer;
}

// The methods take the Peer with get() before they enter blocking(), so a closed peer fails at
// once. Time-outs are converted there too, because they arrive as Python objects.
void bind_peer(py::module_& m)
{
    py::class_<peer_info_t>(m, "peer_info_t", "What one remote peer announced.")
        .def(py::init<>())
        .def_readwrite("nick", &peer_info_t::nick)
        .def_readwrite("headers", &peer_info_t::headers)
        .def("branch", &peer_info_t::branch, py::arg("prefix"))
        .def("__repr__", [](const peer_info_t& p) {
            return "<qel.peer_info_t " + p.nick + " with " + std::to_string(p.headers.size()) + " header(s)>";
        });

    py::class_<PyPeer, nogil_ptr<PyPeer>>(
        m, "Peer",
        "The discovery agent: announces a name and headers, keeps the table of the peers present. "
        "Time-outs in seconds, None: no limit. A context manager: close() (the agent leaves) on exit.")
        .def(py::init([](const nickname_t& nick, const headerset_t& headers, bool verbose, const OptSecurity& security) {
                 // Security is read from its Python argument while the lock is still held; nick,
                 // headers and verbose are already C++ values at this point.
                 const Security sec = security_or_standard(security);
                 py::gil_scoped_release nogil;
                 return nogil_ptr<PyPeer>(new PyPeer(nick, headers, verbose, sec));
             }),
             py::arg("nickname"), py::arg("headers") = headerset_t{}, py::arg("verbose") = false, py::kw_only(),
             py::arg("security") = py::none())
        .def("set_verbose", [](PyPeer& p, bool v) { p.get().set_verbose(v); }, py::arg("verbose"))
        .def("nickname", [](PyPeer& p) { return p.get().nickname(); })
        .def(
            "poll",
            [](PyPeer& p, const Seconds& timeout) {
                // The result is a number of milliseconds in which a negative value stands for no
                // limit; 0 is a real limit.
                const auto ms = to_peer_ms(timeout);
                Peer& peer = p.get();
                // The two meanings are separated here: -1 would become no_limit, while 0 becomes a
                // time-out of zero and not an endless wait.
                return blocking([&] { return peer.poll(ms < 0 ? no_limit : timeout_t{time_unit_t{ms}}); });
            },
            py::arg("timeout") = py::none(), "True once one peer entered or left; False when time ran out.")
        .def("drain", [](PyPeer& p) {
            Peer& peer = p.get();
            // drain returns nothing to Python; it still goes through blocking(), like the other
            // calls that may have to wait for the agent.
            blocking([&] { peer.drain(); });
        })
        .def(
            "waitfor",
            [](PyPeer& p, const nickname_t& nick, const Seconds& timeout, bool empty_on_timeout) {
                // In slices of its own, each one ending on a signal, whatever the
                // library's unbounded wait does with the thread's check.
                const auto ms = to_peer_ms(timeout);
                Peer& peer = p.get();
                // For an unlimited wait ms is negative and max turns it into 0, so until is simply
                // now. That value is never used, since each reading of it below is guarded by ms
                // >= 0.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
                while (true) {
                    // The slice of an unlimited wait, and the upper bound for a limited one. It
                    // also bounds how long a signal can go unnoticed between two checks.
                    std::int64_t slice = 100;
                    if (ms >= 0) {
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              until - std::chrono::steady_clock::now()).count();
                        // With a time-out of 250 ms the slices are about 100, 100 and 50. Once the
                        // end has passed, left is negative and becomes 0, which must not reach the
                        // library as a negative wait.
                        slice = std::clamp<std::int64_t>(left, 0, 100);
                    }
                    // At least one call is made even for a time-out of 0, so a peer already in the
                    // table is found without waiting.
                    auto found = blocking([&] { return peer.waitfor(nick, time_unit_t{slice}); });
                    // The order of the three tests matters: a peer found in this slice is returned
                    // even if a signal came or the time ran out meanwhile.
                    if (!found.empty()) return found;
                    // Comes before the test of the time, so a Ctrl-C in the last slice is reported
                    // as an interruption and not as a time-out.
                    if (interrupted()) throw interrupted_error("interrupted while waiting for node " + nick);
                    if (ms >= 0 && std::chrono::steady_clock::now() >= until) {
                        // found is empty at this point, so returning it gives the [] that was
                        // asked for.
                        if (empty_on_timeout) return found;
                        // This throws and so leaves the loop; for a node named b the text passed
                        // on is "node b".
                        raise_timeout("node " + nick);
                    }
                }
            },
            py::arg("nickname"), py::arg("timeout") = py::none(), py::kw_only(), py::arg("empty_on_timeout") = false,
            "The identifiers of the known peers of that name once there is one; TimeoutError "
            "'timed out waiting for node NAME' when time ran out (empty_on_timeout=True: [] instead, as C++).")
        .def("peers", [](PyPeer& p) {
            Peer& peer = p.get();
            // The table is fetched inside blocking() and returned by value, so its conversion to a
            // Python dict comes after the wait.
            return blocking([&] { return peer.peers(); });
        }, "A copy of the table.")
        .def("peer_info", [](PyPeer& p, const uuid_t& u) {
            Peer& peer = p.get();
            // The uuid was converted to a C++ value on entry, so the lambda can use it without a
            // Python object.
            return blocking([&] { return peer.peer_info(u); });
        }, py::arg("uuid"))
        .def("isknown", [](PyPeer& p, const uuid_t& u) {
            Peer& peer = p.get();
            return blocking([&] { return peer.isknown(u); });
        }, py::arg("uuid"))
        .def("nickmatch", [](PyPeer& p, const nickname_t& n) { return p.get().nickmatch(n); }, py::arg("nickname"))
        .def("close", [](PyPeer& p) { py::gil_scoped_release nogil; p.peer.reset(); },
             "Stops the agent (peers see it leave at once); it cannot be used any more.")
        .def("__enter__", [](PyPeer& self) -> PyPeer& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](PyPeer& p, const py::args&) { py::gil_scoped_release nogil; p.peer.reset(); });
}

}  // namespace qel::python
