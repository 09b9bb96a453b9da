// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel.metrics: the counters of every live object as plain Python data, and the HTTP
// exposition for Prometheus.
#include "common.hpp"

#include "qel/metrics.hpp"

namespace qel::python {

// The calls that read live objects or run the server work with the interpreter lock released, so
// other Python threads go on meanwhile. What builds Python objects, as descriptions does, keeps
// the lock.
void bind_metrics(py::module_& m)
{
    py::module_ mm = m.def_submodule("metrics", "Counters of every live object; Prometheus exposition.");

    py::class_<metrics::Sample>(mm, "Sample", "One value of one live object.")
        .def_readonly("name", &metrics::Sample::name)
        .def_readonly("labels", &metrics::Sample::labels)
        .def_readonly("value", &metrics::Sample::value)
        .def("__repr__", [](const metrics::Sample& s) {
            std::string labels;
            // The comma is put before each pair but the first, told by the text still being empty:
            // labels a=1 and b=2 give a="1",b="2".
            for (const auto& [k, v] : s.labels) labels += (labels.empty() ? "" : ",") + k + "=\"" + v + "\"";
            return "Sample(" + s.name + "{" + labels + "} " + std::to_string(s.value) + ")";
        });

    mm.def(
        "snapshot",
        [] {
            // Declared outside the inner block so that the samples outlive it. The lock is taken
            // back at the block's end, before the return value is turned into Python objects.
            std::vector<metrics::Sample> samples;
            {
                py::gil_scoped_release nogil;
                samples = metrics::snapshot();
            }
            // A label without a value is absent, as in the exposition (a port outside a
            // node has no node label).
            for (auto& s : samples)
                for (auto it = s.labels.begin(); it != s.labels.end();)
                    it = it->second.empty() ? s.labels.erase(it) : std::next(it);
            // By now the loop has dropped the empty labels, stepping on from the iterator that
            // erase returns, since the erased one is no longer valid. A test for a missing label
            // is therefore a test for the key, not for ''.
            return samples;
        },
        "Every live object's values with their labels, read now: a list of Sample.");
    // Works on the list it is given, so several sums over one snapshot describe the same moment.
    // With no labels given, every sample of that name counts.
    mm.def("sum", &metrics::sum, py::arg("samples"), py::arg("name"),
           py::arg("labels") = metrics::labels_t{},
           "The sum of the samples named `name` whose labels include every one of `labels`.");
    // The guard covers the C++ call alone; pybind11 converts the arguments before it and the
    // resulting string after it, both with the lock held.
    mm.def("exposition", &metrics::exposition, py::call_guard<py::gil_scoped_release>(),
           "snapshot() in Prometheus text exposition format.");
    mm.def("descriptions", [] {
        py::list out;
        // Whatever is not a counter is reported as a gauge, so a further type in the library would
        // need a case of its own here.
        for (const auto& d : metrics::descriptions())
            out.append(py::make_tuple(d.name, d.type == metrics::type_e::counter ? "counter" : "gauge", d.help));
        return out;
    }, "Every name the library exposes, as (name, type, help), in a fixed order.");
    mm.def("serve", &metrics::serve, py::arg("address"), py::call_guard<py::gil_scoped_release>(),
           "Serves exposition() at http://HOST:PORT/metrics; returns the port bound (0 picks one).");
    mm.def("stop_serving", &metrics::stop_serving, py::call_guard<py::gil_scoped_release>());
}

}  // namespace qel::python
