/*
 * Spreads jobs of one application over nodes that act as master or slave. A master uploads a job's
 * input files through KTANFileStore, posts the job as a kJobTable row, picks slaves from
 * kUnitTable announcements and offers the job by KT4 message. The slave accepts or refuses, writes
 * progress to the job row, runs its execution unit and sends back results or an error. Under
 * mutex_, offered_, busy_, coolDown_, lostBy_ and generation_ track offers and holders.
 * Generation-checked follow-ups withdraw unanswered offers and reclaim jobs from silent nodes, and
 * a periodic loop mirrors progress and re-offers waiting jobs.
 */
#include "ktvantor/messaging/KTAN.hpp"

#include "ktvantor/messaging/XMessages.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/core/KTCustomLog.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/UserDefaults.hpp"
#include "ktvantor/remote/VexUp.hpp"
#include "ktvantor/tasks/KTDispatch.hpp"
#include "ktvantor/tasks/Queue.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <chrono>

namespace ktv {
namespace {

// Indexed by the Status value, so the order must match the enum. rawValue writes these texts into
// unit rows, and dispatchPending compares against the slaveWaiting text.
constexpr std::array<std::string_view, 4> kStatusTexts = {"Idle", "Executing as Master", "Executing as Slave",
                                                          "Slave Waiting"};
// Display text per Job::Status value, in the same order as kJobCases.
constexpr std::array<std::string_view, 11> kJobTexts = {"Waiting",
                                                        "Uploading File",
                                                        "Posting",
                                                        "Posted",
                                                        "Remote Waiting",
                                                        "Remote Downloading",
                                                        "Remote Executing",
                                                        "Local Executing",
                                                        "Remote Posting Results",
                                                        "Local Downloading Results",
                                                        "Done"};
// Case names written to STR2 of a job row, indexed by the Job::Status value that goes into NUM0.
constexpr std::array<std::string_view, 11> kJobCases = {"toDo",
                                                        "uploadingFiles",
                                                        "posting",
                                                        "posted",
                                                        "remoteWaiting",
                                                        "remoteDownloadingFiles",
                                                        "remoteExecuting",
                                                        "localExecuting",
                                                        "remoteUploadingResults",
                                                        "localDownloadingResults",
                                                        "done"};
// The submit request message lives 5 s longer than this wait, so it can still be read while the
// master waits for the answer.
constexpr double kFollowUpDelay = 10;    // seconds before an unanswered request is checked
// Also the cool-down, in seconds, given to a node that let a job time out.
constexpr std::int64_t kUnitFresh = 30;  // seconds an announcement counts as current
// The prefix of a remote path tells download and remove which store holds the file: a blob id or
// an FTP name.
constexpr std::string_view kBlobPrefix = "gpdbdata:";
constexpr std::string_view kFtpPrefix = "ftp:";

std::int64_t nowSeconds() {
  return gpdb::secondsOf(std::chrono::system_clock::now());
}
// Milliseconds since the epoch, the unit of Job::timeStamp, acceptedAt and the coolDown_
// deadlines.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
void trace(const std::string& line) {
  KTCustomLogVC::log(line, false);
}

// The buffer is zero-filled and one byte less than its size is passed, so the name always ends
// with a terminator. On failure "localhost" is used.
std::string hostName() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

// The FTP name of a remote path: one path component "<id>_<file name>", or nothing.
std::optional<std::string> ftpName(const std::string& remotePath) {
  // Only names that xmSafeFileName leaves unchanged and that have a usable file name after the
  // first '_' are accepted: "ftp:abc_report.txt" yields "abc_report.txt", while "ftp:report.txt"
  // yields nothing.
  if (!remotePath.starts_with(kFtpPrefix)) return std::nullopt;
  auto name = remotePath.substr(kFtpPrefix.size());
  const auto separator = name.find('_');
  if (xmSafeFileName(name) != name || separator == std::string::npos ||
      !xmSafeFileName(name.substr(separator + 1))) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

// ---- Files ----

KTANFileStore::KTANFileStore(const std::string& appId) : data_(appId) {
  // FTP storage is used only when vexup.server is configured. Otherwise ftp_ stays empty and every
  // upload goes to the blob store.
  if (!Config::get("vexup.server", "").empty()) {
    ftp_ = VexUp::setup(std::nullopt, Config::get("ktan.filePath", "/public_html/repository/ktan/"));
  }
}

std::optional<std::string> KTANFileStore::upload(const std::filesystem::path& file) {
  if (!ftp_) {
    // Without FTP the file becomes a blob, and its id is returned behind kBlobPrefix.
    auto blob = data_.storeFile(file);
    if (!blob) return std::nullopt;
    return std::string(kBlobPrefix) + *blob;
  }
  const auto name = xmSafeFileName(file.filename().string());
  if (!name) return std::nullopt;
  // A fresh id before the '_' keeps equal file names from colliding on the server; download strips
  // it off again.
  const auto remote = KTId::newId("", "", true) + "_" + *name;
  if (!ftp_->uploadFileResult(file.string(), remote).success) return std::nullopt;
  return std::string(kFtpPrefix) + remote;
}

std::optional<std::filesystem::path> KTANFileStore::download(const std::string& remotePath,
                                                             const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (remotePath.starts_with(kBlobPrefix)) {
    const auto blobId = remotePath.substr(kBlobPrefix.size());
    auto blob = data_.getData(blobId);
    // The local name is the blob's stored file name, or its id when it has none, after sanitizing.
    // An unknown blob or an unusable name gives nullopt.
    const auto name = blob ? xmSafeFileName(blob->fileName.value_or(blobId)) : std::nullopt;
    if (!name || !data_.downloadFile(blobId, folder / *name)) return std::nullopt;
    return folder / *name;
  }
  const auto name = ftpName(remotePath);
  if (!ftp_ || !name) return std::nullopt;
  // Only the part after the first '_' is kept: "abc_report.txt" is saved as report.txt in the
  // folder.
  const auto local = folder / name->substr(name->find('_') + 1);
  if (!ftp_->downloadFile(*name, local.string()).success) {
    // A partial file is removed so a failed download leaves nothing behind.
    std::filesystem::remove(local, ec);
    return std::nullopt;
  }
  return local;
}

bool KTANFileStore::remove(const std::string& remotePath) {
  if (remotePath.starts_with(kBlobPrefix)) return data_.removeData(remotePath.substr(kBlobPrefix.size()));
  const auto name = ftpName(remotePath);
  // A path of neither form, or an FTP path while ftp_ is empty, gives false.
  return ftp_ && name && ftp_->deleteRemoteFile(*name).success;
}

void KTANFileStore::removeAll(const std::vector<std::string>& remotePaths) {
  // Best effort: each path is tried, and failures are ignored.
  for (const auto& path : remotePaths) (void)remove(path);
}

// ---- Hash unit ----

KTANExecutionUnit::Result KTANHashUnit::execute(const std::string& className,
                                                const std::string& /*parameters*/,
                                                const std::vector<std::filesystem::path>& inputFiles,
                                                const std::filesystem::path& /*workFolder*/) {
  // Produces one line per input file, "name md5 murmur". The first file that cannot be hashed
  // returns at once with an error and without setting ok.
  Result result;
  if (className != kClassName) {
    result.error = "unknown class " + className;
    return result;
  }
  for (const auto& file : inputFiles) {
    auto md5 = KTId::md5File(file);
    std::string murmur;
    try {
      murmur = KTMurmurHash::hash(file, 0);
    } catch (const std::exception&) {
      md5.reset();
    }
    if (!md5) {
      result.error = "cannot read " + file.filename().string();
      return result;
    }
    result.resultParameters += file.filename().string() + " " + *md5 + " " + murmur + "\n";
  }
  result.ok = true;
  return result;
}

// ---- Texts ----

std::string_view KTAN::rawValue(Status status) {
  // No range check, so status must be one of the four values kStatusTexts covers.
  return kStatusTexts[static_cast<std::size_t>(status)];
}

std::string KTAN::statusImageName(Status status) {
  // A status value of 2, for example, gives "KTAN_Status_00002".
  return "KTAN_Status_0000" + std::to_string(static_cast<int>(status));
}

std::string_view KTAN::Job::displayText(Status status) {
  return kJobTexts[static_cast<std::size_t>(status)];
}
std::string_view KTAN::Job::caseName(Status status) {
  return kJobCases[static_cast<std::size_t>(status)];
}

// ---- Job ----

KTAN::Job::Job(std::string id, std::string className, std::string batchName, int segment, int segmentCount,
               std::string ownerId, std::string parameters, std::vector<std::filesystem::path> fileUrlList,
               double timeout, Callback callback)
    : id(std::move(id)),
      className(std::move(className)),
      batchName(std::move(batchName)),
      segment(segment),
      segmentCount(segmentCount),
      ownerId(std::move(ownerId)),
      parameters(std::move(parameters)),
      fileUrlList(std::move(fileUrlList)),
      timeStamp(nowMillis()),
      timeout(timeout),
      callback(std::move(callback)) {}

// Rebuilds a job from a board row with a 60 s default timeout, no callback and no local files. The
// remote paths are decoded from the row's url field; runAsSlave replaces the timeout when the row
// gives one.
KTAN::Job::Job(std::string id, std::string className, std::string batchName, int segment, int segmentCount,
               std::string ownerId, std::string parameters, const std::string& remotePathEncoded)
    : Job(std::move(id), std::move(className), std::move(batchName), segment, segmentCount,
          std::move(ownerId), std::move(parameters), {}, 60, {}) {
  remotePathList = decodeRemotePaths(remotePathEncoded);
}

std::string KTAN::Job::encodeRemotePaths(const std::vector<std::string>& paths) {
  // A path list {"ftp:a_x"} is stored as the base64 of the JSON text ["ftp:a_x"].
  return base64Encode(nlohmann::json(paths).dump());
}

std::vector<std::string> KTAN::Job::decodeRemotePaths(const std::string& encoded) {
  // Bad base64, or JSON that is not an array of strings, decodes to an empty list instead of
  // throwing.
  auto text = base64Decode(encoded);
  if (!text) return {};
  try {
    return nlohmann::json::parse(*text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// ---- Node ----

KTAN::KTAN(Options options)
    : options_(std::move(options)),
      gpdb_(options_.appId, std::string(GPDB::allUserId), "KTAN", std::nullopt, std::nullopt,
            Config::getBool("gpdb.nonsecure", false)),
      files_(options_.appId) {
  auto defaults = UserDefaults::standard();
  // The node's address, name and class are kept per application: a given value is stored, a
  // missing one read back (an address is made once).
  auto persisted = [&](std::string_view name, std::string& value) {
    // For displayName and app "demo" the key is "KTAN.displayName.demo". A given value that
    // differs from the stored one overwrites it.
    const std::string key = "KTAN." + std::string(name) + "." + options_.appId;
    if (value.empty()) {
      value = defaults->string(key);
    } else if (defaults->string(key) != value) {
      (void)defaults->set(key, PlistValue(value));
    }
  };
  persisted("displayName", options_.displayName);
  persisted("className", options_.className);
  // An explicit um4UserId is used as is and never stored. Otherwise the stored id is read, or a
  // new "ktan_" id is made and saved for the next run.
  um4UserId_ = options_.um4UserId.value_or("");
  if (!options_.um4UserId) {
    persisted("um4UserId", um4UserId_);
    if (um4UserId_.empty()) {
      um4UserId_ = "ktan_" + KTId::newId("", "", true);
      persisted("um4UserId", um4UserId_);
    }
  }
  // The default work folder is named by node id under the caches folder, so two nodes on one
  // machine keep separate scratch space.
  if (options_.workFolder.empty()) options_.workFolder = folders::caches() / "KTAN" / um4UserId_;
}

std::shared_ptr<KTAN> KTAN::make(Options options) {
  // start needs weak_from_this, which works only once a shared_ptr owns the node, so it runs here
  // and not in the constructor.
  std::shared_ptr<KTAN> node(new KTAN(std::move(options)));
  node->start();
  return node;
}

void KTAN::start() {
  // Since connect is false, make itself schedules no poll. Polling starts with setState below,
  // after the handler is in place.
  um4_ = KT4::make(options_.appId, um4UserId_, false);
  // Stale rows of an earlier run: messages to this node and its own jobs.
  (void)um4_->deleteAllMessages();
  (void)gpdb_.delete_(std::string(kJobTable), "STR0='" + gpdb::quoted(um4UserId_) + "' ");
  std::weak_ptr<KTAN> weak = weak_from_this();
  um4_->setMessageHandler([weak](const KT4::Message& m) {
    if (auto self = weak.lock()) self->handleMessage(m);
  });
  // This state polls once per second.
  um4_->setState(KT4::State::highFrequencyIdle);
  // Jobs posted while no node was free are offered as nodes come and go.
  idlePressureQueue_.loop(2, [weak] {
    if (auto self = weak.lock()) {
      // readBoard copies slave progress into jobList_, and dispatchPending offers jobs still
      // waiting. The weak pointer keeps the loop from holding the node alive.
      self->readBoard();
      self->dispatchPending();
    }
  });
}

KTAN::~KTAN() {
  // Clearing enabled_ first makes any queued dispatchPending or followUp return at once. Both
  // loops then stop and KT4 stops polling.
  enabled_ = false;
  idleXUPressureQueue_.stop();
  idlePressureQueue_.stop();
  if (um4_) um4_->setState(KT4::State::disconnected);
}

KTAN::Status KTAN::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void KTAN::setErrorHandler(std::function<void(const Job&, const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  errorHandler_ = std::move(handler);
}

void KTAN::setJobObserver(std::function<void(const Job&)> observer) {
  std::lock_guard lock(mutex_);
  jobObserver_ = std::move(observer);
}

std::vector<std::shared_ptr<KTAN::Job>> KTAN::jobsForListing() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Job>> out;
  for (const auto& [id, job] : jobList_) out.push_back(job);
  // Shared pointers to the jobs, ordered by Job's operator<. The stable sort keeps equal jobs in
  // jobList_ order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a < *b; });
  return out;
}

std::vector<KTANExecutionUnitForNet> KTAN::sharedComputingNodes(const std::string& appId,
                                                                const std::optional<std::string>& className,
                                                                double freshSeconds) {
  // Static: opens its own store, so nodes can be listed without a node instance.
  GPDB gpdb(appId, std::string(GPDB::allUserId), "KTAN", std::nullopt, std::nullopt,
            Config::getBool("gpdb.nonsecure", false));
  // Keeps rows announced at most freshSeconds ago, newest first: now 1000 and freshSeconds 30 give
  // oldest 970, so a row stamped 969 is dropped.
  const auto oldest = nowSeconds() - static_cast<std::int64_t>(freshSeconds);
  std::vector<KTANExecutionUnitForNet> nodes;
  for (const auto& row : gpdb.select(GPDB::Criteria{.table = std::string(kUnitTable), .str1 = className})) {
    if (row.num0() < oldest) continue;
    nodes.push_back({.id = row.id,
                     .ip = row.str3,
                     .displayName = row.str0,
                     .className = row.str1,
                     .status = row.str2,
                     .lastActivityDate = Date(std::chrono::seconds(row.num0()))});
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const auto& a, const auto& b) { return a.lastActivityDate > b.lastActivityDate; });
  return nodes;
}

std::vector<std::string> KTAN::currenExecutingNodes() const {
  std::lock_guard lock(mutex_);
  // The set keeps each executor once and sorted, even when one id holds several unfinished jobs.
  std::set<std::string> nodes;
  for (const auto& [id, job] : jobList_) {
    if (job->executorId && job->status != Job::Status::done) nodes.insert(*job->executorId);
  }
  return {nodes.begin(), nodes.end()};
}

// Subjects not listed here are ignored.
void KTAN::handleMessage(const KT4::Message& message) {
  if (message.subject == "KTAN.submitRequest") {
    onSubmitRequest(message);
  } else if (message.subject == "KTAN.requestAccepted") {
    onAck(message, true);
  } else if (message.subject == "KTAN.requestRefused") {
    onAck(message, false);
  } else if (message.subject == "KTAN.results") {
    onResults(message, false);
  } else if (message.subject == "KTAN.error") {
    onResults(message, true);
  }
}

// ---- Master ----

void KTAN::setJobStatus(const std::shared_ptr<Job>& job, Job::Status status, bool writeRow) {
  // Status, observer and snapshot are taken under mutex_. The row write and the observer call run
  // after the lock is released, so an observer may call back into the node. writeRow false leaves
  // the job row as it is.
  std::function<void(const Job&)> observer;
  Job snapshot = [&] {
    std::lock_guard lock(mutex_);
    job->status = status;
    observer = jobObserver_;
    return *job;
  }();
  if (writeRow) writeJobRow(snapshot);
  if (observer) observer(snapshot);
  KTDispatch::notify(std::string(kNotification));
}

// Job row layout: owner in STR0, executor in STR1, case name in STR2 with the numeric status in
// NUM0, class in STR3, batch in STR4, segment and count in NUM1/NUM2, remote paths in url, base64
// parameters in META64. runAsSlave, readBoard, writeProgress and onAck's update rely on it.
void KTAN::writeJobRow(const Job& job) {
  const auto now = std::chrono::system_clock::now();
  // The deadline is now plus the timeout: a 2.5 s timeout gives 2500 ms. runAsSlave reads the
  // timeout back as date1 minus date0.
  const auto deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(job.timeout * 1000));
  (void)gpdb_.newRecord(GPDB::NewRecord{.table = std::string(kJobTable),
                                        .id = job.id,
                                        .str0 = job.ownerId,
                                        .str1 = job.executorId.value_or(""),
                                        .str2 = std::string(Job::caseName(job.status)),
                                        .str3 = job.className,
                                        .str4 = job.batchName,
                                        .num0 = static_cast<std::int64_t>(job.status),
                                        .num1 = job.segment,
                                        .num2 = job.segmentCount,
                                        .url = Job::encodeRemotePaths(job.remotePathList),
                                        .meta64 = base64Encode(job.parameters),
                                        .date0 = now,
                                        .date1 = deadline});
}

void KTAN::submit(std::vector<std::shared_ptr<Job>> jobs) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs) {
      job->ownerId = um4UserId_;
      // A timeout of zero or less takes defaultTimeout when one is set. A job whose id is already
      // listed replaces the earlier entry.
      if (options_.defaultTimeout && job->timeout <= 0) job->timeout = *options_.defaultTimeout;
      jobList_[job->id] = job;
    }
    // Only an idle node becomes master; a waiting or working slave keeps its status.
    if (status_ == Status::idle) status_ = Status::executingAsMaster;
  }
  std::weak_ptr<KTAN> weak = weak_from_this();
  for (const auto& job : jobs) {
    Queue::execute(false, [weak, job] {
      if (auto self = weak.lock()) self->postJob(job);
    });
  }
}

void KTAN::postJob(const std::shared_ptr<Job>& job) {
  // No row is written while files upload, so the job appears on the board only once it is posted.
  setJobStatus(job, Job::Status::uploadingFiles, false);
  std::vector<std::string> remote;
  for (const auto& file : job->fileUrlList) {
    trace("KTAN.Job.uploadFile (" + job->id + ", " + file.filename().string() + ")");
    auto path = files_.upload(file);
    if (!path) {
      // Kept in uploadingFiles and tried again shortly, without the copies already made: nothing
      // is lost and nothing is left behind.
      files_.removeAll(remote);
      std::weak_ptr<KTAN> weak = weak_from_this();
      Queue::execute(kFollowUpDelay, false, [weak, job] {
        if (auto self = weak.lock()) self->postJob(job);
      });
      return;
    }
    remote.push_back(std::move(*path));
  }
  {
    std::lock_guard lock(mutex_);
    job->remotePathList = std::move(remote);
  }
  setJobStatus(job, Job::Status::posting, false);
  // Of the two steps only posted writes the row, so a slave never reads a job whose inputs are not
  // all uploaded.
  setJobStatus(job, Job::Status::posted);
  dispatchPending();
}

void KTAN::scheduleFollowUp(const std::string& jobId, double after) {
  // The follow-up carries the generation current now. Any later change bumps generation_ and turns
  // the follow-up into a no-op.
  int generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_[jobId];
  }
  std::weak_ptr<KTAN> weak = weak_from_this();
  Queue::execute(after, false, [weak, jobId, generation] {
    if (auto self = weak.lock()) self->followUp(jobId, generation);
  });
}

