// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Socket kinds, clocks, logging set-up and the stopwatch.
#include "common.hpp"

#include "qel/main.hpp"
#include "qel/stopwatch.hpp"

#include <spdlog/spdlog.h>

namespace qel::python {

namespace {

// Gives Python the library's constants, identity and clock helpers, its logging switch and the
// stopwatch. Durations and time points leave through the two seconds overloads as floats, so
// 1,500,000,000 ns becomes 1.5. Calling bind_util does more than register names: it sets up the
// loggers on the spot through use_loggers, which Python can call again as init_logging to change
// the stream.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
double seconds(const Stopwatch::time_point& t) { return seconds(t.time_since_epoch()); }

}  // namespace

void bind_util(py::module_& m)
{
    // The ZeroMQ socket type numbers that Port, Node and the Majordomo classes take.
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, int>>{{"PAIR", ZMQ_PAIR}, {"PUB", ZMQ_PUB}, {"SUB", ZMQ_SUB},
                                                  {"REQ", ZMQ_REQ}, {"REP", ZMQ_REP}, {"DEALER", ZMQ_DEALER},
                                                  {"ROUTER", ZMQ_ROUTER}, {"PULL", ZMQ_PULL}, {"PUSH", ZMQ_PUSH},
                                                  {"SERVER", ZMQ_SERVER}, {"CLIENT", ZMQ_CLIENT}})
        m.attr(name) = value;
    m.def("sock_type_name", &sock_type_name, py::arg("stype"));
    m.def("to_remid", [](std::uint32_t rid) { return py::bytes(to_remid(rid)); }, py::arg("rid"));
    m.def("to_rid", [](const py::bytes& remid) { return to_rid(remid); }, py::arg("remid"));
    m.def("now_ms", [] { return now_ms().count(); }, "Milliseconds since the Unix epoch.");
    m.def("now_us", [] { return now_us().count(); }, "Microseconds since the Unix epoch.");
    m.attr("HEARTBEAT_LIVENESS") = HEARTBEAT_LIVENESS;
    m.attr("HEARTBEAT_INTERVAL") = seconds(HEARTBEAT_INTERVAL);
    m.attr("HEARTBEAT_EXPIRY") = seconds(HEARTBEAT_EXPIRY);

    // At import: the library's loggers at the level of SPDLOG_LEVEL, writing to stderr, as
    // Python's own logging does; stdout stays the program's.
    const auto use_loggers = [](bool to_stderr) {
        static bool done = false;
        if (!done) {
            done = true;
            try {
                qel::init_logging();
            } catch (const std::exception&) {
                // A host program made them already: keep its loggers.
            }
        }
        if (auto logger = spdlog::get(to_stderr ? "stderr" : "console")) spdlog::set_default_logger(logger);
    };
    use_loggers(true);
    m.def("init_logging", use_loggers, py::arg("to_stderr") = true,
          "Sends the library's log lines to stderr (to_stderr=False: stdout), at the level of "
          "SPDLOG_LEVEL. Done at import; signals stay Python's (there is no init_signals here).");

    // For python3 -m qel, the C++ program's twin: SIGINT and SIGTERM set the library's flag,
    // which every wait sees, as in the qel program. Not for library users: their signals
    // stay Python's.
    m.def("_catch_signals", &catch_signals, "Installs the library's SIGINT/SIGTERM handlers (python3 -m qel).");
    m.def("_interrupted", &interrupted, "True once SIGINT or SIGTERM came after _catch_signals().");
    m.def("log_level", [] { return static_cast<int>(spdlog::get_level()); },
          "The library's log level: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical, 6 off.");
    m.def(
        "set_log_level",
        [](int level) {
            if (level < 0 || level > 6) throw py::value_error("a log level is 0 (trace) to 6 (off)");
            spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
        },
        py::arg("level"), "Sets the library's log level (as SPDLOG_LEVEL does at import).");

    py::class_<Stopwatch>(m, "Stopwatch", "Accumulating interval timer; durations in seconds.")
        .def(py::init<>())
        .def_readonly("started", &Stopwatch::started)
        .def("clear", &Stopwatch::clear)
        .def("now", [](const Stopwatch& s) { return seconds(s.now()); }, "Seconds since the epoch.")
        .def("start", [](Stopwatch& s) { return seconds(s.start()); })
        .def("restart", [](Stopwatch& s) { return seconds(s.restart()); })
        .def("stop", [](Stopwatch& s) { return seconds(s.stop()); })
        .def("lap", [](Stopwatch& s) { return seconds(s.lap()); })
        .def("accum", [](const Stopwatch& s) { return seconds(s.accum()); })
        .def("hz", &Stopwatch::hz, py::arg("count"));
}

}  // namespace qel::python
