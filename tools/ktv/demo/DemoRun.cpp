/*
 * Drives the end-to-end demo in seven steps. It prepares folders, then starts `ktv services` as a
 * child with a fresh secret, a fresh object-store bucket and an optional loopback FTP server. It
 * then starts job-node children, writes files into an inbox watched by a KTWatchFolder, and passes
 * each stable file to the remote file manager. After that it shares hash jobs with the nodes,
 * writes table rows and lists them back, and publishes one file to a share group. Each step runs
 * only when the steps before it succeeded. run() then stops the children and prints the summary.
 * results_, times_ and writtenAt_ are shared by the writer thread, the worker queue and the main
 * run loop, so every access holds mutex_.
 */
#include "demo/DemoRun.hpp"

#include "Cli.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/files/KTWatchFolder.hpp"
#include "ktvantor/files/ZipUtils.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/messaging/KTAN.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/remote/KTRemoteFileManager.hpp"
#include "ktvantor/remote/KTShare.hpp"
#include "ktvantor/text/ETA.hpp"
#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace ktvtool::demo {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The watcher polls every 0.25 s and a file counts as stable after 0.5 s without change. kSegment,
// 1 MiB, is the segment size of the parallel Murmur hash.
constexpr double kPollingSeconds = 0.25;  // the inbox listing
constexpr double kSettleSeconds = 0.5;    // a file must keep its size and date this long
constexpr std::uint64_t kSegment = std::uint64_t{1} << 20;

// `length` characters of `alphabet` from the system's random source.
std::string freshText(std::string_view alphabet, int length) {
  // A new random_device is used on every call. The alphabet must not be empty, since `size() - 1`
  // is the top index.
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (int i = 0; i < length; ++i) text += alphabet[pick(device)];
  return text;
}

// 18 lower-case letters, the form the table service accepts.
std::string freshSecret() {
  return freshText("abcdefghijklmnopqrstuvwxyz", 18);
}

// Builds one "NAME=value" environment entry, with NAME derived from the configuration key by
// Config::environmentName.
std::string setting(std::string_view key, const std::string& value) {
  return ktv::Config::environmentName(key) + "=" + value;
}

// Step 4's share of a file's progress for each stage of the remote file manager: hashing, zipping
// and uploading a third each.
double overallFraction(const ktv::KTRemoteFile& remote) {
  using Status = ktv::KTRemoteFile::Status;
  // Only the uploading stage uses the percentage. Hashing counts as 0 and zipping as 1/3, while
  // downloading and sync count as complete. For example, uploading at 50 % gives 2/3 + 0.5/3 ≈
  // 0.833.
  const double within = std::clamp(remote.percentage / 100.0, 0.0, 1.0);
  switch (remote.status) {
    case Status::idle:
      return 0;
    case Status::hashing:
      return 0;
    case Status::zipping:
      return 1.0 / 3;
    case Status::uploading:
      return 2.0 / 3 + within / 3;
    case Status::downloading:
    case Status::sync:
      return 1;
  }
  // Reached only for a status value that no case covers.
  return 0;
}

// File i of n: from 4 KiB up to 32 MiB on a geometric scale, so that small and large files mix.
std::uint64_t fileSize(int i, int n) {
  // For n = 5: i = 0 gives 4096 bytes, i = 2 gives 4096·2^6.5 ≈ 370727 bytes, and i = 4 gives
  // 4096·2^13 = 33554432 bytes (32 MiB). A single file (n = 1) gets 4096 bytes.
  const double t = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
  return static_cast<std::uint64_t>(4096.0 * std::pow(2.0, 13.0 * t));
}

std::string fileName(int i) {
  std::ostringstream name;
  // i counts from 0 but the name counts from 1, padded to at least three digits. i = 0 gives
  // "clip-001.mov" and i = 999 gives "clip-1000.mov".
  name << "clip-" << std::setw(3) << std::setfill('0') << i + 1 << ".mov";
  return name.str();
}