void KTAN::dispatchPending() {
  // Nothing is offered once the node is shutting down.
  if (!enabled_) return;
  std::vector<std::shared_ptr<Job>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobList_) {
      if (job->status == Job::Status::posted && !offered_.contains(id)) waiting.push_back(job);
    }
  }
  if (waiting.empty()) return;
  // Lower segments are offered first, then Job order within one segment.
  std::stable_sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
    return a->segment != b->segment ? a->segment < b->segment : *a < *b;
  });
  auto rows = gpdb_.select(GPDB::Criteria{.table = std::string(kUnitTable), .str1 = options_.className});
  const auto now = nowSeconds();
  const auto nowMs = nowMillis();
  std::vector<std::pair<std::shared_ptr<Job>, std::string>> requests;
  std::shared_ptr<Job> local;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> free;
    for (const auto& row : rows) {
      // A node is free when it announced "Slave Waiting" within kUnitFresh seconds, is not this
      // node, holds or was offered no job here, and has no cool-down running. A row announced 31 s
      // ago is skipped.
      const bool announced = row.str2 == rawValue(Status::slaveWaiting);
      const auto cool = coolDown_.find(row.id);
      if (row.id == um4UserId_ || !announced || now - row.num0() > kUnitFresh || busy_.contains(row.id) ||
          (cool != coolDown_.end() && cool->second > nowMs)) {
        continue;
      }
      free.push_back(row.id);
    }
    for (const auto& job : waiting) {
      // A node that let this job time out comes last: it may only have been slow, and when it is the
      // only one left the job must not wait forever.
      const auto& lost = lostBy_[job->id];
      // With A and B free and A in this job's lostBy_, B is chosen; if both are in it, A is taken
      // anyway.
      auto node =
          std::find_if(free.begin(), free.end(), [&](const std::string& n) { return !lost.contains(n); });
      if (node == free.end()) node = free.begin();
      // Once no node is free, the remaining jobs wait for the periodic loop or a later completion
      // to call again.
      if (node == free.end()) break;
      offered_[job->id] = *node;
      busy_[*node] = job->id;
      // Each offer starts a new generation, so follow-ups of earlier offers are dropped.
      ++generation_[job->id];
      requests.emplace_back(job, *node);
      free.erase(node);
    }
    // No node free for the first job left: the master runs it itself when it may.
    if (options_.executeLocally && options_.localExecutionUnit && !runningLocally_) {
      // Only a job the loop above did not offer qualifies, and runningLocally_ keeps local
      // execution to one job at a time.
      auto left = std::find_if(waiting.begin(), waiting.end(), [&](const auto& job) {
        return job->status == Job::Status::posted && !offered_.contains(job->id);
      });
      if (left != waiting.end()) {
        runningLocally_ = true;
        local = *left;
        local->executorId = um4UserId_;
        local->status = Job::Status::localExecuting;  // no longer offered
      }
    }
  }
  if (local) {
    std::weak_ptr<KTAN> weak = weak_from_this();
    Queue::execute(false, [weak, local] {
      if (auto self = weak.lock()) self->runLocally(local);
    });
  }
  for (const auto& [job, node] : requests) {
    (void)um4_->send(node, "KTAN.submitRequest", job->id, static_cast<std::int64_t>(kFollowUpDelay) + 5);
    scheduleFollowUp(job->id, kFollowUpDelay);
  }
}

