// The persistent id counters: block reservation in the user-defaults store, uniqueness across
// threads and across processes of the same application started at once.
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/UserDefaults.hpp"
#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTIdManager.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using ktv::KTId;
using ktv::KTIdManager;
namespace fs = std::filesystem;

// Several reservations per process, so that the processes' reservations interleave.
constexpr int kChildren = 3;
constexpr int kIdsPerProcess = 6000;

std::int64_t stored(const std::string& key) {
  return ktv::UserDefaults::standard()->integer(key, 0);
}

struct CounterCase {
  std::string key;
  std::uint64_t block;
  std::function<std::uint64_t()> next;
};

std::vector<CounterCase> counters() {
  return {
      {"KTIdManager", 1001, [] { return KTIdManager::newIntId(); }},
      {"intId", 1000, [] { return KTId::newUInt64Id(); }},
  };
}

// Calls next() until a call reserves a new block (the stored end changes) and returns that call's id.
std::uint64_t drainToFreshBlock(const CounterCase& c) {
  for (std::uint64_t i = 0; i <= c.block; ++i) {
    const auto before = stored(c.key);
    const auto id = c.next();
    if (stored(c.key) != before) return id;
  }
  ADD_FAILURE() << c.key << ": no reservation within one block";
  return 0;
}

TEST(KTIdCounter, ReservesOneBlockAtATimeInTheStore) {
  for (const auto& c : counters()) {
    SCOPED_TRACE(c.key);
    const auto first = drainToFreshBlock(c);
    const auto end = static_cast<std::uint64_t>(stored(c.key));
    EXPECT_EQ(end, first - 1 + c.block);
    // The rest of the block: consecutive ids, no write.
    for (std::uint64_t i = 1; i < c.block; ++i) ASSERT_EQ(c.next(), first + i);
    EXPECT_EQ(static_cast<std::uint64_t>(stored(c.key)), end);
    // The call after them reserves the next block.
    EXPECT_EQ(c.next(), end + 1);
    EXPECT_EQ(static_cast<std::uint64_t>(stored(c.key)), end + c.block);

    // Another run (or process) reserved meanwhile: the next block starts above its end.
    ASSERT_TRUE(ktv::UserDefaults::standard()->set(c.key, static_cast<std::int64_t>(end + 50000)));
    EXPECT_EQ(drainToFreshBlock(c), end + 50000 + 1);
  }
  EXPECT_GT(KTId::newIntId(), 0);
}

TEST(KTIdCounter, UniqueAcrossThreads) {
  for (const auto& c : counters()) {
    std::vector<std::vector<std::uint64_t>> parts(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < parts.size(); ++t) {
      // Half of the threads use the signed form of the "intId" counter: both draw on one counter.
      const bool signedForm = c.key == "intId" && t % 2 == 1;
      threads.emplace_back([&, t, signedForm] {
        for (int i = 0; i < 1500; ++i) {
          parts[t].push_back(signedForm ? static_cast<std::uint64_t>(KTId::newIntId()) : c.next());
        }
      });
    }
    for (auto& th : threads) th.join();
    std::set<std::uint64_t> all;
    for (const auto& p : parts) all.insert(p.begin(), p.end());
    EXPECT_EQ(all.size(), 8U * 1500U) << c.key;
    EXPECT_LE(*all.rbegin(), static_cast<std::uint64_t>(stored(c.key))) << c.key;
  }
}

TEST(KTIdCounter, StoreFailureIsPrintedAndIdsStayUniqueInTheProcess) {
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "blocker", "a file where the preferences folder should be");
  const std::string saved = std::getenv("XDG_CONFIG_HOME");
  std::optional<ktvtest::PrintCapture> capture(std::in_place);
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 1100; ++i) ids.insert(KTIdManager::newIntId());  // at least one reservation
  ::setenv("XDG_CONFIG_HOME", (dir / "blocker" / "config").c_str(), 1);
  for (int i = 0; i < 2500; ++i) ids.insert(KTIdManager::newIntId());
  ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  for (int i = 0; i < 1100; ++i) ids.insert(KTIdManager::newIntId());
  const auto lines = capture->lines();
  capture.reset();
  EXPECT_EQ(ids.size(), 1100U + 2500U + 1100U);
  bool reported = false;
  for (const auto& l : lines)
    reported = reported || l.find("cannot reserve ids under \"KTIdManager\"") != std::string::npos;
  EXPECT_TRUE(reported);
}

// Run only as a child of UniqueAcrossProcessesStartedAtOnce: waits for the go file, then writes
// ids of both counters to its output file, one "<key> <id>" a line.
TEST(KTIdCounterChild, DISABLED_WriteIds) {
  const char* out = std::getenv("KTV_IDCHILD_OUT");
  const char* config = std::getenv("KTV_IDCHILD_CONFIG");
  const char* go = std::getenv("KTV_IDCHILD_GO");
  if (out == nullptr || config == nullptr || go == nullptr) GTEST_SKIP() << "runs as a child process only";
  ::setenv("XDG_CONFIG_HOME", config, 1);  // the parent's store
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ostringstream text;
  for (int i = 0; i < kIdsPerProcess; ++i) {
    text << "KTIdManager " << KTIdManager::newIntId() << "\n";
    text << "intId " << KTId::newUInt64Id() << "\n";
  }
  std::ofstream(out) << text.str();
}

TEST(KTIdCounter, UniqueAcrossProcessesStartedAtOnce) {
  ktvtest::TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  const fs::path go = dir / "go";

  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("KTV_IDCHILD_OUT=" + (dir / ("ids" + std::to_string(child))).string());
    env.push_back("KTV_IDCHILD_CONFIG=" + config);
    env.push_back("KTV_IDCHILD_GO=" + go.string());
    std::vector<std::string> args = {self, "--gtest_filter=KTIdCounterChild.DISABLED_WriteIds",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    children.push_back(pid);
  }
  // The parent draws ids at the same time as its children.
  std::vector<std::string> mine;
  ktvtest::writeFile(go, "go");
  for (int i = 0; i < kIdsPerProcess; ++i) {
    mine.push_back("KTIdManager " + std::to_string(KTIdManager::newIntId()));
    mine.push_back("intId " + std::to_string(KTId::newUInt64Id()));
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  std::set<std::string> all(mine.begin(), mine.end());
  std::size_t total = mine.size();
  for (int child = 0; child < kChildren; ++child) {
    std::istringstream lines(ktvtest::readFile(dir / ("ids" + std::to_string(child))));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      all.insert(line);
      ++count;
    }
    EXPECT_EQ(count, 2U * static_cast<std::size_t>(kIdsPerProcess)) << "child " << child;
    total += count;
  }
  EXPECT_EQ(all.size(), total) << "an id was handed out twice";
}

}  // namespace
