// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Message, its two headers and the coordinate codec.
#include "common.hpp"

namespace qel::python {

namespace {

// The library pads a short form and cuts a long one; a long one from Python is a mistake.
void check_form(const std::string& form)
{
    // The Message constructor and set_form both call this before they change anything, so a
    // refused form leaves the message as it was. 'ABCD' and the empty form pass; 'ABCDE' raises
    // ValueError naming the size 5.
    if (form.size() > 4)
        throw py::value_error("a message form is at most four characters: '" + form + "' has " +
                              std::to_string(form.size()));
}

}  // namespace

// pybind11 converts default arguments while a method is being registered, so the types used as
// defaults must be known by then. The level enumeration is a default in this function and has to
// be registered before it is called.
void bind_message(py::module_& m)
{
    m.def("level_name", [](level::MessageLevel l) { return std::string(level::name(l)); }, py::arg("lvl"),
          "The level's name; '' outside the enumeration.");

    py::class_<PrefixHeader>(m, "PrefixHeader", "Level, four-character form and label.")
        .def(py::init<>())
        .def(py::init([](const std::string& form, level::MessageLevel lvl, const std::string& label) {
                 // Python takes the form first, while the struct is filled level first; the braces
                 // follow the order of the struct's fields, so the two orders must not be confused
                 // when a field is added.
                 return PrefixHeader{lvl, form, label};
             }),
             py::arg("form"), py::arg("level") = level::MessageLevel::undefined, py::arg("label") = "")
        .def_readwrite("level", &PrefixHeader::level)
        .def_readwrite("form", &PrefixHeader::form)
        .def_readwrite("label", &PrefixHeader::label)
        .def("dumps", [](const PrefixHeader& h) { return py::bytes(h.dumps()); })
        .def("loads", [](PrefixHeader& h, const py::bytes& p) { return h.loads(p); }, py::arg("p"),
             "False (and no change) unless at least 8 bytes starting with b'QEL'.");

    // The braces fill origin, granule and seqno in the struct's order. From Python only the origin
    // is required; the other two start at 0.
    py::class_<CoordHeader>(m, "CoordHeader", "Origin, granule and sequence number.")
        .def(py::init<>())
        .def(py::init([](origin_t o, granule_t g, seqno_t s) { return CoordHeader{o, g, s}; }),
             py::arg("origin"), py::arg("granule") = 0, py::arg("seqno") = 0)
        .def_readwrite("origin", &CoordHeader::origin)
        .def_readwrite("granule", &CoordHeader::granule)
        .def_readwrite("seqno", &CoordHeader::seqno);

    // Must come after CoordHeader, since a default CoordHeader is converted to Python right here.
    // Reading prefix or coord gives a reference into the header, so h.coord.seqno = 5 changes h
    // itself, and that reference keeps h alive.
    py::class_<Header>(m, "Header")
        .def(py::init<>())
        .def(py::init([](const PrefixHeader& p, const CoordHeader& c) { return Header{p, c}; }),
             py::arg("prefix"), py::arg("coord") = CoordHeader{})
        .def_readwrite("prefix", &Header::prefix)
        .def_readwrite("coord", &Header::coord);

    m.def("dump_coord", [](const CoordHeader& c) { return py::bytes(dump_coord(c)); }, py::arg("coord"));
    // Declared to return py::object because there are two outcomes: a CoordHeader, or None for
    // data that load_coord refuses. Bad input is thus an ordinary answer and not an exception.
    m.def(
        "load_coord",
        [](const py::bytes& b) -> py::object {
            // Copies the bytes into a string, whose pointer and size are what load_coord reads.
            const std::string s = b;
            CoordHeader c;
            // On failure c is dropped, so a header that may be half filled never reaches Python.
            if (!load_coord(s.data(), s.size(), c)) return py::none();
            return py::cast(c);
        },
        py::arg("data"), "The coordinate header of 24 bytes, or None.");
    m.attr("coord_frame_size") = coord_frame_size;

    // Overloads are tried in the order of registration, and the type of the first argument
    // decides: a str is a form, then come PrefixHeader and Header. The methods that replace or
    // drop the payload first check that no Python views of it are alive; the readers return copies
    // or plain values.
    py::class_<Message>(m, "Message",
                        "Prefix header, coordinate header and payload frames. Not copied: "
                        "pass it around, or build another.")
        .def(py::init<>())
        .def(py::init([](const std::string& form, level::MessageLevel lvl) {
                 // Must run before the construction, since the library would cut a long form
                 // without a word.
                 check_form(form);
                 return Message(form, lvl);
             }),
             py::arg("form"), py::arg("level") = level::MessageLevel::undefined)
        .def(py::init([](const PrefixHeader& p) { return Message(Header{p, CoordHeader{}}); }),
             py::arg("prefix"))
        .def(py::init([](const Header& h, const Anything& payload, bool copy) {
                 // None means a message with no payload frames, and copy then has no effect. An
                 // empty list is not None and goes through to_multipart like any other payload.
                 if (payload.is_none()) return Message(h);
                 return Message(h, to_multipart(payload, copy));
             }),
             py::arg("header"), py::arg("payload") = py::none(), py::kw_only(), py::arg("copy") = true)
        .def("level", &Message::level)
        .def("set_level", &Message::set_level, py::arg("level"))
        .def("form", &Message::form)
        .def("set_form",
             [](Message& msg, const std::string& form) {
                 // The same rule as in the constructor, so a form can be too long by neither way.
                 // A shorter one is left for the library to pad.
                 check_form(form);
                 msg.set_form(form);
             },
             py::arg("form"), "Pads with spaces to four characters; ValueError for a longer one.")
        .def("label", &Message::label)
        .def("set_label", &Message::set_label, py::arg("label"))
        .def("label_object", [](const Message& msg) { return Anything(from_json(msg.label_object())); },
             "The label parsed as JSON; None when empty or not JSON.")
        .def("set_label_object", [](Message& msg, const Anything& o) { msg.set_label_object(to_json(o)); },
             py::arg("lobj"), "Compact JSON, keys in ascending order.")
        .def("prefix", &Message::prefix)
        .def("coord", &Message::coord)
        .def("origin", &Message::origin)
        .def("granule", &Message::granule)
        .def("seqno", &Message::seqno)
        .def("set_coord", &Message::set_coord, py::arg("origin"), py::arg("gran"),
             "gran 0 stamps the current time in microseconds; origin 0 keeps the origin.")
        .def("set_seqno", &Message::set_seqno, py::arg("seqno"))
        .def("encode", [](const Message& msg) { return to_bytes(msg.encode()); }, "The single-frame form.")
        .def(
            "decode",
            [](Message& msg, const py::buffer& data) {
                // Decoding replaces the payload frames, and a view made earlier would be left
                // pointing at memory that is gone. The check comes first, so a refused call leaves
                // the message unchanged.
                check_no_views(msg, "decode");
                msg.decode(to_frame(data));
            },
            py::arg("data"))
        .def("toparts", [](const Message& msg) { return to_list(msg.toparts()); }, "The frames, as bytes.")
        .def(
            "fromparts",
            [](Message& msg, const py::iterable& parts) {
                // Checked before the iterable is read, so a generator is not used up by a call
                // that is then refused.
                check_no_views(msg, "fromparts");
                msg.fromparts(to_multipart(parts));
            },
            py::arg("mpmsg"))
        .def("payload", [](const Message& msg) { return to_list(msg.payload()); },
             "Copies of the payload frames, as bytes.")
        .def("payload_sizes",
             [](const Message& msg) {
                 // Only the sizes are collected: frames of 3 and 0 bytes give [3, 0]. Empty frames
                 // are counted, so the positions match those of payload().
                 std::vector<std::size_t> sizes;
                 for (const auto& f : msg.payload()) sizes.push_back(f.size());
                 return sizes;
             },
             "The size of each payload frame, without copying any.")
        .def(
            "clear_payload",
            [](Message& msg) {
                // Clearing frees the frames, so the same rule holds as for decode and fromparts.
                check_no_views(msg, "clear_payload");
                msg.clear_payload();
            })
        .def("add", [](Message& msg, const py::buffer& frame, bool copy) { msg.add(to_frame(frame, copy)); },
             py::arg("spmsg"), py::kw_only(), py::arg("copy") = true,
             "Appends a bytes-like object as a payload frame: a copy, or (copy=False) its own memory, "
             "kept alive and unchanged by the message until the frame is freed.")
        .def("remote_id", [](const Message& msg) { return py::bytes(msg.remote_id()); })
        .def("set_remote_id", [](Message& msg, const py::bytes& r) { msg.set_remote_id(r); }, py::arg("remid"))
        .def("__repr__", [](const Message& msg) {
            // The count covers the payload frames only, so a message that carries nothing but its
            // headers shows 0 frame(s).
            return "<qel.Message " + std::string(level::name(msg.level())) + " '" + msg.form() + "' " +
                   std::to_string(msg.payload().size()) + " frame(s) label " + msg.label().substr(0, 80) + ">";
        });
}

}  // namespace qel::python
