// DemoRun: the framework's main job end to end, as `ktv demo` runs it on this one machine.
//
// The run is a list of steps, each its own member function, printed as it goes:
//   1. services  - `ktv services` as a child process on a free loopback port, with a fresh shared
//                  secret (through the environment, never printed) and a fresh data folder;
//   2. nodes     - job-node processes of class "hash" (waits for the jobs layer: skipped);
//   3. watch     - KTWatchFolder on an inbox; N media-like files written into it, some slowly in
//                  pieces so that the watcher has to wait for them to settle;
//   4. files     - for each stable file: hash (parallelHash), zip, upload to the loopback FTP server
//                  (pyftpdlib, through VexUp; the object store waits for the remote file manager),
//                  one progress line per file;
//   5. jobs      - the batch as "hash" jobs: until KTAN is in the library, each node is a `ktv hash`
//                  process run for its share of the files; with --chaos one is killed at a random
//                  moment and its job goes to the next node; every digest is compared;
//   6. table     - one row per file in the table service through the GPDB client, listed back as
//                  another installation would and every digest compared with the local one;
//   7. share     - publishing a file through a share app (waits for sharing: skipped);
// then the summary table and where the time went. Every process it starts is stopped by its PID.
//
// Threading: run() on the main thread (it runs the main run loop while watching); interrupt() from
// any thread (the signal handler's).
#pragma once

#include "ktvantor/remote/VexUp.hpp"
#include "testing/ServiceProcess.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace ktvtool::demo {

struct DemoOptions {
  std::string dir;       // empty: a fresh temporary folder, removed at the end
  std::string postgres;  // "postgresql://..." puts the table service on PostgreSQL
  int files = 20;
  int nodes = 2;
  bool chaos = false;
  double timeoutSeconds = 300;
};

// What happened to one file.
struct FileResult {
  std::string name;
  std::uint64_t bytes = 0;
  std::string digest;        // the local MurmurHash fingerprint
  std::string listedDigest;  // as listed back from the table service
  std::string nodeDigest;    // as a job node computed it
  int node = -1;             // the node that did the file's job
  std::uint64_t zipBytes = 0;
  bool ok = false;
};

class DemoRun {
 public:
  DemoRun(DemoOptions options, std::ostream& out);
  ~DemoRun();
  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  // Runs every step; the exit status: 0 only when every file was processed and matched, 128 + the
  // signal after interrupt(), else 1.
  int run();
  // Stops the run at the next chance (any thread); the run's processes are stopped as it unwinds.
  void interrupt(int signal);

 private:
  using Clock = std::chrono::steady_clock;

  bool prepareFolders();
  bool startServices();
  void startJobNodes();
  bool watchAndProcess();
  void writeFiles(const std::atomic<bool>& stop);
  void processFile(const std::filesystem::path& file);
  void startFtp();
  // Uploads the file's archive to the loopback FTP server (VexUp); false when it did not arrive whole.
  bool uploadArchive(const std::filesystem::path& zip, const std::function<void(double)>& progress);
  void shareJobs();
  // Runs node `node`'s job over `files` (indexes into results_); false when the node died.
  bool runNodeJob(int node, const std::vector<std::size_t>& files, bool killIt);
  bool recordAndListBack();
  void publishShare();
  void printSummary(bool complete);

  void step(int number, const std::string& name, const std::string& what);
  void skipped(const std::string& why);
  void addTime(const std::string& category, Clock::duration spent);

  DemoOptions options_;
  std::ostream& out_;
  std::filesystem::path root_;
  bool removeRoot_ = false;
  std::filesystem::path inbox_, archives_, data_;
  std::string secret_;
  std::unique_ptr<ktvsvc::testing::ServiceProcess> services_;
  std::unique_ptr<ktvsvc::testing::ChildProcess> ftp_;
  std::filesystem::path ftpRoot_;
  std::shared_ptr<ktv::VexUp> vexup_;
  std::atomic<bool> interrupted_{false};
  std::atomic<int> signal_{0};
  bool interactive_ = false;

  std::mutex mutex_;  // guards what follows
  std::vector<FileResult> results_;
  std::map<std::string, Clock::time_point> writtenAt_;
  std::map<std::string, Clock::duration> times_;
  std::vector<std::string> timeOrder_;
  int mismatches_ = 0;
  std::vector<int> jobsPerNode_;
};

}  // namespace ktvtool::demo
