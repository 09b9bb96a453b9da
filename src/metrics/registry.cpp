// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "metrics/registry.hpp"

#include "core/refused.hpp"

#include <cstdio>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace qel::metrics {

namespace {

// Keeps one process-wide set of pointers to live Sources and turns it into a flat list of samples
// on request. Registrations insert and erase their pointer under a single mutex, and snapshot()
// holds that mutex while it calls collect() on each Source, so none can leave the set in the
// middle of its report. The same mutex guards the labels of every Source, while counter values are
// atomics and need no lock. sum() works on a finished list and touches no shared state.
struct Registry {
    std::mutex mutex;
    std::unordered_set<const Source*> sources;
};

// Built on the first call, so a Source registered during static initialisation finds the set
// ready.
Registry& registry()
{
    static Registry r;
    return r;
}

std::atomic<bool> counting{true};

}  // namespace

void set_enabled(bool on)
{
    // Relaxed order is enough because no other data is published through this flag.
    counting.store(on, std::memory_order_relaxed);
}

bool enabled()
{
    return counting.load(std::memory_order_relaxed);
}

void Source::set_label(const std::string& key, const std::string& value)
{
    const std::lock_guard<std::mutex> lock(registry().mutex);
    m_labels[key] = value;
}

labels_t Source::labels() const
{
    const std::lock_guard<std::mutex> lock(registry().mutex);
    return m_labels;
}

// Reads m_labels without locking, since collect() already runs under the registry's lock. Calling
// labels() or set_label() from collect() would lock the same non-recursive mutex twice.
void Source::put(std::vector<Sample>& out, const char* name, double value) const
{
    out.push_back(Sample{name, m_labels, value});
}

void Source::put(std::vector<Sample>& out, const char* name, const char* key, const char* label,
                 double value) const
{
    Sample s{name, m_labels, value};
    // Changes only this sample's copy; a key the object already has is replaced here, not in
    // m_labels.
    s.labels[key] = label;
    out.push_back(std::move(s));
}

void Histogram::collect(const Source& source, std::vector<Sample>& out, const std::string& name) const
{
    const std::string bucket = name + "_bucket";
    std::uint64_t below = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        // Each bucket counts only its own range, so the running total makes them cumulative:
        // counts of 2, 0 and 1 are reported as 2, 2 and 3.
        below += m_buckets[i].get();
        char le[32];
        if (i < bounds.size())
            std::snprintf(le, sizeof le, "%g", bounds[i]);
        else
            std::snprintf(le, sizeof le, "+Inf");
        source.put(out, bucket.c_str(), "le", le, static_cast<double>(below));
    }
    source.put(out, (name + "_sum").c_str(), m_sum.seconds());
    // Taken from the running total, so it equals the +Inf bucket even if an observation lands
    // during the report.
    source.put(out, (name + "_count").c_str(), static_cast<double>(below));
}

Registration::Registration(const Source& source) : m_source(source)
{
    // The first counted object is the library's first use: QEL_METRICS is read then.
    serve_from_env();
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.sources.insert(&m_source);
}

Registration::~Registration()
{
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.sources.erase(&m_source);
    // A table that once held many short-lived sets gives its buckets back when it empties.
    if (r.sources.empty()) r.sources = std::unordered_set<const Source*>{};
}

std::size_t registered()
{
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return r.sources.size();
}

std::vector<Sample> snapshot()
{
    std::vector<Sample> out;
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (const Source* s : r.sources) s->collect(out);
    // The process's CURVE servers, counted together (one ZAP handler answers them all).
    using core::handshake_refused_e;
    for (std::size_t i = 0; i < static_cast<std::size_t>(handshake_refused_e::count_); ++i) {
        const auto why = static_cast<handshake_refused_e>(i);
        out.push_back(Sample{"qel_security_handshakes_refused_total", {{"reason", core::refused_name(why)}},
                             static_cast<double>(core::refused_count(why))});
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(core::revoked_e::count_); ++i) {
        const auto what = static_cast<core::revoked_e>(i);
        out.push_back(Sample{"qel_security_revoked_total", {{"what", core::revoked_name(what)}},
                             static_cast<double>(core::revoked_count(what))});
    }
    collect_process(out);
    return out;
}

double sum(const std::vector<Sample>& samples, const std::string& name, const labels_t& match)
{
    double total = 0;
    for (const auto& s : samples) {
        if (s.name != name) continue;
        bool all = true;
        // Labels not named in match are ignored, and an empty match accepts every sample of that
        // name.
        for (const auto& [k, v] : match) {
            const auto it = s.labels.find(k);
            if (it == s.labels.end() || it->second != v) {
                all = false;
                break;
            }
        }
        if (all) total += s.value;
    }
    return total;
}

}  // namespace qel::metrics
