// Shared helpers of the benchmark programs.
//
// Comparisons: register two benchmarks named "<name>_ours" and "<name>_baseline"; the bench main
// prints "RATIO <name> <ours/baseline>" from their real time per iteration (lower is better).
// Comparisons registered with KTV_COMPARE run kRepetitions times each and use the median, so that
// one disturbed run on a shared machine does not decide the ratio.
// Figures that are not comparisons are recorded with figure() and printed as "FIGURE <name> <v>".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

// Registers one side of a comparison: repeated, reported as aggregates (mean, median, spread).
#define KTV_COMPARE(fn) BENCHMARK(fn)->Repetitions(::ktvbench::kRepetitions)->ReportAggregatesOnly(true)

namespace ktvbench {

inline constexpr int kRepetitions = 5;

void figure(const std::string& name, double value);

// The standard output of a shell command line (popen), for baselines that are programs. The
// caller quotes what needs quoting (see quoted()).
[[nodiscard]] std::string commandOutput(const std::string& commandLine);
// `text` in single quotes for the shell.
[[nodiscard]] std::string quoted(const std::string& text);

// A file of `size` bytes of varied, not text, content in the temporary folder, written once per
// program and read back once so that it sits in the page cache.
[[nodiscard]] std::filesystem::path cachedFile(const std::string& name, std::uint64_t size);

}  // namespace ktvbench
