// DemoRun: the framework's main job end to end, as `ktv demo` runs it on this one machine.
//
// The run is a list of steps, each its own member function, printed as it goes:
//   1. services  - `ktv services` as a child process on a free loopback port (table service,
//                  message service and object store), with a fresh shared secret and object-store
//                  key (through the environment, never printed) and a fresh data folder; the
//                  loopback FTP server (pyftpdlib) when python3 has it;
//   2. nodes     - K `ktv jobs slave --class hash` processes, KTAN slaves waiting for jobs;
//   3. watch     - KTWatchFolder on an inbox; N media-like files written into it, some slowly in
//                  pieces so that the watcher has to wait for them to settle;
//   4. files     - for each stable file: local fingerprints, then the remote file manager hashes,
//                  zips and uploads it to the object store; one progress line per file;
//   5. jobs      - the batch cut into "hash" jobs (one per file) that this process, as KTAN master,
//                  shares out to the nodes, printing each status change; with --chaos one node is
//                  killed once while it holds a job (a job picked at random), and the job goes to
//                  another; every digest is compared;
//   6. table     - one row per file in the table service through the GPDB client, and the remote
//                  file list and the bucket, each listed back as another installation would; every
//                  digest compared with the local one;
//   7. share     - one file published through a share app to a group, listed back through the
//                  group's rows and downloaded again;
// then the summary table and where the time went. Every process it starts is stopped by its PID.
//
// Threading: run() on the main thread (it runs the main run loop while watching; the remote file
// manager's updates arrive there); interrupt() from any thread (the signal handler's).
#pragma once

#include "ktvantor/remote/B2.hpp"
#include "ktvantor/remote/KTRemoteFile.hpp"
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

namespace ktv {
class KTRemoteFileManager;
}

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
  std::string wholeDigest;   // the MurmurHash of the whole file (seed 0), as a "hash" job gives it
  std::string nodeDigest;    // as a job node computed it
  std::string md5;           // of the local file
  int node = -1;             // the node that did the file's job
  std::uint64_t zipBytes = 0;
  bool ok = false;        // stored in the object store with the local file's MD5
  bool finished = false;  // its upload pipeline has ended
  // The remote file manager's record and the stage it was last seen in (for the time split).
  std::string remoteId;
  ktv::KTRemoteFile::Status stage = ktv::KTRemoteFile::Status::idle;
  std::chrono::steady_clock::time_point started, stageStarted;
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
  // On the main thread after the remote file manager changed a record: progress lines, the time
  // split, and the end of step 4 once every file's pipeline has ended.
  void onRemoteUpdate();
  void printProgress(const FileResult& file, const ktv::KTRemoteFile& remote);
  bool startObjectStore();
  void startFtp();
  bool shareJobs();
  bool recordAndListBack();
  bool publishShare();
  void printSummary(bool complete);

  void step(int number, const std::string& name, const std::string& what);
  void skipped(const std::string& why);
  void addTime(const std::string& category, Clock::duration spent);
  void addTimeLocked(const std::string& category, Clock::duration spent);  // with mutex_ held
  void mismatch(const std::string& text);                                  // with mutex_ held

  DemoOptions options_;
  std::ostream& out_;
  std::filesystem::path root_;
  bool removeRoot_ = false;
  std::filesystem::path inbox_, data_, shareRoot_;
  std::string secret_;
  std::unique_ptr<ktvsvc::testing::ServiceProcess> services_;
  std::unique_ptr<ktvsvc::testing::ChildProcess> ftp_;
  std::vector<std::unique_ptr<ktvsvc::testing::ChildProcess>> nodes_;  // KTAN slaves
  std::map<std::string, int> nodeIndex_;                               // node address -> index
  int victim_ = -1;                                                    // --chaos: the node killed
  std::vector<std::string> nodeEnvironment_;                           // settings of the nodes
  std::filesystem::path ftpRoot_;
  ktv::B2::BucketAccessData bucket_;
  std::shared_ptr<ktv::KTRemoteFileManager> manager_;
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
