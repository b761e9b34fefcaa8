#include "support/Bench.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace ktvbench {
namespace {
std::mutex g_mutex;
std::vector<std::pair<std::string, double>> g_figures;

// Console output as usual, plus the time per iteration of every run for the ratio lines: the
// median of the repetitions when a benchmark repeats (see Bench.hpp), else its single run.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: piped or redirected output stays plain text.
  CollectingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// A ratio or figure with enough digits to be read: three decimals from 1 up, three significant
// digits below ("0.00037", not "0.000").
std::string formatValue(double value) {
  char text[64];
  if (value == 0 || std::fabs(value) >= 1) {
    std::snprintf(text, sizeof text, "%.3f", value);
  } else {
    std::snprintf(text, sizeof text, "%.3g", value);
  }
  return text;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

void figure(const std::string& name, double value) {
  std::lock_guard lock(g_mutex);
  for (auto& entry : g_figures) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  g_figures.emplace_back(name, value);
}

}  // namespace ktvbench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ktvbench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const auto& [name, ours] : reporter.times_) {
    if (!ktvbench::endsWith(name, "_ours")) continue;
    const std::string base = name.substr(0, name.size() - 5);
    auto it = reporter.times_.find(base + "_baseline");
    if (it == reporter.times_.end() || it->second <= 0) continue;
    std::printf("RATIO %s %s\n", base.c_str(), ktvbench::formatValue(ours / it->second).c_str());
  }
  std::lock_guard lock(ktvbench::g_mutex);
  for (const auto& [name, value] : ktvbench::g_figures) {
    std::printf("FIGURE %s %s\n", name.c_str(), ktvbench::formatValue(value).c_str());
  }
  return 0;
}
