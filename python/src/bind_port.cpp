// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Port and Node.
#include "common.hpp"
#include "nogil.hpp"
#include "peer_holder.hpp"

#include "qel/node.hpp"
#include "qel/peer.hpp"
#include "qel/port.hpp"
#include "qel/security.hpp"

namespace qel::python {

namespace {

// The message to receive into: the caller's (no views of it may live) or a new one.
py::object target_message(py::object msg, const char* what)
{
    // A new message needs no check, since nobody can hold a view of it yet.
    if (msg.is_none()) return py::cast(Message());
    // The frames of the given message are about to be replaced, so this must come before the
    // receive and not after it.
    check_no_views(msg.cast<const Message&>(), what);
    return msg;
}

// What Port.send takes: a Message as it is, or bytes-like frames as the payload of a new one
// (a single object with the buffer protocol is one frame).
py::object message_of(const py::object& data, const py::object& remote_id, bool copy)
{
    if (py::isinstance<Message>(data)) {
        // The identity is written into the caller's own message and stays there after the send.
        // Without remote_id the message keeps the one it has, which lets a received message be
        // sent back to its peer.
        if (!remote_id.is_none()) data.cast<Message&>().set_remote_id(remote_id.cast<std::string>());
        // A Message is passed on as it is, so copy has no effect for it.
        return data;
    }
    Message msg;
    // The buffer test must come before the one for iterables: bytes can be iterated too, and b"ab"
    // would otherwise be taken for the two integers 97 and 98 instead of one frame.
    if (PyObject_CheckBuffer(data.ptr()) != 0) {
        msg.add(to_frame(data, copy));
    } else if (py::isinstance<py::iterable>(data) && !py::isinstance<py::str>(data)) {
        // A str is iterable as well and is kept out here, so it ends in the TypeError below. An
        // empty list is accepted and gives a message without payload frames.
        for (const auto& f : data) {
            // Each item is tested before it is added: [b"a", 5] raises TypeError naming int. The
            // message built so far is local and is dropped, so nothing is sent in part.
            if (PyObject_CheckBuffer(f.ptr()) == 0)
                throw py::type_error("Port.send: a frame is bytes-like (bytes, bytearray, memoryview, numpy), not " +
                                     std::string(py::str(f.get_type().attr("__name__"))));
            msg.add(to_frame(f, copy));
        }
    } else {
        throw py::type_error("Port.send takes a qel.Message, a bytes-like object or a list of them, not " +
                             std::string(py::str(data.get_type().attr("__name__"))));
    }
    // Set only when given, as for a Message above, so both ways treat None alike.
    if (!remote_id.is_none()) msg.set_remote_id(remote_id.cast<std::string>());
    // Moved into the Python object, since a Message is not copied. The caller must hold this
    // object for as long as it uses a reference into it.
    return py::cast(std::move(msg));
}

}  // namespace

// The waiting methods convert their Python arguments first and then call the library inside
// blocking() with C++ references. The steps beginning with _try use a zero time-out instead and
// report "not now" by None or False, where send and recv raise TimeoutError.
void bind_port(py::module_& m)
{
    // Held by shared_ptr, so Python and C++ owners such as a Flow can share one port, and it lives
    // until the last of them lets go. For bind and connect, the number and type of the arguments
    // pick the overload.
    py::class_<Port, std::shared_ptr<Port>>(
        m, "Port",
        "One named socket whose binds and connects are declared first and made later. "
        "Time-outs in seconds; None: no limit. A context manager: offline() on exit.")
        .def(py::init([](const std::string& name, int stype, const std::string& host, const OptSecurity& security) {
                 // Built with make_shared to match the holder above. With security None the
                 // process's settings apply.
                 return std::make_shared<Port>(name, stype, host, security_or_standard(security));
             }),
             py::arg("name"), py::arg("stype"), py::arg("hostname") = "127.0.0.1", py::kw_only(),
             py::arg("security") = py::none())
        .def("security", &Port::security)
        .def("name", &Port::name)
        .def("socket_type", [](Port& p) { return sock_type(p.socket()); }, "The socket's type number.")
        .def("set_origin", &Port::set_origin, py::arg("origin"))
        .def("set_verbose", &Port::set_verbose, py::arg("verbose"))
        .def("bind", py::overload_cast<>(&Port::bind), "Bind on the port's host at the first free TCP port.")
        .def("bind", py::overload_cast<const std::string&, int>(&Port::bind), py::arg("hostname"), py::arg("port"))
        .def("bind", py::overload_cast<const Port::address_t&>(&Port::bind), py::arg("address"))
        .def("connect", py::overload_cast<const Port::address_t&>(&Port::connect), py::arg("address"))
        .def("connect_with_key",
             [](Port& p, const Port::address_t& address, const std::string& server_key) {
                 // The key is read before the port is told of the connect, so one that cannot be
                 // read raises without declaring anything.
                 p.connect_with_key(address, read_server_key(server_key));
             },
             py::arg("address"), py::arg("server_key"),
             "A direct connect to a CURVE server whose public key is server_key (Z85, or a certificate file).")
        .def("connect", py::overload_cast<const Port::nodename_t&, const Port::portname_t&>(&Port::connect),
             py::arg("nodename"), py::arg("portname"))
        .def("subscribe", &Port::subscribe, py::arg("prefix"))
        .def("set_header", &Port::set_header, py::arg("leafname"), py::arg("value"))
        .def("do_binds", [](Port& p) { return blocking([&] { return p.do_binds(); }); })
        .def(
            "online",
            [](Port& p, PyPeer& peer, const Seconds& wait) {
                // Converted outside the wait because wait is a Python object; None becomes no
                // limit.
                const auto t = to_timeout(wait);
                // Raises if the peer was closed. The port works with the Peer inside, so the
                // Python peer object has to stay open during the call.
                Peer& agent = peer.get();
                blocking([&] { p.online(agent, t); });
            },
            py::arg("peer"), py::arg("wait") = py::none())
        .def("online", [](Port& p) { blocking([&] { p.online(); }); })
        .def("offline", [](Port& p) { blocking([&] { p.offline(); }); })
        .def(
            "send",
            [](Port& p, const Anything& data, const Seconds& timeout, const OptBytes& remote_id, bool copy) {
                // msg_obj must stay in scope to the end of the call: msg below refers into it, and
                // for bytes-like data it is the only owner of the new message.
                const py::object msg_obj = message_of(data, remote_id, copy);
                Message& msg = msg_obj.cast<Message&>();
                const auto t = to_timeout(timeout);
                // The name goes into the text, so that a port called out1 gives "port out1 to
                // send". The message is still whole in Python's hands then, and the caller may
                // send it again.
                if (!blocking([&] { return p.send(msg, t); })) raise_timeout("port " + p.name() + " to send");
            },
            py::arg("msg"), py::arg("timeout") = py::none(), py::kw_only(), py::arg("remote_id") = py::none(),
            py::arg("copy") = true,
            "Stamps origin and time and sends a Message, or bytes-like frames (one, or a list) as the "
            "payload of a new one (copy=False lends them); remote_id: the peer on SERVER and ROUTER. "
            "TimeoutError when no peer took it in time.")
        .def(
            "recv",
            [](Port& p, const OptMessage& given, const Seconds& timeout) -> MessageObj {
                // Holds the object through the wait and is returned at the end, so with a message
                // given the result is that same object, which lets a loop reuse one message.
                py::object msg = target_message(given, "Port.recv");
                Message& into = msg.cast<Message&>();
                const auto t = to_timeout(timeout);
                // Reached with false only when the limit ran out; with None there is no limit to
                // run out.
                if (!blocking([&] { return p.recv(into, t); })) raise_timeout("a message on port " + p.name());
                return MessageObj(msg);
            },
            py::arg("msg") = py::none(), py::arg("timeout") = py::none(),
            "The next message (into msg when given); TimeoutError when none came in time.")
        .def(
            "_try_recv",
            [](Port& p) -> OptMessage {
                Message msg;
                // The zero time-out makes this a single look at the queue, so it is called
                // directly and not through blocking(). An empty queue gives None, and the unused
                // message is dropped.
                if (!p.recv(msg, time_unit_t{0})) return OptMessage(py::none());
                // Made into a Python object only once something has arrived, and moved there since
                // a Message is not copied.
                return OptMessage(py::cast(std::move(msg)));
            },
            "A message already queued, or None; never waits (qel.asyncio's step).")
        .def(
            "_try_send",
            [](Port& p, const Anything& data, const OptBytes& remote_id, bool copy) {
                // As in send, msg_obj keeps the message alive while the port uses the reference
                // taken from it.
                const py::object msg_obj = message_of(data, remote_id, copy);
                // The result goes straight to the caller: False means that the message was not
                // sent and can be tried again later.
                return p.send(msg_obj.cast<Message&>(), time_unit_t{0});
            },
            py::arg("msg"), py::arg("remote_id") = py::none(), py::arg("copy") = true,
            "Sends when there is room now; False otherwise (qel.asyncio's step).")
        .def("__iter__", [](Port& self) -> Port& { return self; }, py::return_value_policy::reference)
        .def(
            "__next__",
            [](Port& p) {
                // A new message for each step, so messages collected from the loop stay
                // independent of each other.
                Message msg;
                // No limit is given, so there is no time-out to report. Nothing here raises
                // StopIteration: a for loop over a port ends by break or by an exception.
                blocking([&] { return p.recv(msg); });
                return msg;
            },
            "Iterating a port yields each message as it comes, without end (Ctrl-C ends the wait).")
        .def("targets", &Port::targets)
        .def("__enter__", [](Port& self) -> Port& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](Port& p, py::args) { blocking([&] { p.offline(); }); });

