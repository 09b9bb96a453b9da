// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// What every part of the binding shares: waits with the GIL released and Ctrl-C seen,
// seconds to time-outs, bytes to frames, the Python enums and the exception types.
#include "qel/error.hpp"
#include "qel/flow.hpp"
#include "qel/message.hpp"
#include "qel/security.hpp"
#include "qel/util.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::python {

namespace py = pybind11;

// Python objects the binding checks itself (so the error is its own, not a cast failure),
// under the type their signatures show in help() and in the generated stubs.
inline bool any_object(PyObject*) { return true; }
#define QEL_TYPED_OBJECT(Name)                                                                      \
    class Name : public py::object {                                                               \
      public:                                                                                      \
        PYBIND11_OBJECT_DEFAULT(Name, object, any_object)                                          \
    };
QEL_TYPED_OBJECT(Seconds)      // Optional[float]: a time-out, None for no limit
QEL_TYPED_OBJECT(OptMessage)   // Optional[Message]: a message to fill, or None for a new one
QEL_TYPED_OBJECT(MessageObj)   // Message: the message returned
QEL_TYPED_OBJECT(OptSecurity)  // Optional[Security]: None for the process's
QEL_TYPED_OBJECT(OptText)      // Optional[str]
QEL_TYPED_OBJECT(OptBytes)     // Optional[bytes]
QEL_TYPED_OBJECT(Anything)     // Any: JSON values, frames in any of their forms
QEL_TYPED_OBJECT(OptFloat)     // Optional[float] returned
#undef QEL_TYPED_OBJECT

// The check a blocking call leaves with the library: between wait slices it takes the GIL
// and lets Python run its signal handlers. Once a handler raised (KeyboardInterrupt), the
// check says stop for good and the exception waits, set, for the call to end.
class SignalCheck {
  public:
    bool operator()()
    {
        if (m_raised) return true;
        // Waits ask once per slice; anything asking more often is not worth a GIL round.
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(20)) return false;
        m_last = now;
        py::gil_scoped_acquire gil;
        m_raised = PyErr_CheckSignals() != 0;
        return m_raised;
    }
    bool raised() const { return m_raised; }

  private:
    bool m_raised{false};
    std::chrono::steady_clock::time_point m_last{std::chrono::steady_clock::now()};
};

