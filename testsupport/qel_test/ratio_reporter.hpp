// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The benchmark programs' reporter: console output as usual, and each run's figures kept
// by run name, so that a program can print ratios of runs made side by side in one
// process (ours against a baseline measured in the same run). With
// --benchmark_repetitions the median stands for the run; other aggregates are ignored.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel_test {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    struct Figures {
        double seconds = 0;                     // real time per iteration
        std::optional<double> items_per_second;  // when the run counted items
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.str();
            Figures f;
            f.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            const auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) f.items_per_second = it->second.value;
            if (m_figures.count(name) == 0) m_order.push_back(name);
            m_figures[name] = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Run names in the order they first reported.
    const std::vector<std::string>& order() const { return m_order; }

    const Figures* find(const std::string& run) const
    {
        const auto it = m_figures.find(run);
        return it == m_figures.end() ? nullptr : &it->second;
    }

    // Items per second of a run, when it ran and counted items.
    std::optional<double> rate(const std::string& run) const
    {
        const Figures* f = find(run);
        return f ? f->items_per_second : std::nullopt;
    }

    // Our rate / the baseline's rate: above 1 means we are faster.
    std::optional<double> rate_ratio(const std::string& ours, const std::string& baseline) const
    {
        const auto a = rate(ours);
        const auto b = rate(baseline);
        if (!a || !b || *b <= 0) return std::nullopt;
        return *a / *b;
    }

    // The baseline's time / our time: above 1 means we are faster.
    std::optional<double> speed_ratio(const std::string& ours, const std::string& baseline) const
    {
        const Figures* a = find(ours);
        const Figures* b = find(baseline);
        if (!a || !b || a->seconds <= 0) return std::nullopt;
        return b->seconds / a->seconds;
    }

    // Prints speed_ratio for each (ours, baseline) pair of run names that both ran.
    void print_speed_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const
    {
        std::printf("\n%-52s %-40s %s\n", "run", "baseline", "speed ratio (baseline time / ours)");
        for (const auto& [ours, base] : pairs) {
            if (const auto r = speed_ratio(ours, base)) {
                std::printf("%-52s %-40s %.3f\n", ours.c_str(), base.c_str(), *r);
            }
        }
    }

  private:
    std::map<std::string, Figures> m_figures;
    std::vector<std::string> m_order;
};

}  // namespace qel_test
