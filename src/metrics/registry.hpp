// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The registry of live counter sets. Each counted object owns one set (a Source), which
// registers itself on construction and leaves on destruction; snapshot() asks every set
// registered to report. Nothing here is on a data path: the counters are plain relaxed
// atomics that only their owner's thread writes.
#include "core/clock.hpp"
#include "qel/metrics.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::metrics {

// A count with one writer: a relaxed load and store, no locked instruction. Readers on
// other threads see some recent value.
class Counter {
  public:
    void add(std::uint64_t n = 1) noexcept { m_v.store(m_v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t get() const noexcept { return m_v.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> m_v{0};
};

// A level with one writer.
class Gauge {
  public:
    Gauge() = default;
    explicit Gauge(std::int64_t v) : m_v(v) {}
    void set(std::int64_t v) noexcept { m_v.store(v, std::memory_order_relaxed); }
    void add(std::int64_t d) noexcept { set(get() + d); }
    std::int64_t get() const noexcept { return m_v.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> m_v{0};
};

// Time spent, kept in nanoseconds and reported in seconds.
class Duration {
  public:
    void add(std::chrono::steady_clock::duration d) noexcept
    {
        m_ns.add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
    }
    double seconds() const noexcept { return static_cast<double>(m_ns.get()) / 1e9; }

  private:
    Counter m_ns;
};

// Times observed into fixed buckets (seconds, from 100 us to 10 s), with one writer: a
// search of ten bounds and two relaxed stores per observation.
class Histogram {
  public:
    static constexpr std::array<double, 10> bounds{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 10};
    void observe(std::chrono::steady_clock::duration d) noexcept
    {
        const double s = std::chrono::duration<double>(d).count();
        std::size_t i = 0;
        while (i < bounds.size() && s > bounds[i]) ++i;
        m_buckets[i].add();
        m_sum.add(d);
    }
    // NAME_bucket for each bound and +Inf (cumulative), NAME_sum, NAME_count.
    void collect(const class Source& source, std::vector<Sample>& out, const std::string& name) const;

  private:
    std::array<Counter, bounds.size() + 1> m_buckets;  // the last: above every bound
    Duration m_sum;
};

// One counted object's set of counters. Its labels may change (a port learns its node)
// under the registry's lock.
class Source {
  public:
    explicit Source(labels_t labels) : m_labels(std::move(labels)) {}
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Appends the set's samples; called with the registry's lock held.
    virtual void collect(std::vector<Sample>& out) const = 0;

    // Sets one of the object's labels (taken under the registry's lock).
    void set_label(const std::string& key, const std::string& value);
    // A copy of the labels (taken under the registry's lock).
    labels_t labels() const;

    // Helpers for collect(): a sample with the object's labels, and one more of its own.
    void put(std::vector<Sample>& out, const char* name, double value) const;
    void put(std::vector<Sample>& out, const char* name, const char* key, const char* label,
             double value) const;

  private:
    labels_t m_labels;
};

// The process's own series, read at each snapshot: qel_build_info and the usual
// process_* ones (CPU seconds, resident memory, open file descriptors) from /proc.
void collect_process(std::vector<Sample>& out);

// Keeps a Source registered for its own lifetime. Declare it as the set's last member:
// it registers once everything before it is built, and leaves before any of it goes.
class Registration {
  public:
    explicit Registration(const Source& source);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    const Source& m_source;
};

// Sets registered now (for tests of what objects leave behind).
std::size_t registered();

// Counts one wait and adds its time when it ends, however it ends; nothing when the
// object is not counted (null).
class Timed {
  public:
    Timed(Counter* count, Duration* time) : m_time(time)
    {
        if (!m_time) return;
        count->add();
        m_start = core::mono_clock::now();
    }
    ~Timed()
    {
        if (m_time) m_time->add(core::mono_clock::now() - m_start);
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

  private:
    Duration* m_time;
    core::mono_clock::time_point m_start{};
};

}  // namespace qel::metrics