std::string megabytes(double bytes) {
  std::ostringstream text;
  // Decimal megabytes, with three decimals below 1e6 bytes. 4096 bytes prints "0.004 MB" and
  // 33554432 prints "33.6 MB".
  text << std::fixed << std::setprecision(bytes < 1e6 ? 3 : 1) << bytes / 1e6 << " MB";
  return text.str();
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The path of the running `ktv` (services and nodes are this program's own commands).
fs::path selfPath() {
  std::error_code ec;
  // /proc/self/exe is Linux-specific. When it cannot be read, the bare name "ktv" is used instead.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("ktv") : path;
}

}  // namespace

// interactive_ is true only when standard output is a terminal, which selects in-place progress
// lines.
DemoRun::DemoRun(DemoOptions options, std::ostream& out)
    : options_(std::move(options)), out_(out), interactive_(::isatty(STDOUT_FILENO) == 1) {}

// Teardown follows the same order as run(): the manager first, then the nodes, the FTP server and
// the services. run() already resets all of these once services are up, so here only what is still
// held is stopped. The working folder is removed only when it was a temporary one.
DemoRun::~DemoRun() {
  manager_.reset();
  for (auto& node : nodes_)
    if (node) node->stop(SIGTERM);
  if (ftp_) ftp_->stop(SIGTERM);
  if (services_) services_->stop();
  if (removeRoot_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// Stopping is posted as a task rather than done here, so the main run loop stops from its own
// thread. interrupted_ makes the waits in the later steps end early.
void DemoRun::interrupt(int signal) {
  signal_ = signal;
  interrupted_ = true;
  ktv::RunLoop::main().post([] { ktv::RunLoop::main().stop(); });
}

// Each step runs only if all the steps before it returned true. Step 2 cannot fail on its own,
// because a node that does not start is only reported.
int DemoRun::run() {
  const auto started = Clock::now();
  bool complete = prepareFolders() && startServices();
  if (complete) {
    startJobNodes();
    complete = watchAndProcess();
  }
  if (complete) complete = shareJobs() && recordAndListBack();
  if (complete) complete = publishShare();
  // All children are stopped whenever services started, even after a failed step, and the time
  // taken is charged to "stopping services".
  if (services_) {
    const auto stopping = Clock::now();
    manager_.reset();
    for (auto& node : nodes_)
      if (node) node->stop(SIGTERM);
    nodes_.clear();
    if (ftp_) ftp_->stop(SIGTERM);
    ftp_.reset();
    services_->stop();
    services_.reset();
    addTime("stopping services", Clock::now() - stopping);
  }
  addTime("total", Clock::now() - started);
  printSummary(complete && !interrupted_);
  // An interruption takes precedence and yields the signal's status. Otherwise the status is 0
  // only for a complete run with no mismatches.
  if (interrupted_) return ktvtool::exitStatusForSignal(signal_);
  return complete && mismatches_ == 0 ? 0 : 1;
}

void DemoRun::step(int number, const std::string& name, const std::string& what) {
  out_ << "== " << number << ". " << name << ": " << what << '\n';
  out_.flush();
}

void DemoRun::skipped(const std::string& why) {
  out_ << "   skipped: " << why << '\n';
  out_.flush();
}

void DemoRun::addTime(const std::string& category, Clock::duration spent) {
  std::lock_guard lock(mutex_);
  addTimeLocked(category, spent);
}

// For callers that already hold mutex_. timeOrder_ records each category on first use, which is
// the order the summary prints them in.
void DemoRun::addTimeLocked(const std::string& category, Clock::duration spent) {
  if (!times_.contains(category)) timeOrder_.push_back(category);
  times_[category] += spent;
}

// Both callers hold mutex_ when calling this. Each mismatch makes the final status 1.
void DemoRun::mismatch(const std::string& text) {
  ++mismatches_;
  out_ << "   mismatch: " << text << '\n';
}

// A given --dir keeps the folder and clears only the demo's own sub-folders, so that a second run
// starts clean; without it the run works in a temporary folder removed at the end.
bool DemoRun::prepareFolders() {
  // The temporary folder is named after the process id, so concurrent demos do not collide.
  std::error_code ec;
  if (options_.dir.empty()) {
    root_ = fs::temp_directory_path() / ("ktv-demo-" + std::to_string(::getpid()));
    removeRoot_ = true;
  } else {
    root_ = fs::absolute(options_.dir);
  }
  inbox_ = root_ / "inbox";
  data_ = root_ / "services";
  ftpRoot_ = root_ / "ftp";
  shareRoot_ = root_ / "share";
  for (const auto& folder : {inbox_, data_, ftpRoot_, shareRoot_}) {
    // Removing a folder that is not there is not an error. If removal fails, creation is skipped
    // and the error is reported.
    fs::remove_all(folder, ec);
    if (!ec) fs::create_directories(folder, ec);
    if (ec) {
      ktvtool::printError(folder.string() + ": " + ec.message());
      return false;
    }
  }
  out_ << "ktv demo: working in " << root_.string() << '\n';
  return true;
}

// The account id and key are random, so every run gets a fresh object-store account inside the
// services process.
bool DemoRun::startServices() {
  step(1, "services",
       std::string("table service on ") + (options_.postgres.empty() ? "SQLite" : "PostgreSQL") +
           ", message service, object store");
  const auto started = Clock::now();
  secret_ = freshSecret();
  const auto account = freshText("0123456789abcdef", 12);
  const auto key = "K00" + freshText("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 28);
  std::vector<std::string> arguments{"services", "--no-access-log"};
  if (options_.postgres.empty()) {
    arguments.insert(arguments.end(), {"--data", data_.string()});
  } else {
    arguments.insert(arguments.end(), {"--db", options_.postgres});
  }
  std::string error;
  // The secret goes to the child as its own argument, and the object-store account, key and folder
  // go as environment entries.
  services_ = ktvsvc::testing::ServiceProcess::start(
      selfPath().string(), arguments, secret_, error,
      {setting("b2.account-id", account), setting("b2.application-key", key),
       setting("objects.folder", (data_ / "objects").string())});
  addTime("starting services", Clock::now() - started);
  if (!services_) {
    ktvtool::printError(error);
    return false;
  }
  // Points this process's own table and object-store clients at the child's port. The object-store
  // API uses the same port as the table service.
  ktv::Config::set("gpdb.host", "127.0.0.1");
  ktv::Config::set("gpdb.port", std::to_string(services_->port()));
  ktv::Config::set("gpdb.secret", secret_);
  ktv::Config::set("gpdb.nonsecure", "true");  // plain HTTP on the loopback
  ktv::Config::set("b2.api-url", "http://127.0.0.1:" + std::to_string(services_->port()));
  ktv::Config::set("b2.account-id", account);
  ktv::Config::set("b2.application-key", key);
  // The nodes receive only the table settings here. startFtp appends the FTP settings later, so it
  // must run before startJobNodes.
  nodeEnvironment_ = {setting("gpdb.host", "127.0.0.1"),
                      setting("gpdb.port", std::to_string(services_->port())),
                      setting("gpdb.secret", secret_), setting("gpdb.nonsecure", "true")};
  out_ << "   listening on 127.0.0.1:" << services_->port() << " (fresh secret, data in "
       << (options_.postgres.empty() ? data_.string() : "PostgreSQL") << ")\n";
  // Without a bucket the step fails, whereas a missing FTP server is only reported.
  if (!startObjectStore()) return false;
  startFtp();
  return true;
}

// A fresh bucket of the fresh account, and the remote file manager of one owner that step 4 feeds.
bool DemoRun::startObjectStore() {
  const auto started = Clock::now();
  ktv::B2::reset();
  // Off the main thread: the object-store calls wait there for the account's authorization.
  const auto bucket =
      ktv::B2::asyncCreateBucket("ktv-demo-" + freshText("abcdefghijklmnopqrstuvwxyz0123456789", 12)).get();
  if (!bucket) {
    ktvtool::printError("the object store did not create the demo's bucket");
    return false;
  }
  bucket_ = *bucket;
  // A fresh owner id keeps this run's remote files apart from any earlier run. Every manager
  // update calls onRemoteUpdate.
  manager_ = ktv::KTRemoteFileManager::make("ktv-demo-" + ktv::KTId::newId("", "", true), bucket_,
                                            [this] { onRemoteUpdate(); });
  addTime("starting services", Clock::now() - started);
  out_ << "   object store: bucket " << bucket_.name << " (fresh account key)\n";
  return true;
}

// The loopback FTP server for the job files when python3-pyftpdlib is there; the account's password
// is fresh and reaches the server, the nodes and this process's settings, never a command line.
void DemoRun::startFtp() {
  // Port 0 lets the system choose the port, which the script then prints as "ftp port N ready".
  // The password is read from the environment.
  static constexpr const char* kScript = R"PY(
import logging, os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.CRITICAL)
authorizer = DummyAuthorizer()
authorizer.add_user("demo", os.environ["KTV_DEMO_FTP_PASSWORD"], sys.argv[1], perm="elradfmwMT")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(f"ftp port {server.address[1]} ready", flush=True)
server.serve_forever()
)PY";
  const auto password = freshSecret();
  ftp_ = ktvsvc::testing::ChildProcess::start("/usr/bin/python3", {"-c", kScript, ftpRoot_.string()},
                                              {.environment = {"KTV_DEMO_FTP_PASSWORD=" + password}});
  // The server is given up to 10 s to print its ready line.
  const auto output = ftp_ ? ftp_->waitForOutput(" ready", std::chrono::seconds(10)) : std::nullopt;
  const auto at = output ? output->find("ftp port ") : std::string::npos;
  if (at == std::string::npos) {
    std::string why = "python3 with pyftpdlib is not available";
    if (ftp_) {
      ftp_->stop(SIGKILL);
      const auto said = ftp_->output();
      const auto last = said.find_last_not_of('\n');
      // The reason is taken from what the child printed, starting at its last non-empty line.
      if (last != std::string::npos) why += " (" + said.substr(said.rfind('\n', last) + 1, last) + ")";
    }
    ftp_.reset();
    out_ << "   FTP: skipped, " << why << '\n';
    return;
  }
  const auto server = "127.0.0.1:" + output->substr(at + 9, output->find(' ', at + 9) - at - 9);
  const std::vector<std::pair<std::string, std::string>> settings{
      {"vexup.server", server}, {"vexup.path", "/"}, {"vexup.user", "demo"}, {"vexup.password", password}};
  // Each FTP setting goes both to this process's configuration and to the environment the nodes
  // are started with.
  for (const auto& [key, value] : settings) {
    ktv::Config::set(key, value);
    nodeEnvironment_.push_back(setting(key, value));
  }
  out_ << "   FTP for the job files on " << server << " (pyftpdlib, fresh password)\n";
}

// K `ktv jobs slave` processes, reaching the table service through their environment (the secret
// never goes on a command line).
void DemoRun::startJobNodes() {
  step(2, "nodes",
       std::to_string(options_.nodes) + " job nodes of class \"hash\"" +
           (options_.chaos ? ", one killed while it holds a job" : ""));
  const auto started = Clock::now();
  for (int node = 0; node < options_.nodes; ++node) {
    std::vector<std::string> arguments{"jobs", "slave",  "--class",
                                       "hash", "--name", "demo node " + std::to_string(node + 1)};
    // Under --chaos each job takes a second, so that the node killed is surely still holding it.
    if (options_.chaos && options_.nodes > 1) arguments.insert(arguments.end(), {"--slow", "1"});
    auto process = ktvsvc::testing::ChildProcess::start(selfPath().string(), arguments,
                                                        {.environment = nodeEnvironment_});
    // Each node has 20 s to print its first line, which must contain "waiting as ADDRESS".
    const auto said = process ? process->waitForOutput("\n", std::chrono::seconds(20)) : std::nullopt;
    const auto at = said ? said->find("waiting as ") : std::string::npos;
    if (at == std::string::npos) {
      out_ << "   node " << node + 1 << " did not start\n";
      if (process) process->stop(SIGKILL);
      // A null entry keeps the index in nodes_ equal to the node's number minus one.
      nodes_.push_back(nullptr);
      continue;
    }
    // "waiting as " is 11 characters long, so the address is the rest of that line. nodeIndex_
    // maps it back to the node, which lets a job's executorId be matched.
    const auto address = said->substr(at + 11, said->find('\n', at) - at - 11);
    nodeIndex_[address] = node;
    out_ << "   node " << node + 1 << ": waiting as " << address << '\n';
    nodes_.push_back(std::move(process));
  }
  // One job counter per configured node, counting nodes that failed to start as well.
  jobsPerNode_.assign(static_cast<std::size_t>(options_.nodes), 0);
  addTime("starting job nodes", Clock::now() - started);
}

bool DemoRun::watchAndProcess() {
  step(3, "watch", std::to_string(options_.files) + " files into " + inbox_.string());
  step(4, "files", "the remote file manager hashes, zips and uploads each stable file to the object store");
  const auto started = Clock::now();
  ktv::DispatchQueue worker("demo.files");
  bool timedOut = false;

  ktv::KTWatchFolder::Options watchOptions;
  watchOptions.url = ktv::URL(inbox_);
  watchOptions.pollingInterval = kPollingSeconds;
  watchOptions.modificationDateInterval = kSettleSeconds;
  // Runs for each stable file. The time from the end of the write to this report is charged as a
  // polling wait, and the work then moves to the worker so hashing does not hold up the watcher.
  watchOptions.newFileCallback = [this, &worker](const ktv::URL& url) {
    const auto reportedAt = Clock::now();
    const auto name = url.path().filename().string();
    if (const auto written = [&]() -> std::optional<Clock::time_point> {
          std::lock_guard lock(mutex_);
          const auto found = writtenAt_.find(name);
          return found == writtenAt_.end() ? std::nullopt : std::optional(found->second);
        }()) {
      addTime("polling waits (written to stable)", reportedAt - *written);
    }
    worker.async([this, path = url.path()] { processFile(path); });
  };
  auto watch = std::make_unique<ktv::KTWatchFolder>(std::move(watchOptions));

  std::atomic<bool> stopWriting{false};
  std::jthread writer([this, &stopWriting] { writeFiles(stopWriting); });
  // The run loop ends in one of three ways: onRemoteUpdate stops it when every file has finished,
  // this deadline stops it, or interrupt() stops it.
  auto deadline = ktv::RunLoop::main().schedule(options_.timeoutSeconds, [&timedOut] {
    timedOut = true;
    ktv::RunLoop::main().stop();
  });
  if (!interrupted_) ktv::RunLoop::main().run();
  // The writer is stopped and joined, and the watcher is destroyed so no further callbacks queue
  // work. The empty sync call on the worker then comes before the worker goes out of scope.
  deadline.cancel();
  stopWriting = true;
  writer.join();
  watch.reset();
  worker.sync([] {});
  addTime("watch and files (wall clock)", Clock::now() - started);

  if (timedOut) ktvtool::printError("the files were not all processed within the time limit");
  std::lock_guard lock(mutex_);
  const auto finished =
      std::count_if(results_.begin(), results_.end(), [](const FileResult& f) { return f.finished; });
  // The step succeeds only when every one of options_.files files reached a finished state.
  return !timedOut && !interrupted_ && finished == options_.files;
}

// Media-like files: random bytes (they do not compress, like encoded video). Every fourth file is
// written slowly, in four pieces, so that the watcher must wait for it to settle.
void DemoRun::writeFiles(const std::atomic<bool>& stop) {
  // The fixed seed makes every run write the same bytes. Random data does not compress, so the
  // zipped size stays close to the original.
  std::mt19937_64 random(42);
  for (int i = 0; i < options_.files && !stop; ++i) {
    const auto name = fileName(i);
    const auto size = fileSize(i, options_.files);
    // Files 4, 8, 12 and so on (i = 3, 7, 11) are the slow ones.
    const bool slow = i % 4 == 3;
    const auto started = Clock::now();
    std::ofstream file(inbox_ / name, std::ios::binary);
    // 8192 words, so at most 64 KiB per write call.
    std::vector<std::uint64_t> block(1 << 13);
    // The piece size is rounded up: 10 bytes gives pieces of 3, 3, 3 and 1, and 4096 bytes gives
    // four pieces of 1024.
    const std::uint64_t pieceSize = slow ? (size + 3) / 4 : size;
    std::uint64_t written = 0;
    while (written < size && !stop) {
      const auto pieceEnd = std::min(size, written + pieceSize);
      while (written < pieceEnd) {
        for (auto& word : block) word = random();
        const auto count = std::min<std::uint64_t>(pieceEnd - written, block.size() * sizeof(block[0]));
        file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        written += count;
      }
      file.flush();
      // The pause comes between pieces, not after the last one, and `stop` is checked before each
      // piece.
      if (slow && written < size) std::this_thread::sleep_for(200ms);
    }
    file.close();
    const auto done = Clock::now();
    addTime("writing files", done - started);
    std::lock_guard lock(mutex_);
    // Recorded after close() under mutex_, where the watch callback reads it.
    writtenAt_[name] = done;
  }
}

// One stable file: the local fingerprints the later steps compare against, then the remote file
// manager's pipeline (hash, zip, upload), which reports back on the main thread.
void DemoRun::processFile(const fs::path& path) {
  if (interrupted_) return;
  FileResult result;
  result.name = path.filename().string();
  std::error_code ec;
  result.bytes = fs::file_size(path, ec);
  const auto hashStarted = Clock::now();
  // Three fingerprints are taken. The segmented Murmur hash is compared with the table row, the
  // whole-file Murmur hash with the node's answer, and the MD5 with the remote manager and the
  // share download. A fingerprint that fails stays empty.
  if (auto digest = ktv::KTMurmurHash::parallelHash(path, 0, kSegment).get()) result.digest = *digest;
  try {
    result.wholeDigest = ktv::KTMurmurHash::hash(path, 0);
  } catch (const std::system_error&) {
  }
  result.md5 = ktv::KTId::md5File(path).value_or("");
  addTime("local fingerprints", Clock::now() - hashStarted);

  const auto remote = manager_->add(path, "ktv demo inbox");
  {
    std::lock_guard lock(mutex_);
    result.remoteId = remote.id;
    result.started = result.stageStarted = Clock::now();
    // A file reported again replaces its earlier entry by name, so results_ keeps one entry per
    // file.
    const auto known = std::find_if(results_.begin(), results_.end(),
                                    [&](const FileResult& r) { return r.name == result.name; });
    if (known != results_.end()) {
      *known = result;  // reported again after a change: the newest content counts
    } else {
      results_.push_back(result);
    }
  }
  // The pipeline may have ended before the record was known here.
  ktv::DispatchQueue::main().async([this] { onRemoteUpdate(); });
}

// Called by the manager's update callback and by the call processFile posts. For each open file it
// charges the time spent in the previous stage, marks the file finished once it is synced or no
// longer busy, and stops the run loop once the finished count reaches options_.files.
void DemoRun::onRemoteUpdate() {
  using Status = ktv::KTRemoteFile::Status;
  std::lock_guard lock(mutex_);
  if (!manager_) return;
  const auto now = Clock::now();
  int finished = 0;
  for (auto& file : results_) {
    // Finished files are no longer looked up, so their stage and result stay fixed.
    const auto remote = file.finished ? std::nullopt : manager_->getRemoteFile(file.remoteId);
    if (remote) {
      if (remote->status != file.stage) {
        if (file.stage != Status::idle) {
          addTimeLocked("remote file manager " + std::string(ktv::KTRemoteFile::caseName(file.stage)),
                        now - file.stageStarted);
        }
        file.stage = remote->status;
        file.stageStarted = now;
      }
      const bool synced = remote->status == Status::sync;
      if (synced || !manager_->isBusy(file.remoteId)) {
        file.finished = true;
        // The zipped size is used, falling back to the plain size, then to 0.
        file.zipBytes =
            static_cast<std::uint64_t>(remote->zippedFileSize.value_or(remote->fileSize.value_or(0)));
        // A wrong MD5 counts as a mismatch when step 6 lists the files back.
        file.ok = synced && remote->b2FileId && remote->hash == file.md5 && !file.md5.empty();
      }
      printProgress(file, *remote);
    }
    if (file.finished) ++finished;
  }
  if (finished == options_.files) ktv::RunLoop::main().stop();
}

// One line per file: percentage, speed, stage and the remaining time in words; updated in place on
// a terminal, else printed once when the file is done.
void DemoRun::printProgress(const FileResult& file, const ktv::KTRemoteFile& remote) {
  // Off a terminal, only the final line of each file is printed.
  if (!interactive_ && !file.finished) return;
  const double fraction = file.finished ? 1.0 : overallFraction(remote);
  // The 1 µs floor prevents a division by zero in the speed.
  const double elapsed = std::max(1e-6, seconds(Clock::now() - file.started));
  const double speed = static_cast<double>(file.bytes) * fraction / elapsed;
  // Linear extrapolation: 2 s elapsed at a fraction of 0.25 leaves 2·0.75/0.25 = 6 s.
  const double remaining = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
  const std::string stage = file.finished ? (file.ok ? "stored" : "FAILED")
                                          : std::string(ktv::KTRemoteFile::displayString(remote.status));
  std::string state = "starting";
  if (file.finished && file.ok) {
    state = "done";
  } else if (file.finished) {
    state = remote.status == ktv::KTRemoteFile::Status::sync
                ? "MD5 differs"
                : "stopped at " + std::string(ktv::KTRemoteFile::displayString(remote.status));
  } else if (fraction > 0) {
    state = ktv::DiscorsiveETA::getString(remaining);
  }
  std::ostringstream line;
  line << "   " << std::left << std::setw(14) << file.name << std::right << std::setw(4)
       << static_cast<int>(fraction * 100) << "%  " << std::setw(10) << megabytes(speed) << "/s  "
       << std::left << std::setw(10) << stage << ' ' << state;
  // "\r\033[K" returns to the start of the line and clears it, so the next update overwrites the
  // previous one.
  out_ << (interactive_ ? "\r\033[K" : "") << line.str() << (file.finished ? "\n" : "");
  out_.flush();
}

// This process as KTAN master: one "hash" job per file, shared out to the step 2 nodes; every
// status change is printed in its display text. With --chaos the node that holds a job picked at
// random (in the first half of the batch) is killed once; the job's timeout gives it to another node.
bool DemoRun::shareJobs() {
  step(5, "jobs", "the batch as \"hash\" jobs for " + std::to_string(options_.nodes) + " nodes");
  const auto started = Clock::now();
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& file : results_) names.push_back(file.name);
  }
  // From here on the print sink drops every line.
  ktv::setPrintSink([](std::string_view) {});  // the jobs layer's own traces
  auto master = ktv::KTAN::make({.displayName = "ktv demo",
                                 .className = std::string(ktv::KTANHashUnit::kClassName),
                                 .appId = "ktv.jobs",
                                 .um4UserId = "master_" + ktv::KTId::newId("", "", true)});
  std::mutex mutex;
  std::condition_variable finished;
  int answered = 0;
  bool failed = false;
  bool killed = false;
  std::random_device device;
  // A random 1-based job in the first half of the batch: 10 files give 1 to 5, and 1 file gives 1.
  const int chaosJob =
      std::uniform_int_distribution<int>(1, std::max(1, static_cast<int>(names.size()) / 2))(device);
  // Time each job spent in each status, summed over the jobs: shows what the message polls cost.
  std::map<std::string, std::pair<ktv::KTAN::Job::Status, Clock::time_point>> stages;
  master->setJobObserver([&](const ktv::KTAN::Job& job) {
    const auto node = job.executorId ? nodeIndex_.find(*job.executorId) : nodeIndex_.end();
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (const auto stage = stages.find(job.id); stage != stages.end()) {
      addTimeLocked("jobs " + std::string(ktv::KTAN::Job::displayText(stage->second.first)),
                    now - stage->second.second);
    }
    stages[job.id] = {job.status, now};
    // Segments count from 1, so the file's name is at segment − 1 in names.
    out_ << "   job " << job.segment << "/" << job.segmentCount << " ("
         << names[static_cast<std::size_t>(job.segment - 1)]
         << (node != nodeIndex_.end() ? ", node " + std::to_string(node->second + 1) : std::string())
         << "): " << ktv::KTAN::Job::displayText(job.status) << '\n';
    // At most one node is killed, only with more than one node, and only once the chosen job is
    // waiting on a known node.
    if (options_.chaos && options_.nodes > 1 && node != nodeIndex_.end() && !killed &&
        job.segment == chaosJob && job.status == ktv::KTAN::Job::Status::remoteWaiting) {
      killed = true;
      victim_ = node->second;
      nodes_[static_cast<std::size_t>(victim_)]->stop(SIGKILL);
      out_ << "   node " << victim_ + 1 << " killed while it holds job " << job.segment
           << "; the job goes to another node\n";
    }
    out_.flush();
  });
  const auto batch = "demo_" + ktv::KTId::newId("", "", true);
  const int count = static_cast<int>(names.size());
  std::vector<std::shared_ptr<ktv::KTAN::Job>> jobs;
  for (int segment = 0; segment < count; ++segment) {
    // Job ids are batch_segment, and segments count from 1 to count. Under --chaos the 8 s job
    // timeout hands a killed node's job on soon; otherwise jobs get 60 s.
    jobs.push_back(std::make_shared<ktv::KTAN::Job>(
        batch + "_" + std::to_string(segment), std::string(ktv::KTANHashUnit::kClassName), batch, segment + 1,
        count, "", "", std::vector<fs::path>{inbox_ / names[static_cast<std::size_t>(segment)]},
        options_.chaos ? 8.0 : 60.0,
        [&, segment](const std::optional<std::string>& parameters, const std::vector<fs::path>&,
                     const std::optional<std::string>& error) {
          // "<file name> <md5> <murmur hash>"
          const auto text = parameters.value_or("");
          // The digest is the last space-separated word of the answer. Any newline in it is cut
          // off below, and a failed job stores an empty digest.
          const auto last = text.find_last_of(' ');
          const auto digest = last == std::string::npos ? std::string() : text.substr(last + 1);
          {
            std::lock_guard lock(mutex_);
            auto& file = results_[static_cast<std::size_t>(segment)];
            file.nodeDigest = error ? std::string() : digest.substr(0, digest.find('\n'));
          }
          // The local mutex guards answered and failed, which this wait loop reads.
          std::lock_guard lock(mutex);
          failed = failed || error.has_value();
          ++answered;
          finished.notify_all();
        }));
  }
  master->submit(jobs);
  {
    std::unique_lock lock(mutex);
    // The wait runs in 200 ms slices so that interrupted_ and the deadline are rechecked even
    // without an answer.
    const auto deadline = Clock::now() + std::chrono::duration<double>(options_.timeoutSeconds);
    while (answered != count && !interrupted_ && Clock::now() < deadline) finished.wait_for(lock, 200ms);
  }
  // Which node did each job, as the job board says.
  for (const auto& job : master->jobsForListing()) {
    const auto node = job->executorId ? nodeIndex_.find(*job->executorId) : nodeIndex_.end();
    if (node == nodeIndex_.end()) continue;
    std::lock_guard lock(mutex_);
    results_[static_cast<std::size_t>(job->segment - 1)].node = node->second;
    ++jobsPerNode_[static_cast<std::size_t>(node->second)];
  }
  master.reset();
  addTime("job round trips", Clock::now() - started);
  std::lock_guard lock(mutex);
  // Read under the local mutex, which answers may still update.
  if (answered != count) ktvtool::printError(std::to_string(count - answered) + " jobs not done");
  return answered == count && !interrupted_;
}

