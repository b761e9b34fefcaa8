// Shared helpers of the benchmark programs.
//
// Comparisons: register two benchmarks named "<name>_ours" and "<name>_baseline"; the bench main
// prints "RATIO <name> <ours/baseline>" from their real time per iteration (lower is better).
// Figures that are not comparisons are recorded with figure() and printed as "FIGURE <name> <v>".
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace ktvbench {

void figure(const std::string& name, double value);

}  // namespace ktvbench