// A stale generation, a missing job or a disabled node ends here. Otherwise an unanswered offer is
// withdrawn, a held job within its timeout only schedules the next check, and a held job past its
// timeout is taken back.
void KTAN::followUp(const std::string& jobId, int generation) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    auto it = jobList_.find(jobId);
    if (!enabled_ || it == jobList_.end() || generation_[jobId] != generation) return;
    job = it->second;
    const auto nowMs = nowMillis();
    if (auto asked = offered_.find(jobId); asked != offered_.end()) {
      // No answer in time: leave that node alone for a while and offer the job again.
      coolDown_[asked->second] = nowMs + static_cast<std::int64_t>(kFollowUpDelay * 1000);
      busy_.erase(asked->second);
      offered_.erase(asked);
    } else if (job->status != Job::Status::done && job->executorId) {
      // Seconds since acceptance: a job accepted 55 000 ms ago with a 60 s timeout is still in
      // time.
      const auto elapsed = static_cast<double>(nowMs - job->acceptedAt) / 1000.0;
      if (elapsed <= job->timeout) {
        ++generation_[jobId];
      } else {
        // The node went silent: the job is taken back and offered to another one.
        trace("KTAN.jobTimeout (" + jobId + ", " + *job->executorId + ")");
        lostBy_[jobId].insert(*job->executorId);
        busy_.erase(*job->executorId);
        // A silent node rests kUnitFresh seconds (30 000 ms), longer than the 10 s given for an
        // unanswered offer.
        coolDown_[*job->executorId] = nowMs + kUnitFresh * 1000;
        job->executorId.reset();
        ++generation_[jobId];
        job = nullptr;
      }
    } else {
      // A job that is done, or neither offered nor held, needs no follow-up.
      return;
    }
  }
  if (!job) {
    // Taken back from a silent node.
    std::shared_ptr<Job> back;
    {
      std::lock_guard lock(mutex_);
      back = jobList_[jobId];
    }
    // posted rewrites the board row with no executor, and dispatchPending below offers the job
    // again.
    setJobStatus(back, Job::Status::posted);
  } else if (job->executorId) {
    const auto remaining = job->timeout - static_cast<double>(nowMillis() - job->acceptedAt) / 1000.0;
    // The next check comes when the timeout would run out plus 0.25 s, but no later than 10 s: a
    // 60 s timeout with 55 s elapsed gives 5.25 s, and with 20 s elapsed gives 10 s.
    scheduleFollowUp(jobId, std::min(std::max(remaining, 0.0) + 0.25, kFollowUpDelay));
    return;
  }
  // Reached after a withdrawn offer or a reclaimed job, so the job is offered again right away.
  dispatchPending();
}