    // Port must be registered when Node.port returns one, or pybind11 could not convert the
    // result. The overload with a stype and the const one with a name alone are told apart by the
    // number of arguments.
    py::class_<Node, nogil_ptr<Node>>(
        m, "Node",
        "Named ports under one nickname, origin and host, brought online together. "
        "A context manager: offline() on exit.")
        .def(py::init([](const nickname_t& nick, origin_t origin, const std::string& host,
                         const OptSecurity& security) {
                 // Resolved while the lock is held, since the argument is a Python object; the
                 // node is then built without the lock, from C++ values.
                 const Security sec = security_or_standard(security);
                 py::gil_scoped_release nogil;
                 // Wrapped at once in the holder that class_ names, so the node has an owner from
                 // the start.
                 return nogil_ptr<Node>(new Node(nick, origin, host, sec));
             }),
             py::arg("nick"), py::arg("origin"), py::arg("hostname") = "", py::kw_only(),
             py::arg("security") = py::none())
        .def("security", &Node::security)
        .def("nick", &Node::nick)
        .def("set_nick", &Node::set_nick, py::arg("nick"))
        .def("origin", &Node::origin)
        .def("set_origin", &Node::set_origin, py::arg("origin"))
        .def("verbose", &Node::verbose)
        .def("set_verbose", &Node::set_verbose, py::arg("verbose"))
        .def("hostname", &Node::hostname)
        .def("portnames", &Node::portnames)
        .def("peer_names", &Node::peer_names, "The nicknames of the nodes this node has seen, for messages.")
        .def("port", py::overload_cast<const std::string&, int>(&Node::port), py::arg("name"), py::arg("stype"))
        .def("port", py::overload_cast<const std::string&>(&Node::port, py::const_), py::arg("name"),
             "The port of that name, or None.")
        .def(
            "online",
            [](Node& n, const headerset_t& extra, const Seconds& wait) {
                const auto t = to_timeout(wait);
                // extra and t are C++ values by now, so the wait needs no Python object. An
                // exception from going online passes through to the caller, and under a with
                // statement __exit__ still takes the node offline.
                blocking([&] { n.online(extra, t); });
            },
            py::arg("extra_headers") = headerset_t{}, py::arg("wait") = py::none())
        .def("offline", [](Node& n) { blocking([&] { n.offline(); }); })
        .def("is_online", &Node::is_online)
        .def("__enter__", [](Node& self) -> Node& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](Node& n, py::args) { blocking([&] { n.offline(); }); });
}

}  // namespace qel::python
