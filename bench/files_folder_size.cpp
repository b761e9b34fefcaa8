// folder_size: fu_getFolderSize of a tree of 20,000 files as a first call (its memo entry removed
// before each call), against `du -sb` of the same tree.
#include "support/Bench.hpp"

#include <ktvantor/files/FileMemo.hpp>
#include <ktvantor/files/Files.hpp>

#include <fstream>
#include <string>

namespace {

// The tree is built once per process through a static initializer: 200 folders of 100 files each,
// 20,000 files in all. Later calls return the same path.
const std::filesystem::path& tree() {
  static const std::filesystem::path root = [] {
    const auto folder = std::filesystem::temp_directory_path() / "ktv-bench-tree";
    // Clears anything left by an earlier run so the tree holds exactly the files written below.
    std::filesystem::remove_all(folder);
    for (int d = 0; d < 200; ++d) {
      const auto sub = folder / ("folder-" + std::to_string(d));
      std::filesystem::create_directories(sub);
      // File f holds f+1 bytes, so each folder holds 1+2+…+100 = 5,050 bytes, and the whole tree
      // holds 1,010,000 bytes.
      for (int f = 0; f < 100; ++f)
        std::ofstream(sub / ("file-" + std::to_string(f) + ".txt")) << std::string(f + 1, 'x');
    }
    return folder;
  }();
  return root;
}

void folder_size_ours(benchmark::State& state) {
  const auto key = ktv::fu_memoKey(tree());
  for (auto _ : state) {
    // Removing the memo entry makes every timed call a first call, not a reuse of an earlier
    // result.
    ktv::folderSizePrecalc().remove(key);
    auto size = ktv::fu_getFolderSize(tree());
    // A size of zero or less is reported as an error and not timed as a normal result.
    if (size <= 0) state.SkipWithError("no size");
    benchmark::DoNotOptimize(size);
  }
}
KTV_COMPARE(folder_size_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void folder_size_baseline(benchmark::State& state) {
  // The path is quoted because the command runs through a shell.
  const std::string command = "du -sb " + ktvbench::quoted(tree().string());
  for (auto _ : state) {
    auto output = ktvbench::commandOutput(command);
    if (output.empty()) state.SkipWithError("du failed");
    benchmark::DoNotOptimize(output);
  }
}
KTV_COMPARE(folder_size_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
