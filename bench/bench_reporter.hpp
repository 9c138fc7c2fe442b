#pragma once
// The console reporter of the Google Benchmark programs that print figures
// after their run (ratios against the reference measured in the same run):
// it prints the usual table and keeps, per benchmark, the best CPU time per
// iteration (the figure that stays comparable on a loaded machine) and its
// counters (the median's when the run has repetitions with aggregates).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrix::bench {

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.str();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration) {
        const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const double t = run.GetAdjustedCPUTime() * to_ns;
        auto [it, added] = best_ns_.try_emplace(name, t);
        if (!added && t < it->second) it->second = t;
      }
      if (run.run_type != Run::RT_Iteration && !median) continue;
      if (!median && medians_.contains(name)) continue;
      for (const auto& [counter, value] : run.counters) counters_[name][counter] = value.value;
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The best CPU time per iteration of `name` in ns; NaN when it did not run.
  double ns(const std::string& name) const {
    const auto it = best_ns_.find(name);
    return it == best_ns_.end() ? NAN : it->second;
  }
  // The counter of `name` (the median's, when there is one); NaN when absent.
  double counter(const std::string& name, const std::string& key = "items_per_second") const {
    const auto it = counters_.find(name);
    if (it == counters_.end()) return NAN;
    const auto c = it->second.find(key);
    return c == it->second.end() ? NAN : c->second;
  }

 private:
  std::map<std::string, double> best_ns_;
  std::map<std::string, std::map<std::string, double>> counters_;
  std::set<std::string> medians_;
};

}  // namespace kestrix::bench