bool DemoRun::recordAndListBack() {
  step(6, "table", "a row per file, the remote file list and the bucket, listed back and compared");
  const auto started = Clock::now();
  const std::string table = "demoFiles";
  ktv::GPDB writer("ktv.demo", std::string(ktv::GPDB::allUserId), "demo", std::nullopt, std::nullopt, true);
  std::vector<FileResult> files;
  {
    std::lock_guard lock(mutex_);
    files = results_;
  }
  // Rows of an earlier run (a PostgreSQL database outlives the run's folder) go first.
  bool written = writer.delete_(table, "");
  for (const auto& file : files) {
    ktv::GPDB::NewRecord record;
    record.table = table;
    record.id = file.name;
    record.str0 = file.name;
    record.str1 = file.digest;
    record.num0 = static_cast<std::int64_t>(file.bytes);
    // The write comes before `&&`, so every row is written even after an earlier failure.
    written = writer.newRecord(record) && written;
  }
  // Another installation of the same application: its own client objects, nothing cached.
  ktv::GPDB reader("ktv.demo", std::string(ktv::GPDB::allUserId), "demo", std::nullopt, std::nullopt, true);
  const auto rows = reader.select(table, "");
  // A second manager for the same owner and bucket lists the remote files as another client would,
  // after its table calls have finished.
  auto otherManager = ktv::KTRemoteFileManager::make(manager_->ownerId, bucket_);
  otherManager->waitForTableCalls();
  const auto remoteFiles = otherManager->remoteFileList();
  otherManager.reset();
  std::set<std::string> objectIds;
  // Only the ids of the objects in the bucket are kept, for the check below.
  if (const auto objects = ktv::B2::listFiles(bucket_.id)) {
    for (const auto& [name, id] : *objects) objectIds.insert(id);
  }
  addTime("table round trips", Clock::now() - started);

  std::lock_guard lock(mutex_);
  for (auto& file : results_) {
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.str0 == file.name; });
    if (row != rows.end()) file.listedDigest = row->str1;
    const auto remote = std::find_if(remoteFiles.begin(), remoteFiles.end(),
                                     [&](const ktv::KTRemoteFile& r) { return r.id == file.remoteId; });
    // A file counts as stored only when it is synced, its remote MD5 equals the local one, and its
    // object id is actually listed in the bucket.
    const bool stored = remote != remoteFiles.end() && remote->status == ktv::KTRemoteFile::Status::sync &&
                        remote->hash == file.md5 && remote->b2FileId && objectIds.contains(*remote->b2FileId);
    // With no nodes, the node digest is not compared.
    const bool jobMatched = options_.nodes == 0 || file.nodeDigest == file.wholeDigest;
    // A single mismatch line covers every failed check on one file.
    if (!file.ok || !stored || file.listedDigest != file.digest || file.digest.empty() || !jobMatched) {
      mismatch(file.name + (file.ok && stored ? "" : " (not stored)") + ": local " + file.digest + ", node " +
               file.nodeDigest + ", listed " + file.listedDigest);
    }
  }
  out_ << "   " << rows.size() << " rows, " << remoteFiles.size() << " remote files and " << objectIds.size()
       << " objects listed back, " << mismatches_ << " mismatches\n";
  // The result reflects only whether the table writes succeeded. Differences found count as
  // mismatches and set the exit status through mismatches_.
  return written;
}

