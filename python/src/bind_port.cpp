// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Port and Node.
#include "common.hpp"
#include "nogil.hpp"

#include "qel/node.hpp"
#include "qel/peer.hpp"
#include "qel/port.hpp"

namespace qel::python {

namespace {

// The message to receive into: the caller's (no views of it may live) or a new one.
py::object target_message(py::object msg, const char* what)
{
    if (msg.is_none()) return py::cast(Message());
    check_no_views(msg.cast<const Message&>(), what);
    return msg;
}

}  // namespace

void bind_port(py::module_& m)
{
    py::class_<Port, std::shared_ptr<Port>>(
        m, "Port",
        "One named socket whose binds and connects are declared first and made later. "
        "Time-outs in seconds; None: no limit. A context manager: offline() on exit.")
        .def(py::init([](const std::string& name, int stype, const std::string& host) {
                 return std::make_shared<Port>(name, stype, host);
             }),
             py::arg("name"), py::arg("stype"), py::arg("hostname") = "127.0.0.1")
        .def("name", &Port::name)
        .def("socket_type", [](Port& p) { return sock_type(p.socket()); }, "The socket's type number.")
        .def("set_origin", &Port::set_origin, py::arg("origin"))
        .def("set_verbose", &Port::set_verbose, py::arg("verbose"))
        .def("bind", py::overload_cast<>(&Port::bind), "Bind on the port's host at the first free TCP port.")
        .def("bind", py::overload_cast<const std::string&, int>(&Port::bind), py::arg("hostname"), py::arg("port"))
        .def("bind", py::overload_cast<const Port::address_t&>(&Port::bind), py::arg("address"))
        .def("connect", py::overload_cast<const Port::address_t&>(&Port::connect), py::arg("address"))
        .def("connect", py::overload_cast<const Port::nodename_t&, const Port::portname_t&>(&Port::connect),
             py::arg("nodename"), py::arg("portname"))
        .def("subscribe", &Port::subscribe, py::arg("prefix"))
        .def("set_header", &Port::set_header, py::arg("leafname"), py::arg("value"))
        .def("do_binds", [](Port& p) { return blocking([&] { return p.do_binds(); }); })
        .def(
            "online",
            [](Port& p, Peer& peer, const py::object& wait) {
                const auto t = to_timeout(wait);
                blocking([&] { p.online(peer, t); });
            },
            py::arg("peer"), py::arg("wait") = py::none())
        .def("online", [](Port& p) { blocking([&] { p.online(); }); })
        .def("offline", [](Port& p) { blocking([&] { p.offline(); }); })
        .def(
            "send",
            [](Port& p, Message& msg, const py::object& timeout) {
                const auto t = to_timeout(timeout);
                if (!blocking([&] { return p.send(msg, t); })) raise_timeout("port " + p.name() + " to send");
            },
            py::arg("msg"), py::arg("timeout") = py::none(),
            "Stamps origin and time and sends; TimeoutError when no peer took it in time.")
        .def(
            "recv",
            [](Port& p, py::object msg, const py::object& timeout) {
                msg = target_message(std::move(msg), "Port.recv");
                Message& into = msg.cast<Message&>();
                const auto t = to_timeout(timeout);
                if (!blocking([&] { return p.recv(into, t); })) raise_timeout("a message on port " + p.name());
                return msg;
            },
            py::arg("msg") = py::none(), py::arg("timeout") = py::none(),
            "The next message (into msg when given); TimeoutError when none came in time.")
        .def("targets", &Port::targets)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Port& p, py::args) { blocking([&] { p.offline(); }); });

    py::class_<Node, nogil_ptr<Node>>(
        m, "Node",
        "Named ports under one nickname, origin and host, brought online together. "
        "A context manager: offline() on exit.")
        .def(py::init([](const nickname_t& nick, origin_t origin, const std::string& host) {
                 py::gil_scoped_release nogil;
                 return nogil_ptr<Node>(new Node(nick, origin, host));
             }),
             py::arg("nick"), py::arg("origin"), py::arg("hostname") = "")
        .def("nick", &Node::nick)
        .def("set_nick", &Node::set_nick, py::arg("nick"))
        .def("origin", &Node::origin)
        .def("set_origin", &Node::set_origin, py::arg("origin"))
        .def("verbose", &Node::verbose)
        .def("set_verbose", &Node::set_verbose, py::arg("verbose"))
        .def("hostname", &Node::hostname)
        .def("portnames", &Node::portnames)
        .def("port", py::overload_cast<const std::string&, int>(&Node::port), py::arg("name"), py::arg("stype"))
        .def("port", py::overload_cast<const std::string&>(&Node::port, py::const_), py::arg("name"),
             "The port of that name, or None.")
        .def(
            "online",
            [](Node& n, const headerset_t& extra, const py::object& wait) {
                const auto t = to_timeout(wait);
                blocking([&] { n.online(extra, t); });
            },
            py::arg("extra_headers") = headerset_t{}, py::arg("wait") = py::none())
        .def("offline", [](Node& n) { blocking([&] { n.offline(); }); })
        .def("is_online", &Node::is_online)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Node& n, py::args) { blocking([&] { n.offline(); }); });
}

}  // namespace qel::python