void KTAN::onAck(const KT4::Message& message, bool accepted) {
  trace("KTAN.kt4MessageHandlerSubmitJobAck (" + message.body + ", " + message.senderId +
        (accepted ? ", accepted)" : ", refused)"));
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    // The body of an answer is the job id it refers to.
    auto it = jobList_.find(message.body);
    auto asked = offered_.find(message.body);
    if (it == jobList_.end() || asked == offered_.end() || asked->second != message.senderId) {
      // An answer to an offer already withdrawn; a late acceptance is told nothing and its result
      // is ignored.
      return;
    }
    offered_.erase(asked);
    job = it->second;
    // The new generation cancels the follow-up of the offer.
    ++generation_[job->id];
    if (accepted) {
      job->executorId = message.senderId;
      job->acceptedAt = nowMillis();  // the timeout counts from acceptance
    } else {
      busy_.erase(message.senderId);
      // A refusing node is skipped for 2 s so the next dispatch tries another one.
      coolDown_[message.senderId] = nowMillis() + 2000;
    }
  }
  if (accepted) {
    setJobStatus(job, Job::Status::remoteWaiting, false);
    // Unless the new holder has already moved the row on by itself.
    const auto now = std::chrono::system_clock::now();
    (void)gpdb_.update(std::string(kJobTable),
                       "ID='" + gpdb::quoted(job->id) + "' and (NUM0<" +
                           std::to_string(static_cast<int>(Job::Status::remoteWaiting)) + " or STR1<>'" +
                           gpdb::quoted(message.senderId) + "') ",
                       GPDB::Changes{.str1 = message.senderId,
                                     .str2 = std::string(Job::caseName(Job::Status::remoteWaiting)),
                                     .num0 = static_cast<std::int64_t>(Job::Status::remoteWaiting),
                                     .date0 = now,
                                     .date1 = now + std::chrono::milliseconds(
                                                        static_cast<std::int64_t>(job->timeout * 1000))});
    // A 3 s timeout gives a check after 3.25 s. A 60 s timeout gives one after 10 s, and followUp
    // keeps checking from there.
    scheduleFollowUp(job->id, std::min(job->timeout + 0.25, kFollowUpDelay));
  } else {
    dispatchPending();
  }
}

