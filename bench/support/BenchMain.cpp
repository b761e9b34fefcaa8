/*
 * Runs every registered benchmark through a reporter that records each benchmark's real time per
 * iteration. It then prints a RATIO line for each "_ours" benchmark that has a matching
 * "_baseline", and a FIGURE line for each value recorded with figure(). figure() may be called
 * from benchmark code on any thread, so the figure list is guarded by one mutex, which main also
 * takes before printing. Ratio and figure lines are printed only after all benchmarks have run and
 * Shutdown has returned, so they follow the console table.
 */
#include "support/Bench.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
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
      // Runs that errored or were skipped are left out, so no ratio is built from them.
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      // A median aggregate replaces any time from single repetitions, and its name goes into
      // medians_ so later iteration runs of that name cannot overwrite it.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
  }
  // Keyed by function name; std::map keeps the RATIO lines sorted by name.
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// A ratio or figure with enough digits to be read: three decimals from 1 up, three significant
// digits below ("0.00037", not "0.000").
std::string formatValue(double value) {
  char text[64];
  // Example: 0.00037 printed with %.3f would read "0.000", while %.3g gives "0.00037"; 2.5 gives
  // "2.500". Zero takes the %.3f branch.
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
  // Recording a name again replaces its value in place, so each name prints once, in the order it
  // was first recorded.
  for (auto& entry : g_figures) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  g_figures.emplace_back(name, value);
}

std::string commandOutput(const std::string& commandLine) {
  std::string output;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  // A failed popen yields empty output; callers check the size.
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::filesystem::path cachedFile(const std::string& name, std::uint64_t size) {
  const auto path = std::filesystem::temp_directory_path() / name;
  std::error_code ec;
  // The file is rewritten when it is missing (ec set) or its size differs; the fixed seed gives
  // the same content each time.
  if (std::filesystem::file_size(path, ec) != size || ec) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
      for (auto& word : block) word = random();
      // The block is 2^17 words = 1 MiB; the last write is cut to the bytes still missing.
      const auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> sink(1 << 20);
  // The whole file is read into a discarded buffer to pull it into the page cache; the gcount test
  // also takes the final short read.
  while (in.read(sink.data(), static_cast<std::streamsize>(sink.size())) || in.gcount() > 0) {
  }
  return path;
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
    // 5 is the length of "_ours".
    const std::string base = name.substr(0, name.size() - 5);
    auto it = reporter.times_.find(base + "_baseline");
    // A missing or zero baseline is skipped, so there is no division by zero.
    if (it == reporter.times_.end() || it->second <= 0) continue;
    std::printf("RATIO %s %s\n", base.c_str(), ktvbench::formatValue(ours / it->second).c_str());
  }
  std::lock_guard lock(ktvbench::g_mutex);
  for (const auto& [name, value] : ktvbench::g_figures) {
    std::printf("FIGURE %s %s\n", name.c_str(), ktvbench::formatValue(value).c_str());
  }
  return 0;
}