// One file ingested into a share app's folder, uploaded to the bucket and shared with a new group;
// then, as another installation would, the group's files are listed from the table service and
// the file is downloaded from its address and compared.
bool DemoRun::publishShare() {
  step(7, "share", "one file published to a group and listed back");
  const auto started = Clock::now();
  FileResult file;
  {
    std::lock_guard lock(mutex_);
    file = results_.front();
  }
  // Set before the share app is created so that its folder is placed under the demo's root.
  ktv::Config::set("share.root", shareRoot_.string());
  const auto now = std::chrono::system_clock::now();
  ktv::KTShareApp app(ktv::KTId::newId("KTShare-App"), "ktv demo", "demo", "DEMO", "demo", "", bucket_, now,
                      now);
  // The members' password is fresh and never shown; the group's row keeps only its digest.
  const ktv::KTShareGroup group(ktv::KTId::newId("KTShare-Group"), "demo group", freshSecret(), "ktv demo");
  // Ingesting starts only once the group row is saved; otherwise `shared` stays empty.
  const auto shared = group.saveToGPDB() ? app.ingestAndUpload(inbox_ / file.name, group.id) : std::nullopt;

  const auto loaded = ktv::KTShareGroup::load(group.id);
  const auto listed = loaded ? loaded->allFiles() : std::vector<ktv::KTShareFile>{};
  const auto entry = std::find_if(listed.begin(), listed.end(),
                                  [&](const ktv::KTShareFile& f) { return shared && f.id == shared->id; });
  std::string downloadedMd5;
  if (entry != listed.end()) {
    // The MD5 of the downloaded body is taken only for a 200 response; otherwise it stays empty
    // and cannot match.
    const auto response = ktv::HttpSession::shared().perform({.url = entry->sharing.url}, "ktv demo");
    if (response && response->status == 200) {
      downloadedMd5 = ktv::KTId::md5(
          std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    }
  }
  addTime("sharing", Clock::now() - started);

  std::lock_guard lock(mutex_);
  // Checked in order: not published, then not listed, then MD5 differences. Only the first failing
  // check is reported.
  if (!shared) {
    mismatch(file.name + ": not published");
  } else if (entry == listed.end()) {
    mismatch(file.name + ": published as " + shared->id + " but not listed in the group");
  } else if (entry->fileSpecs.md5 != file.md5 || downloadedMd5 != file.md5) {
    mismatch(file.name + ": shared MD5 " + entry->fileSpecs.md5 + ", downloaded " + downloadedMd5 +
             ", local " + file.md5);
  } else {
    out_ << "   " << file.name << " published as " << shared->id << " to \"" << group.name << "\", "
         << listed.size() << " file listed in the group, downloaded again and matched\n";
  }
  // A published file lets the step succeed even with a mismatch, which is reflected in the exit
  // status instead.
  return shared.has_value();
}

void DemoRun::printSummary(bool complete) {
  std::lock_guard lock(mutex_);
  std::uint64_t bytes = 0;
  std::uint64_t zipBytes = 0;
  for (const auto& file : results_) {
    bytes += file.bytes;
    zipBytes += file.zipBytes;
  }
  out_ << "== summary\n";
  out_ << "   files:      " << results_.size() << " of " << options_.files << '\n';
  out_ << "   bytes:      " << bytes << " (" << megabytes(static_cast<double>(bytes)) << "), zipped "
       << zipBytes << '\n';
  // run() always adds "total" before calling this, so the lookup finds a value.
  out_ << "   seconds:    " << std::fixed << std::setprecision(2) << seconds(times_["total"]) << '\n';
  out_ << "   jobs:       ";
  for (std::size_t node = 0; node < jobsPerNode_.size(); ++node) {
    out_ << (node ? ", " : "") << "node " << node + 1 << ": " << jobsPerNode_[node];
  }
  out_ << '\n';
  out_ << "   mismatches: " << mismatches_ << '\n';
  out_ << "   result:     " << (complete && mismatches_ == 0 ? "OK" : "FAILED") << '\n';
  out_ << "== where the time went (seconds; work on the worker overlaps the wall clock)\n";
  for (const auto& category : timeOrder_) {
    // "total" is left out here because it is printed above.
    if (category == "total") continue;
    out_ << "   " << std::left << std::setw(36) << category << std::right << std::setw(8) << std::fixed
         << std::setprecision(2) << seconds(times_[category]) << '\n';
  }
  out_.flush();
}

}  // namespace ktvtool::demo