void KTAN::onResults(const KT4::Message& message, bool error) {
  // The body is JSON with jobId and either resultParameters with resultPaths or error. A body that
  // is not JSON is dropped.
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(message.body);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  const auto jobId = body.value("jobId", "");
  trace("KTAN.kt4MessageHandlerResponse jobId = " + jobId);
  std::shared_ptr<Job> job;
  std::function<void(const Job&, const std::string&)> errorHandler;
  {
    std::lock_guard lock(mutex_);
    auto it = jobList_.find(jobId);
    // The node that holds the job finishes it. A late answer of a node that lost it by its timeout
    // still counts while nobody else holds or was offered the job; otherwise it is dropped, so the
    // job completes once.
    if (it == jobList_.end() || it->second->status == Job::Status::done) return;
    const bool holder = it->second->executorId == message.senderId;
    const bool lateButFree =
        !it->second->executorId && !offered_.contains(jobId) && lostBy_[jobId].contains(message.senderId);
    if (!holder && !lateButFree) return;
    // The late node becomes the holder, so complete releases it from busy_.
    if (lateButFree) it->second->executorId = message.senderId;
    job = it->second;
    ++generation_[jobId];  // no follow-up applies any more
    errorHandler = errorHandler_;
  }
  if (error) {
    // A missing error text becomes "error". The handler gets a snapshot taken under the lock and
    // is called outside it.
    const auto text = body.value("error", std::string("error"));
    if (errorHandler) {
      Job snapshot = [&] {
        std::lock_guard lock(mutex_);
        job->error = text;
        return *job;
      }();
      errorHandler(snapshot, text);
    }
    complete(job, std::nullopt, {}, text);
  } else {
    const auto parameters = body.value("resultParameters", "");
    trace("KTAN.kt4MessageHandlerResponse resultParameters = " + parameters);
    setJobStatus(job, Job::Status::localDownloadingResults, false);
    std::vector<std::filesystem::path> files;
    const auto folder = options_.workFolder / "results" / jobId;
    // Each result file is downloaded into workFolder/results/<jobId>, and its remote copy is
    // removed whether or not the download worked. Files that failed are left out of the list
    // passed on.
    for (const auto& remote : body.value("resultPaths", std::vector<std::string>{})) {
      if (auto file = files_.download(remote, folder)) files.push_back(std::move(*file));
      (void)files_.remove(remote);
    }
    complete(job, parameters, files, std::nullopt);
  }
}

