// watch_poll: one poll of a KTWatchFolder over a folder of 10,000 files in a steady state (every
// file already reported and unchanged), against `find DIR -type f -printf '%s %T@\n'` listing and
// measuring the same folder in a child process whose output is read to the end.
//
// Both sides are timed by the processor time they use (user + system): the poll's thread time, and
// find's as the children's usage. On a machine shared with other work, wall-clock time measures
// the scheduler more than the two programs (a fresh child and a busy thread are not scheduled
// alike); the processor time is the work each does.
#include "support/Bench.hpp"

#include <ktvantor/files/KTWatchFolder.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10'000;

// The folder of 10,000 small files (spread over 10 sub-folders), made once per run.
const fs::path& folder() {
  static const fs::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path root = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "ktv-bench-watch";
    fs::remove_all(root);
    for (int i = 0; i < kFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "set%02d/clip_%05d.mov", i % 10, i);
      const fs::path file = root / name;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "frame " << i << '\n';
    }
    return root;
  }();
  return path;
}

double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User and system time of the waited-for children so far.
double childrenSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void watch_poll_ours(benchmark::State& state) {
  ktv::KTWatchFolder watch({.url = ktv::URL(folder()),
                            .pollingInterval = 3600,  // only the polls below
                            .searchInSubfolders = true,
                            .ignoreFilesAtLaunch = true});
  if (watch.fileList().size() != static_cast<std::size_t>(kFiles))
    state.SkipWithError("the folder did not list");
  for (auto _ : state) {
    const double start = threadSeconds();
    watch.pollNow();
    state.SetIterationTime(threadSeconds() - start);
    benchmark::DoNotOptimize(watch.fileList().data());
  }
}
KTV_COMPARE(watch_poll_ours)->UseManualTime();

// Runs find with its output on a pipe and reads it to the end.
void runFind(std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string dir = folder().string();
  std::vector<char*> argv = {const_cast<char*>("find"),
                             const_cast<char*>(dir.c_str()),
                             const_cast<char*>("-type"),
                             const_cast<char*>("f"),
                             const_cast<char*>("-printf"),
                             const_cast<char*>("%s %T@\n"),
                             nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/usr/bin/find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  output.clear();
  char buffer[65536];
  while (rc == 0) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
}

void watch_poll_baseline(benchmark::State& state) {
  std::string output;
  for (auto _ : state) {
    const double start = childrenSeconds();
    runFind(output);
    state.SetIterationTime(childrenSeconds() - start);
    benchmark::DoNotOptimize(output.data());
  }
}
KTV_COMPARE(watch_poll_baseline)->UseManualTime();

}  // namespace
