#pragma once
// A console reporter that also remembers each run's time per iteration, so a benchmark
// program can print "ours / baseline" ratios of runs made side by side in one process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (!r.error_occurred) m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints, for each (ours, baseline) pair of run names, baseline time / our time:
    // above 1 means we are faster, below 1 slower.
    void print_ratios(const std::vector<std::pair<std::string, std::string>>& pairs) const
    {
        std::printf("\n%-52s %-40s %s\n", "run", "baseline", "speed ratio (baseline time / ours)");
        for (const auto& [ours, base] : pairs) {
            const auto a = m_times.find(ours);
            const auto b = m_times.find(base);
            if (a == m_times.end() || b == m_times.end() || a->second <= 0) continue;
            std::printf("%-52s %-40s %.3f\n", ours.c_str(), base.c_str(), b->second / a->second);
        }
    }

    const std::map<std::string, double>& times() const { return m_times; }

  private:
    std::map<std::string, double> m_times;
};

}  // namespace qel::bench