// The results are stored and the row is marked done before the callback runs, then the input
// copies are removed. Afterwards the executor is released, the node returns to idle once every
// listed job is done, and waiting jobs are offered.
void KTAN::complete(const std::shared_ptr<Job>& job, const std::optional<std::string>& parameters,
                    const std::vector<std::filesystem::path>& files,
                    const std::optional<std::string>& error) {
  std::vector<std::string> inputs;
  {
    std::lock_guard lock(mutex_);
    job->resultParameters = parameters;
    job->resultFileUrlList = files;
    job->error = error;
    inputs = job->remotePathList;
  }
  setJobStatus(job, Job::Status::done);
  files_.removeAll(inputs);
  if (job->callback) job->callback(parameters, files, error);
  {
    std::lock_guard lock(mutex_);
    if (job->executorId) busy_.erase(*job->executorId);
    const bool allDone = std::all_of(jobList_.begin(), jobList_.end(),
                                     [](const auto& e) { return e.second->status == Job::Status::done; });
    if (allDone && status_ == Status::executingAsMaster) status_ = Status::idle;
  }
  dispatchPending();
}

// Copies progress that slaves wrote into this node's job rows for jobs held remotely. A row counts
// only if its status is past remoteWaiting, at most remoteUploadingResults and not localExecuting,
// and only if it comes from the current holder and moves the job forward. No row is written back.
void KTAN::readBoard() {
  constexpr auto first = Job::Status::remoteWaiting;
  constexpr auto last = Job::Status::remoteUploadingResults;
  std::map<std::string, std::shared_ptr<Job>> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobList_) {
      if (job->executorId && job->status >= first && job->status < last) out[id] = job;
    }
  }
  if (out.empty()) return;
  for (const auto& row : gpdb_.select(GPDB::Criteria{.table = std::string(kJobTable), .str0 = um4UserId_})) {
    auto it = out.find(row.id);
    const auto value = row.num0();
    if (it == out.end() || value <= static_cast<std::int64_t>(first) ||
        value > static_cast<std::int64_t>(last) ||
        value == static_cast<std::int64_t>(Job::Status::localExecuting)) {
      continue;
    }
    const auto status = static_cast<Job::Status>(value);
    std::function<void(const Job&)> observer;
    std::optional<Job> snapshot;
    {
      std::lock_guard lock(mutex_);
      auto& job = *it->second;
      // Only forward, and only for the node that holds the job now.
      if (job.executorId != row.str1 || job.status < first || job.status >= status) continue;
      job.status = status;
      observer = jobObserver_;
      snapshot = job;
    }
    // The observer and the notification run after the lock is released, as in setJobStatus.
    if (observer) observer(*snapshot);
    KTDispatch::notify(std::string(kNotification));
  }
}

