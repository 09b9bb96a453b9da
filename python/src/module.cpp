// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The extension module qel._qel; the package qel (python/qel/) is what users import.
#include "common.hpp"

#include "qel/error.hpp"
#include "qel/version.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <unordered_map>

namespace qel::python {

namespace {

// Owned by the module for the life of the interpreter; pybind11 handles do not decref.
std::map<std::string, py::handle>& enums()
{
    static std::map<std::string, py::handle> classes;
    return classes;
}

// bases is one class or a tuple of classes, as PyErr_NewExceptionWithDoc takes either. The full
// name begins with "qel.", so tracebacks show qel.FlowError although the class is added to the
// extension module m.
py::handle make_error(py::module_& m, const char* name, py::handle bases, const char* doc)
{
    const std::string full = std::string("qel.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, bases.ptr(), nullptr);
    if (cls == nullptr) throw py::error_already_set();
    m.add_object(name, py::handle(cls));  // the module keeps the reference
    return cls;
}

// Empty until bind_errors() fills them; the exception translator there reads them each time it
// maps a C++ exception.
py::handle flow_error, local_error, remote_error, eot_error, flow_timeout_error, zmq_error;

void set_error(py::handle type, const char* text) { PyErr_SetString(type.ptr(), text); }

// Calls Python's IntEnum(name, [(member, value), ...]), so members compare equal to the plain
// integers of the C++ enum.
void make_enum(py::module_& m, const char* name,
               const std::vector<std::pair<const char*, int>>& members)
{
    py::list items;
    for (const auto& [n, v] : members) items.append(py::make_tuple(n, v));
    py::object cls = py::module_::import("enum").attr("IntEnum")(name, items);
    // A class made by this call form would otherwise have its module guessed from the calling
    // frame; pickle needs the right name to find the class again.
    cls.attr("__module__") = m.attr("__name__");
    m.add_object(name, cls);
    // add_object took a reference of its own; release() hands this one to the map, which never
    // gives it back.
    enums()[name] = cls.release();
}

// Python-side views of each message, by message (only touched with the GIL held).
std::unordered_map<const Message*, std::size_t>& views()
{
    // Keyed by the message's address. An entry exists only while its count is above zero, which is
    // why check_no_views() need only look for the key.
    static std::unordered_map<const Message*, std::size_t> counts;
    return counts;
}

}  // namespace

// A name that make_enum() has not registered throws std::out_of_range from at().
py::handle enum_class(const char* name) { return enums().at(name); }

void check_no_views(const Message& msg, const char* what)
{
    if (views().count(&msg) != 0)
        throw py::buffer_error(std::string(what) +
                               ": the message has numpy views of its payload (qel.tens.at); "
                               "drop them or use a new message");
}

void add_view(const Message& msg) { ++views()[&msg]; }
void drop_view(const Message& msg)
{
    // A message without an entry is ignored. With two views the count goes 2, 1, 0, and at 0 the
    // entry must go, or check_no_views() would go on refusing this address.
    auto it = views().find(&msg);
    if (it != views().end() && --it->second == 0) views().erase(it);
}

time_unit_t to_ms(double seconds)
{
    // Written as a negated >= so that NaN, for which every comparison is false, is refused along
    // with negative numbers.
    if (!(seconds >= 0)) throw py::value_error("a time-out is seconds >= 0 (None: no limit)");
    // Rounds to the nearest millisecond: 1.2346 s gives 1235, and 0.0004 s gives 0, which is no
    // wait rather than no limit.
    return time_unit_t{static_cast<time_unit_t::rep>(std::llround(seconds * 1000.0))};
}

// bool is tested first because it is a subclass of int and would pass PyLong_Check. The __float__
// test lets in other number types, such as numpy scalars.
double to_seconds(const py::object& seconds)
{
    // Real numbers only: a string or a bool is a caller's mistake, not a time.
    if (PyBool_Check(seconds.ptr()) || !(PyFloat_Check(seconds.ptr()) || PyLong_Check(seconds.ptr()) ||
                                         PyObject_HasAttrString(seconds.ptr(), "__float__")))
        throw py::type_error("a time-out is seconds as a number (None: no limit), not " +
                             std::string(py::str(seconds.get_type().attr("__name__"))));
    return seconds.cast<double>();
}

timeout_t to_timeout(const py::object& seconds)
{
    if (seconds.is_none()) return std::nullopt;
    return to_ms(to_seconds(seconds));
}

std::int64_t to_peer_ms(const py::object& seconds)
{
    if (seconds.is_none()) return -1;
    return to_ms(to_seconds(seconds)).count();
}

py::bytes to_bytes(const zmq::message_t& frame)
{
    // Copies the payload, so the result outlives the frame; the explicit size keeps zero bytes
    // inside it.
    return py::bytes(static_cast<const char*>(frame.data()), frame.size());
}

zmq::multipart_t to_multipart(const py::iterable& frames, bool copy)
{
    // Both types are iterable themselves: bytes would yield integers and str single characters, so
    // the mistake is named here instead of failing on an item.
    if (py::isinstance<py::bytes>(frames) || py::isinstance<py::str>(frames))
        throw py::type_error("frames are a list of bytes-like objects, not one " +
                             std::string(py::str(frames.get_type().attr("__name__"))));
    zmq::multipart_t mmsg;
    // If an item has no usable buffer, to_frame() throws and the frames already added are freed
    // with mmsg, which gives back any buffers they were lent.
    for (const auto& f : frames) mmsg.add(to_frame(f, copy));
    return mmsg;
}

py::list to_list(const zmq::multipart_t& mmsg)
{
    py::list out;
    for (const auto& f : mmsg) out.append(to_bytes(f));
    return out;
}

json to_json(const py::handle& obj)
{
    if (obj.is_none()) return json();
    // Looked up once and released into a bare handle, so no static destructor drops a Python
    // reference after the interpreter has ended.
    static py::handle dumps = py::object(py::module_::import("json").attr("dumps")).release();
    const std::string text = dumps(obj, py::arg("ensure_ascii") = false).cast<std::string>();
    // json.dumps writes a float NaN as NaN, which is not JSON: parse() throws parse_error, and the
    // caller sees a ValueError.
    return json::parse(text);
}

// The way back from to_json(), again through text. dump() throws json::type_error on a string that
// is not UTF-8, which becomes a TypeError.
py::object from_json(const json& j)
{
    if (j.is_null()) return py::none();
    static py::handle loads = py::object(py::module_::import("json").attr("loads")).release();
    return loads(j.dump());
}

// error_already_set picks up the Python error just set, so the GIL must be held. Catching
// TimeoutError in Python covers this and FlowTimeoutError alike.
[[noreturn]] void raise_timeout(const std::string& what)
{
    PyErr_SetString(PyExc_TimeoutError, ("timed out waiting for " + what).c_str());
    throw py::error_already_set();
}

void bind_errors(py::module_& m)
{
    // Must come first: the flow errors below take this handle as their base.
    flow_error = make_error(m, "FlowError", PyExc_Exception,
                            "The flow protocol failed; the text is the library's.");
    local_error = make_error(m, "LocalError", flow_error,
                             "Misuse by this end: an operation in the wrong state.");
    remote_error = make_error(m, "RemoteError", flow_error, "The peer broke the flow protocol.");
    eot_error = make_error(m, "EndOfTransmission", flow_error,
                           "The peer sent EOT while this end exchanged DAT or PAY; answer with eotack().");
    // Two bases, so Python code can catch it as a FlowError or as the built-in TimeoutError.
    flow_timeout_error = make_error(m, "FlowTimeoutError",
                                    py::make_tuple(py::handle(flow_error), py::handle(PyExc_TimeoutError)),
                                    "A flow message found no peer to take it within the flow's time-out; "
                                    "the flow cannot go on.");
    zmq_error = make_error(m, "ZMQError", PyExc_OSError, "An error of the messaging library (errno, text).");

    // The first matching handler wins, so derived types stand before their bases: parse_error and
    // type_error before json::exception, and std::runtime_error last. An exception that matches
    // none leaves the lambda and goes to pybind11's next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::cast_error& e) {
            // cast_error is itself a builtin_exception whose set_error() would give a
            // RuntimeError, so it has to be caught before that handler.
            set_error(PyExc_TypeError, e.what());  // an argument of the wrong type
        } catch (const py::builtin_exception& e) {
            e.set_error();  // the binding's own ValueError, TypeError, BufferError, ...
        } catch (const flow::end_of_transmission& e) {
            set_error(eot_error, e.what());
        } catch (const flow::timeout_error& e) {
            set_error(flow_timeout_error, e.what());
        } catch (const flow::remote_error& e) {
            set_error(remote_error, e.what());
        } catch (const flow::local_error& e) {
            set_error(local_error, e.what());
        } catch (const zmq::error_t& e) {
            // A pair (errno, text) as the arguments makes OSError fill its errno and strerror
            // attributes.
            PyObject* args = Py_BuildValue("(is)", e.num(), e.what());
            PyErr_SetObject(zmq_error.ptr(), args);
            Py_XDECREF(args);
        } catch (const json::parse_error& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const json::type_error& e) {
            set_error(PyExc_TypeError, e.what());
        } catch (const json::exception& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const qel::timeout_error& e) {
            set_error(PyExc_TimeoutError, e.what());
        } catch (const qel::interrupted_error& e) {
            // Only the library's own flag (never set by the binding) or the caller's check
            // ends a wait this way; a handler's exception takes precedence in blocking().
            set_error(PyExc_KeyboardInterrupt, e.what());
        } catch (const std::invalid_argument& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::out_of_range& e) {
            // pybind11's own mapping would be IndexError.
            set_error(PyExc_ValueError, e.what());
        } catch (const std::runtime_error& e) {
            set_error(PyExc_RuntimeError, e.what());
        }
    });
}

