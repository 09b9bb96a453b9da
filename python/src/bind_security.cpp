// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel.Security: secure mode as a value, as qel::Security is; every class that takes one in
// C++ takes one here (None: the process's, read from QEL_CURVE_CERT and QEL_CURVE_ALLOW).
#include "common.hpp"

#include "qel/security.hpp"

namespace qel::python {

// Turns the security argument of a Python constructor into a C++ value. It takes a plain
// py::object and checks it by hand, so a wrong argument gets the message below instead of
// pybind11's generic cast error.
Security security_or_standard(const py::object& security)
{
    // None has to be handled first: it is not an instance of Security, so the next check would
    // refuse it.
    if (security.is_none()) return Security::standard();
    // Subclasses pass too. For a str argument the message ends in "not str".
    if (!py::isinstance<Security>(security))
        throw py::type_error("security is a qel.Security (None: the process's), not " +
                             std::string(py::str(security.get_type().attr("__name__"))));
    return security.cast<Security>();
}

void bind_security(py::module_& m)
{
    // The only constructor gives plain mode; the other modes come from the static factories.
    // standard() is also what security_or_standard uses for None, so passing None or
    // Security.standard() selects the same setting.
    py::class_<Security>(m, "Security",
                         "Secure mode: CURVE on every connection and admission by key, or plain. "
                         "Copies share the same keys. docs/security.md.")
        .def(py::init<>(), "Plain mode.")
        .def_static("curve", &Security::curve, py::arg("cert_file"), py::arg("allow"),
                    "Secure mode with the key pair of the secret certificate cert_file and the allow "
                    "list `allow` (a directory, or '*'). RuntimeError naming the file when it cannot be used.")
        .def_static("plain", [] { return Security(); }, "Plain mode, whatever the environment says.")
        .def_static("from_environment", &Security::from_environment,
                    "What QEL_CURVE_CERT and QEL_CURVE_ALLOW say now.")
        .def_static("standard", &Security::standard,
                    "The process's setting: from_environment() read once and kept.")
        .def_static("transient", &Security::transient,
                    "A fresh key pair that admits any key: encryption towards a server whose key is known.")
        .def("secure", &Security::secure)
        .def("public_key", &Security::public_key, "Z85 (40 characters); '' in plain mode.")
        .def("allow", &Security::allow, "The allow list (a directory or '*'); '' in plain mode.")
        .def("__bool__", &Security::secure)
        .def("__repr__", [](const Security& s) {
            // Both returns of the lambda must have the same type, hence the explicit std::string
            // around the literal.
            if (!s.secure()) return std::string("<qel.Security plain>");
            return "<qel.Security curve key " + short_key(s.public_key()) + " allow " + s.allow() + ">";
        });
    m.def("keygen", &keygen, py::arg("path"),
          "Writes a new key pair: path (public) and path + '_secret' (mode 0600); returns the public key.");
    m.def("read_server_key", &read_server_key, py::arg("key_or_file"),
          "A server's public key given as 40 Z85 characters or a certificate file, in Z85.");
    m.def("short_key", &short_key, py::arg("z85"), "The first characters of a key, for display.");
    m.def(
        "refused_handshakes",
        [] {
            // One call fills both counts, and the dict is built from this local copy, so a dict
            // already handed out does not change with later refusals.
            const refusals_t r = refused_handshakes();
            return py::dict(py::arg("keys") = r.keys, py::arg("no_curve") = r.no_curve);
        },
        "Handshakes this process refused: {'keys': not in the allow list, 'no_curve': plain peers}.");
    m.attr("PUBLIC_KEY_HEADER") = PUBLIC_KEY_HEADER;
}

}  // namespace qel::python
