// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// What the library's objects count, as plain data and for Prometheus.
//
// Every Port, Flow, discovery agent, Majordomo broker (and each of its services) and
// gossip hub owns its counters from construction to destruction; they are updated on the
// paths that already run, by the object's own thread, with relaxed atomics and no lock.
// snapshot() reads them from any thread. An object that is gone leaves nothing behind.
// Every name, its labels and meaning are listed in docs/metrics.md.
#include "qel/export.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel::metrics {

using labels_t = std::map<std::string, std::string>;

// A histogram's samples are NAME_bucket (with its label "le", cumulative), NAME_sum and
// NAME_count, as Prometheus writes them; its description names NAME.
enum class type_e { counter, gauge, histogram };

// One value of one live object: the metric's name ("qel_port_messages_sent_total"), the
// object's labels (node, port, service, and the metric's own, such as event or reason)
// and the value in base units (messages, bytes, seconds).
struct Sample {
    std::string name;
    labels_t labels;
    double value{0};
};

// What a name means; the same texts as docs/metrics.md.
struct Description {
    const char* name;
    type_e type;
    const char* help;
};

// Every name the library exposes, in a fixed order.
QEL_API const std::vector<Description>& descriptions();

// The counters of every live object, read now. Thread-safe; takes the registry's lock,
// never an object's.
QEL_API std::vector<Sample> snapshot();

// The sum of the samples named `name` whose labels include every one of `match`
// (0 when there is none).
QEL_API double sum(const std::vector<Sample>& samples, const std::string& name,
                   const labels_t& match = {});

// snapshot() in Prometheus text exposition format, samples of equal labels summed.
QEL_API std::string exposition();

// Whether ports and flows made from now on are counted (default: yes). For benchmarks
// that measure what counting costs; objects keep what they were made with.
QEL_API void set_enabled(bool on);
QEL_API bool enabled();

// Starts serving exposition() over HTTP at GET /metrics on HOST:PORT (an IPv4 address or
// host name, and a port number; 0 picks a free port). There is no default: an address
// without a host is refused. Returns the port bound. Throws std::runtime_error
// "metrics: cannot serve on ADDRESS: WHY" when the address is malformed or cannot be
// bound; a second call while serving throws "metrics: already serving on ADDRESS".
QEL_API int serve(const std::string& address);
// Stops serving (nothing when not serving). Ends within the HTTP server's own shutdown.
QEL_API void stop_serving();

// Starts serving at QEL_METRICS=HOST:PORT once per process, if it is set. The library
// calls it when it is first used (init_all(), and the first counted object); the errors
// are those of serve(), prefixed with "QEL_METRICS=VALUE: ".
QEL_API void serve_from_env();

}  // namespace qel::metrics
