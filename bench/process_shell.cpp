// shell_output: KTShell.perform of `cat` over a 50 MB text file, counting the output pieces its
// callback receives (one per line, or two for a line cut by a read), against popen("cat ...") read
// line by line with fgets.
#include "support/Bench.hpp"

#include <ktvantor/process/KTShell.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::filesystem::path& textFile() {
  static const std::filesystem::path path = [] {
    const auto file = std::filesystem::temp_directory_path() / "ktv-bench-shell.txt";
    std::ofstream out(file, std::ios::trunc);
    const std::string line = "frame 0000000 timecode 00:00:00:00 take 7 of the evening shoot\n";
    for (std::size_t written = 0; written < 50'000'000; written += line.size()) out << line;
    return file;
  }();
  return path;
}

void shell_output_ours(benchmark::State& state) {
  const std::string file = textFile().string();
  for (auto _ : state) {
    std::size_t pieces = 0;
    const int code = ktv::KTShell::perform({.launchPath = "/bin/cat",
                                            .arguments = {file},
                                            .outputCallback = [&pieces](const std::string&) { ++pieces; }});
    if (code != 0) state.SkipWithError("cat failed");
    benchmark::DoNotOptimize(pieces);
  }
}
KTV_COMPARE(shell_output_ours)->Unit(benchmark::kMillisecond)->Iterations(2);

void shell_output_baseline(benchmark::State& state) {
  const std::string command = "/bin/cat " + ktvbench::quoted(textFile().string());
  for (auto _ : state) {
    std::size_t lines = 0;
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) ++lines;
    ::pclose(pipe);
    benchmark::DoNotOptimize(lines);
  }
}
KTV_COMPARE(shell_output_baseline)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