void KTAN::runLocally(const std::shared_ptr<Job>& job) {
  trace("KTAN.startExecuting LOCAL (" + job->id + ")");
  // dispatchPending already set executorId and the status in memory; this call writes the row and
  // notifies.
  setJobStatus(job, Job::Status::localExecuting);
  const auto folder = options_.workFolder / "local" / job->id;
  std::error_code ec;
  // The folder is emptied first so files from an earlier run of the same job id do not mix in.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  trace("KTAN.Job.execute (" + job->id + ", " + job->className + ")");
  KTANExecutionUnit::Result result;
  try {
    // Uses the master's own input files, not the uploaded copies. An exception becomes the error
    // text.
    result = options_.localExecutionUnit->execute(job->className, job->parameters, job->fileUrlList, folder);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  trace("KTAN.Job.execute results: " + (result.ok ? result.resultParameters : result.error));
  std::function<void(const Job&, const std::string&)> errorHandler;
  {
    std::lock_guard lock(mutex_);
    // runningLocally_ is cleared before complete, so its dispatchPending may start the next local
    // job.
    runningLocally_ = false;
    errorHandler = errorHandler_;
  }
  if (result.ok) {
    complete(job, result.resultParameters, result.resultFiles, std::nullopt);
    return;
  }
  Job snapshot = [&] {
    std::lock_guard lock(mutex_);
    job->error = result.error;
    return *job;
  }();
  if (errorHandler) errorHandler(snapshot, result.error);
  complete(job, std::nullopt, {}, result.error);
}

// ---- Slave ----

void KTAN::setSlaveWaiting(bool waiting) {
  {
    std::lock_guard lock(mutex_);
    // Ignored while executing in either role; a slave goes back to waiting through runAsSlave's
    // finish.
    if (status_ == Status::executingAsSlave || status_ == Status::executingAsMaster) return;
    status_ = waiting ? Status::slaveWaiting : Status::idle;
  }
  // One announcement now, then one every unitAnnounceInterval while waiting. Stopping leaves a row
  // that says Idle, which dispatchPending skips.
  announce();
  std::weak_ptr<KTAN> weak = weak_from_this();
  if (waiting) {
    idleXUPressureQueue_.loop(options_.unitAnnounceInterval, [weak] {
      if (auto self = weak.lock()) self->announce();
    });
  } else {
    idleXUPressureQueue_.stop();
  }
}

void KTAN::announce() {
  const auto now = std::chrono::system_clock::now();
  (void)gpdb_.newRecord(GPDB::NewRecord{.table = std::string(kUnitTable),
                                        .id = um4UserId_,
                                        .str0 = options_.displayName,
                                        .str1 = options_.className,
                                        .str2 = std::string(rawValue(status())),
                                        .str3 = hostName(),
                                        .num0 = gpdb::secondsOf(now),
                                        .date0 = now,
                                        .date1 = now});
}

void KTAN::onSubmitRequest(const KT4::Message& message) {
  bool accept = false;
  {
    std::lock_guard lock(mutex_);
    // Switching to executingAsSlave under the same lock makes a second request arriving in the
    // meantime be refused.
    accept = status_ == Status::slaveWaiting && options_.localExecutionUnit != nullptr;
    if (accept) status_ = Status::executingAsSlave;
  }
  trace("KTAN.kt4MessageHandlerSubmitJobRequest (" + message.body + ", " + message.senderId +
        (accept ? ") OK" : ") NO!"));
  (void)um4_->send(message.senderId, accept ? "KTAN.requestAccepted" : "KTAN.requestRefused", message.body);
  if (!accept) return;
  // The new status is announced so masters stop choosing this node.
  announce();
  std::weak_ptr<KTAN> weak = weak_from_this();
  Queue::execute(false, [weak, jobId = message.body, master = message.senderId] {
    if (auto self = weak.lock()) self->runAsSlave(jobId, master);
  });
}

void KTAN::runAsSlave(std::string jobId, std::string masterId) {
  const auto acceptedAt = std::chrono::system_clock::now();
  auto answer = [&](const std::string& subject, nlohmann::json body) {
    // Every answer carries jobId, which onResults uses to find the job.
    body["jobId"] = jobId;
    (void)um4_->send(masterId, subject, body.dump());
  };
  // Every exit path goes through finish, which returns the node to slaveWaiting and announces it.
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      status_ = Status::slaveWaiting;  // ready for the next job
    }
    announce();
  };
  auto row = gpdb_.selectUnique(GPDB::Criteria{.table = std::string(kJobTable), .id = jobId});
  // Only the job's owner may hand it out.
  if (!row || row->str0 != masterId) {
    answer("KTAN.error", {{"error", "job " + jobId + " is not on the board"}});
    finish();
    return;
  }
  // The fields are read back as writeJobRow stored them. Parameters that are not valid base64
  // become empty.
  Job job(row->id, row->str3, row->str4, static_cast<int>(row->num1()), static_cast<int>(row->num2()),
          row->str0, base64Decode(row->meta64.value_or("")).value_or(""), row->url);
  // A date1 90 s after date0 gives a 90 s timeout; otherwise the 60 s default stays.
  if (row->date0() && row->date1() && *row->date1() > *row->date0()) {
    job.timeout = std::chrono::duration<double>(*row->date1() - *row->date0()).count();
  }
  // The deadline counts from acceptance on this node, not from when the row was written.
  const auto deadline = acceptedAt + std::chrono::milliseconds(static_cast<std::int64_t>(job.timeout * 1000));
  auto progress = [&](Job::Status status) {
    job.status = status;
    // Each step goes to the job row through writeProgress, where the master's readBoard picks it
    // up.
    writeProgress(job, deadline);
  };
  progress(Job::Status::remoteDownloadingFiles);
  const auto folder = options_.workFolder / "jobs" / jobId;
  std::error_code ec;
  // Fresh in and out folders for each job; the whole folder is removed on every exit path.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder / "in", ec);
  std::filesystem::create_directories(folder / "out", ec);
  for (const auto& remote : job.remotePathList) {
    trace("KTAN.Job.downloadFile (" + jobId + ", " + remote + ")");
    auto file = files_.download(remote, folder / "in");
    if (!file) {
      answer("KTAN.error", {{"error", "cannot download " + remote}});
      std::filesystem::remove_all(folder, ec);
      finish();
      return;
    }
    job.fileUrlList.push_back(std::move(*file));
  }
  progress(Job::Status::remoteExecuting);
  trace("KTAN.Job.execute (" + jobId + ", " + job.className + ")");
  KTANExecutionUnit::Result result;
  try {
    result =
        options_.localExecutionUnit->execute(job.className, job.parameters, job.fileUrlList, folder / "out");
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  trace("KTAN.Job.execute results: " + (result.ok ? result.resultParameters : result.error));
  if (result.ok) {
    progress(Job::Status::remoteUploadingResults);
    std::vector<std::string> paths;
    for (const auto& file : result.resultFiles) {
      auto path = files_.upload(file);
      if (!path) {
        files_.removeAll(paths);
        // Replaces the whole result, so the upload error is what the master receives, after the
        // copies already uploaded have been removed.
        result = {.error = "cannot upload " + file.filename().string()};
        break;
      }
      paths.push_back(std::move(*path));
    }
    if (result.ok)
      answer("KTAN.results", {{"resultParameters", result.resultParameters}, {"resultPaths", paths}});
  }
  if (!result.ok) answer("KTAN.error", {{"error", result.error}});
  std::filesystem::remove_all(folder, ec);
  finish();
}

void KTAN::writeProgress(const Job& job, Date deadline) {
  // Forward only, and only while the row is this node's or nobody's: a late write of a node that
  // lost the job cannot hide the progress of the node that holds it now.
  const auto me = gpdb::quoted(um4UserId_);
  (void)gpdb_.update(std::string(kJobTable),
                     "ID='" + gpdb::quoted(job.id) + "' and NUM0<" +
                         std::to_string(static_cast<int>(job.status)) + " and (STR1='" + me +
                         "' or STR1='') ",
                     GPDB::Changes{.str1 = um4UserId_,
                                   .str2 = std::string(Job::caseName(job.status)),
                                   .num0 = static_cast<std::int64_t>(job.status),
                                   .date0 = std::chrono::system_clock::now(),
                                   .date1 = deadline});
}

}  // namespace ktv
