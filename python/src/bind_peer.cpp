// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The discovery peer.
#include "common.hpp"
#include "nogil.hpp"

#include "qel/peer.hpp"

#include <algorithm>

namespace qel::python {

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

    py::class_<Peer, nogil_ptr<Peer>>(m, "Peer",
                                      "The discovery agent: announces a name and headers, keeps the "
                                      "table of the peers present. Time-outs in seconds, None: no limit.")
        .def(py::init([](const nickname_t& nick, const headerset_t& headers, bool verbose) {
                 py::gil_scoped_release nogil;
                 return nogil_ptr<Peer>(new Peer(nick, headers, verbose));
             }),
             py::arg("nickname"), py::arg("headers") = headerset_t{}, py::arg("verbose") = false)
        .def("set_verbose", &Peer::set_verbose, py::arg("verbose"))
        .def("nickname", &Peer::nickname)
        .def(
            "poll",
            [](Peer& p, const py::object& timeout) {
                const auto ms = to_peer_ms(timeout);
                return blocking([&] { return p.poll(ms < 0 ? no_limit : timeout_t{time_unit_t{ms}}); });
            },
            py::arg("timeout") = py::none(), "True once one peer entered or left; False when time ran out.")
        .def("drain", [](Peer& p) { blocking([&] { p.drain(); }); })
        .def(
            "waitfor",
            [](Peer& p, const nickname_t& nick, const py::object& timeout) {
                // In slices of its own, each one ending on a signal, whatever the
                // library's unbounded wait does with the thread's check.
                const auto ms = to_peer_ms(timeout);
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
                while (true) {
                    std::int64_t slice = 100;
                    if (ms >= 0) {
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              until - std::chrono::steady_clock::now()).count();
                        slice = std::clamp<std::int64_t>(left, 0, 100);
                    }
                    auto found = blocking([&] { return p.waitfor(nick, time_unit_t{slice}); });
                    if (!found.empty() || (ms >= 0 && std::chrono::steady_clock::now() >= until)) return found;
                }
            },
            py::arg("nickname"), py::arg("timeout") = py::none(),
            "The identifiers of the known peers of that name once there is one; [] when time ran out.")
        .def("peers", [](Peer& p) { return blocking([&] { return p.peers(); }); }, "A copy of the table.")
        .def("peer_info", [](Peer& p, const uuid_t& u) { return blocking([&] { return p.peer_info(u); }); },
             py::arg("uuid"))
        .def("isknown", [](Peer& p, const uuid_t& u) { return blocking([&] { return p.isknown(u); }); },
             py::arg("uuid"))
        .def("nickmatch", &Peer::nickmatch, py::arg("nickname"));
}

}  // namespace qel::python
