// Message exchange and distributed jobs through the table service (`ktv-services` on loopback).
//
// kt4_latency: FIGURE kt4_latency_ms, the median time from KT4 send to delivery between two
//   endpoints, the receiver in highFrequencyIdle. Bounded below by nothing and above by the
//   1-second poll: the median sits near half a poll plus one select and one delete.
// ktan_throughput: 200 small "hash" jobs through an in-process master and two `ktv jobs slave`
//   processes, against hashing the same 200 files locally in one process (ratio of wall times).
//   The jobs' time goes to the message round trips: every job waits for the slave's next poll
//   (up to 1 s) for its request and for the master's next poll for its result, and each carries
//   about ten table-service requests (blob up and down, board row, unit lookup, messages).
#include "ktvantor/core/Config.hpp"
#include "ktvantor/messaging/KT4.hpp"
#include "ktvantor/messaging/KTAN.hpp"
#include "ktvantor/platform/Print.hpp"
#include "support/Bench.hpp"
#include "testing/ChildProcess.hpp"
#include "testing/ServiceProcess.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kSecret = "benchbenchbenchben";
constexpr int kJobs = 200;
constexpr int kMessages = 15;

struct Service {
  Service() {
    std::string error;
    const auto folder = std::filesystem::temp_directory_path() / "ktv-bench-records";
    std::filesystem::remove_all(folder);
    process = ktvsvc::testing::ServiceProcess::start(
        KTV_SERVICES_PATH, {"--data", folder.string(), "--no-access-log"}, kSecret, error);
    if (!process) return;
    ktv::Config::set("gpdb.host", "127.0.0.1");
    ktv::Config::set("gpdb.port", std::to_string(process->port()));
    ktv::Config::set("gpdb.secret", kSecret);
    ktv::Config::set("gpdb.nonsecure", "true");
    ktv::setPrintSink([](std::string_view) {});
  }
  std::vector<std::string> environment() const {
    return {"KTV_GPDB_HOST=127.0.0.1", "KTV_GPDB_PORT=" + std::to_string(process->port()),
            std::string("KTV_GPDB_SECRET=") + kSecret, "KTV_GPDB_NONSECURE=true"};
  }
  std::unique_ptr<ktvsvc::testing::ServiceProcess> process;
};

Service& service() {
  static Service s;
  return s;
}

void kt4_latency(benchmark::State& state) {
  if (!service().process) {
    state.SkipWithError("no service");
    return;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<double> latencies;
  std::map<std::string, std::chrono::steady_clock::time_point> sent;
  auto receiver = ktv::KT4::make("bench", "receiver", true, [&](const ktv::KT4::Message& m) {
    std::lock_guard lock(mutex);
    if (auto it = sent.find(m.body); it != sent.end()) {
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - it->second).count());
      cv.notify_all();
    }
  });
  receiver->setState(ktv::KT4::State::highFrequencyIdle);
  auto sender = ktv::KT4::make("bench", "sender", false);
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      const auto body = std::to_string(i);
      {
        std::lock_guard lock(mutex);
        sent[body] = std::chrono::steady_clock::now();
      }
      (void)sender->send("receiver", "bench", body, 60);
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(5),
                  [&] { return latencies.size() == static_cast<std::size_t>(i + 1); });
      lock.unlock();
      // Sends land at varied points of the receiver's poll cycle.
      std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i % 7)));
    }
  }
  receiver->setState(ktv::KT4::State::disconnected);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) ktvbench::figure("kt4_latency_ms", latencies[latencies.size() / 2]);
}
BENCHMARK(kt4_latency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::vector<std::filesystem::path> jobFiles() {
  std::vector<std::filesystem::path> files;
  const auto folder = std::filesystem::temp_directory_path() / "ktv-bench-ktan-files";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < kJobs; ++i) {
    files.push_back(folder / ("f" + std::to_string(i) + ".bin"));
    std::ofstream(files.back(), std::ios::binary) << std::string(4096, static_cast<char>('a' + i % 26)) << i;
  }
  return files;
}

void ktan_throughput_ours(benchmark::State& state) {
  if (!service().process) {
    state.SkipWithError("no service");
    return;
  }
  const auto files = jobFiles();
  std::vector<std::unique_ptr<ktvsvc::testing::ChildProcess>> slaves;
  for (int i = 0; i < 2; ++i) {
    slaves.push_back(ktvsvc::testing::ChildProcess::start(KTV_TOOL_PATH, {"jobs", "slave", "--class", "hash"},
                                                          {.environment = service().environment()}));
    if (!slaves.back() || !slaves.back()->waitForOutput("waiting as ", std::chrono::seconds(10))) {
      state.SkipWithError("a slave did not start");
      return;
    }
  }
  for (auto _ : state) {
    auto master = ktv::KTAN::make({.displayName = "bench",
                                   .className = "hash",
                                   .appId = "ktv.jobs",
                                   .um4UserId = "bench-master-" + std::to_string(state.iterations())});
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::shared_ptr<ktv::KTAN::Job>> jobs;
    for (int i = 0; i < kJobs; ++i) {
      jobs.push_back(std::make_shared<ktv::KTAN::Job>(
          "bench-job-" + std::to_string(i), "hash", "bench", i + 1, kJobs, "", "",
          std::vector<std::filesystem::path>{files[static_cast<std::size_t>(i)]}, 60,
          [&](const std::optional<std::string>&, const std::vector<std::filesystem::path>&,
              const std::optional<std::string>&) {
            std::lock_guard lock(mutex);
            ++done;
            cv.notify_all();
          }));
    }
    master->submit(jobs);
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::minutes(10), [&] { return done == kJobs; })) {
      state.SkipWithError("the batch did not complete");
    }
  }
  for (auto& slave : slaves) slave->stop(SIGTERM);
}
BENCHMARK(ktan_throughput_ours)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void ktan_throughput_baseline(benchmark::State& state) {
  const auto files = jobFiles();
  ktv::KTANHashUnit unit;
  for (auto _ : state) {
    for (const auto& file : files) {
      auto result = unit.execute("hash", "", {file}, std::filesystem::temp_directory_path());
      benchmark::DoNotOptimize(result);
    }
  }
}
BENCHMARK(ktan_throughput_baseline)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