// The numbers come from the C++ enumerators, but the members are listed by hand: a new enumerator
// stays invisible to Python until it is added here.
void bind_enums(py::module_& m)
{
    using L = level::MessageLevel;
    make_enum(m, "MessageLevel",
              {{"undefined", int(L::undefined)}, {"trace", int(L::trace)}, {"verbose", int(L::verbose)},
               {"debug", int(L::debug)}, {"info", int(L::info)}, {"summary", int(L::summary)},
               {"warning", int(L::warning)}, {"error", int(L::error)}, {"fatal", int(L::fatal)}});
    using D = flow::direction_e;
    make_enum(m, "direction_e",
              {{"unknown", int(D::unknown)}, {"inject", int(D::inject)}, {"extract", int(D::extract)}});
    using T = flow::msgtype_e;
    make_enum(m, "msgtype_e",
              {{"unknown", int(T::unknown)}, {"bot", int(T::bot)}, {"dat", int(T::dat)},
               {"pay", int(T::pay)}, {"eot", int(T::eot)}});
}

}  // namespace qel::python

PYBIND11_MODULE(_qel, m)
{
    using namespace qel::python;
    m.doc() = "qel: messages, ports and nodes with discovery, credit flows and Majordomo.";
    m.attr("__version__") = qel::version();
    // Runs before the other bind functions so that enum_class() can already answer them.
    bind_enums(m);
    bind_errors(m);
    bind_util(m);
    bind_message(m);
    bind_tens(m);
    bind_peer(m);
    bind_port(m);
    bind_flow(m);
    bind_domo(m);
    bind_metrics(m);
    bind_security(m);
    bind_events(m);
    bind_gossip(m);
    m.def("_release_lent", &release_lent,
          "Releases the buffers of lent frames (copy=False) freed without the GIL; how many.");
    // Before the interpreter finalises: frames freed later never call into Python.
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_lending));
}
