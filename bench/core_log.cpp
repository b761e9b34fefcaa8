// log_growth: the cost of one KTLog::log line when the day's file already holds 100,000 lines
// (ours) against the cost when the day's file starts empty (baseline). Appending makes the two
// equal; rewriting the whole file per line would make ours grow with the file.
#include "support/Bench.hpp"

#include <ktvantor/core/KTLog.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kExistingLines = 100'000;
const std::string kText = "KT4.Message.send (to: peer-17, subject: KTAN.results, body: 1834 bytes)";

// Starts the day's file of `log` with `lines` lines like the ones the log writes.
void prepareDaysFile(const ktv::KTLog& log, int lines) {
  std::ofstream out(log.logFileUrl(), std::ios::trunc);
  for (int i = 0; i < lines; ++i)
    out << (i % 24) << ":" << (10 + i % 50) << ": " << kText << " #" << i << "\n";
}

void log_growth_ours(benchmark::State& state) {
  const ktv::KTLog log("BenchLogGrowthFull");
  prepareDaysFile(log, kExistingLines);
  for (auto _ : state) log.log(kText);
}

void log_growth_baseline(benchmark::State& state) {
  const ktv::KTLog log("BenchLogGrowthEmpty");
  prepareDaysFile(log, 0);
  for (auto _ : state) log.log(kText);
}

}  // namespace

BENCHMARK(log_growth_ours)->UseRealTime();
BENCHMARK(log_growth_baseline)->UseRealTime();