// Runs f with the GIL released and SignalCheck as the thread's interruption check. When a
// signal handler raised meanwhile, that exception (not the library's "interrupted ...")
// is what the caller gets, whatever f returned or threw.
template <class F>
auto blocking(F&& f) -> decltype(f())
{
    using R = decltype(f());
    SignalCheck check;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    {
        py::gil_scoped_release nogil;
        ScopedInterruptCheck scope([&check] { return check(); });
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                result = true;
            } else {
                result.emplace(f());
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (check.raised()) {
        // Ctrl-C ended a library wait: the KeyboardInterrupt says what was awaited, as the
        // C++ program's line does ("interrupted while waiting for ...").
        if (error && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            try {
                std::rethrow_exception(error);
            } catch (const interrupted_error& e) {
                PyErr_Clear();
                PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
            } catch (...) {
            }
        }
        throw py::error_already_set();
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Seconds (float) to a library time-out; None means no limit. Negative values are refused
// (ValueError), anything but a real number or None is a TypeError.
timeout_t to_timeout(const py::object& seconds);
// Seconds to milliseconds, at least `least`.
time_unit_t to_ms(double seconds);
// Seconds (None: no limit) to the discovery peer's signed milliseconds.
std::int64_t to_peer_ms(const py::object& seconds);

// Any object with the buffer protocol (bytes, bytearray, memoryview, numpy arrays) as one
// frame: one copy, or (copy=false) the object's own memory, lent (src/lend.cpp).
zmq::message_t to_frame(const py::handle& data, bool copy = true);
py::bytes to_bytes(const zmq::message_t& frame);
// A list of bytes-like objects as frames, and back.
zmq::multipart_t to_multipart(const py::iterable& frames, bool copy = true);
py::list to_list(const zmq::multipart_t& mmsg);

// Python's json module between Python objects and the library's JSON values.
json to_json(const py::handle& obj);
py::object from_json(const json& j);

// Raised as the builtin TimeoutError, with the library's way of naming what was awaited.
[[noreturn]] void raise_timeout(const std::string& what);

// The Python enum classes (enum.IntEnum) made at import, for the casters below.
py::handle enum_class(const char* name);

// Message views (qel.tens.at) pin the frames of their message: a message with views may
// grow but not have its payload replaced. BufferError otherwise, as for a bytearray.
void check_no_views(const Message& msg, const char* what);
void add_view(const Message& msg);
void drop_view(const Message& msg);

void bind_errors(py::module_& m);
void bind_util(py::module_& m);
void bind_message(py::module_& m);
void bind_tens(py::module_& m);
void bind_peer(py::module_& m);
void bind_port(py::module_& m);
void bind_flow(py::module_& m);
void bind_domo(py::module_& m);
void bind_metrics(py::module_& m);
void bind_security(py::module_& m);
void bind_events(py::module_& m);
void bind_gossip(py::module_& m);

// Lent frames (src/lend.cpp): releases the buffers freed without the GIL; at exit, stops
// calling into Python from frees.
std::size_t release_lent();
void close_lending();

// The security argument of every constructor: a qel.Security, or None for the process's.
Security security_or_standard(const py::object& security);

// Seconds as a Python number; TypeError for anything else (a str, a bool).
double to_seconds(const py::object& seconds);

}  // namespace qel::python

namespace pybind11::detail {

#define QEL_TYPE_NAME(Name, Shown)                                                                  \
    template <>                                                                                    \
    struct handle_type_name<qel::python::Name> {                                                   \
        static constexpr auto name = const_name(Shown);                                            \
    };
QEL_TYPE_NAME(Seconds, "Optional[float]")
QEL_TYPE_NAME(OptMessage, "Optional[qel._qel.Message]")
QEL_TYPE_NAME(MessageObj, "qel._qel.Message")
QEL_TYPE_NAME(OptSecurity, "Optional[qel._qel.Security]")
QEL_TYPE_NAME(OptText, "Optional[str]")
QEL_TYPE_NAME(OptBytes, "Optional[bytes]")
QEL_TYPE_NAME(Anything, "Any")
QEL_TYPE_NAME(OptFloat, "Optional[float]")
#undef QEL_TYPE_NAME

// The library's enums as Python enum.IntEnum members; plain ints are taken too.
template <class E, const char* Name>
struct qel_enum_caster {
    PYBIND11_TYPE_CASTER(E, const_name("int"));
    bool load(handle src, bool)
    {
        // IntEnum members are ints.
        if (!src || !PyLong_Check(src.ptr())) return false;
        value = static_cast<E>(src.cast<long long>());
        return true;
    }
    // A value outside the enumeration (a level character read off the wire) stays an int.
    static handle cast(E v, return_value_policy, handle)
    {
        const auto n = static_cast<long long>(v);
        handle cls = qel::python::enum_class(Name);
        if (!cls.attr("_value2member_map_").contains(int_(n))) return int_(n).release();
        return cls(n).release();
    }
};

inline constexpr char message_level_name[] = "MessageLevel";
inline constexpr char direction_name[] = "direction_e";
inline constexpr char msgtype_name[] = "msgtype_e";

template <>
struct type_caster<qel::level::MessageLevel>
    : qel_enum_caster<qel::level::MessageLevel, message_level_name> {};
template <>
struct type_caster<qel::flow::direction_e> : qel_enum_caster<qel::flow::direction_e, direction_name> {};
template <>
struct type_caster<qel::flow::msgtype_e> : qel_enum_caster<qel::flow::msgtype_e, msgtype_name> {};

}  // namespace pybind11::detail
