/*
 * Keeps the owner's list of remote files in memory, mirrors it into rows of a GPDB table, and runs
 * each new or retried file through a pipeline that hashes, zips and uploads it to B2. Table reads
 * and writes go through a serial background queue, and pipelines run on a utility queue. The
 * in-memory list, the per-file callbacks and the running and deleted ids live in State behind one
 * mutex. Each change to a record reaches observers on the main thread, first through the per-file
 * callback and then through the global one. make builds the instance and sets the weak self
 * pointer that reload and start rely on, then starts a polling timer and loads the list.
 */
#include "ktvantor/remote/KTRemoteFileManager.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/remote/KTFileUploader.hpp"
#include "ktvantor/tasks/KTTimer.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace ktv {

namespace {

constexpr const char* kTable = "Files";

// The table client and its serial queue, shared with the blocks queued on it.
struct Tables {
  // Uses GPDB::allUserId rather than a per-user id; rows are told apart by the owner id stored in
  // str0.
  GPDB gpdb{"KTRemoteFileManager",
            std::string(GPDB::allUserId),
            "GPDB",
            std::nullopt,
            std::nullopt,
            Config::getBool("gpdb.nonsecure", false)};
  // Serial, so table calls run one at a time in the order they were queued; waitForTableCalls
  // relies on this.
  DispatchQueue queue{"works.tarvo.KTRemoteFileManager.gpdbQueue", DispatchQueue::Kind::serial,
                      QoS::background};
};

std::optional<KTRemoteFile> decodeRow(const GPDBRecord& row) {
  if (!row.meta64) return std::nullopt;
  auto text = *row.meta64;
  // Pads the stored base64 to a multiple of four: a 10-character text gains two '=', and an
  // 8-character one gains none.
  text.append((4 - text.size() % 4) % 4, '=');
  const auto bytes = base64Decode(text);
  if (!bytes) return std::nullopt;
  // Parsing without exceptions gives a discarded value on bad JSON. Converting that value then
  // throws and the row is skipped, as is any row missing a required field.
  const auto json = nlohmann::json::parse(*bytes, nullptr, false);
  try {
    return json.get<KTRemoteFile>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string lowercased(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string localTimeStamp() {
  const auto now = std::time(nullptr);
  std::tm local{};
  std::ostringstream text;
  text << std::put_time(localtime_r(&now, &local), "%Y%m%d_%H%M%S");
  return text.str();
}

void onMain(const std::function<void()>& callback) {
  if (!callback) return;
  // Runs inline when already on the main thread, so callers on main see the callback before they
  // return; otherwise the callback is queued.
  if (isMainThread()) {
    callback();
  } else {
    DispatchQueue::main().async(callback);
  }
}

// Zips the file alone (without its folders) into the owner's temporary folder; the archive, or
// nothing.
std::optional<std::filesystem::path> zipFile(const std::filesystem::path& file, const std::string& ownerId) {
  std::error_code error;
  const auto folder = KTRemoteFileManager::archiveFolder(ownerId);
  std::filesystem::create_directories(folder, error);
  const auto archive = folder / ("KT-RemoteFile_" + KTId::newId() + "_" + localTimeStamp() + ".zip");
  (void)KTShell::bash(std::nullopt, "zip", {"-r", "-j", archive.string(), file.string()});
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The archive must open, flush with fsync and have a nonzero size; otherwise any partial file is
  // removed and no archive is returned.
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  if (!flushed || std::filesystem::file_size(archive, error) == 0) {
    std::filesystem::remove(archive, error);
    return std::nullopt;
  }
  return archive;
}

// Removes the temporary archive when the pipeline step ends, whichever way.
struct ArchiveRemover {
  std::optional<std::filesystem::path> archive;
  ~ArchiveRemover() {
    std::error_code error;
    if (archive) std::filesystem::remove(*archive, error);
  }
};

}  // namespace

struct KTRemoteFileManager::State {
  Callback updateCallback;
  // Shared with the queued table blocks, which capture their own copy, so the client and its queue
  // outlive the manager while work is pending.
  std::shared_ptr<Tables> tables = std::make_shared<Tables>();
  mutable std::mutex mutex;
  std::vector<KTRemoteFile> list;
  // Per-file callbacks given to add, keyed by id; change and start look them up and pass them to
  // notify, and delete_ drops them.
  std::map<std::string, Callback> updates;
  std::set<std::string> running;  // ids whose pipeline runs in this process
  std::set<std::string> deleted;  // so that a reload read before a deletion does not bring it back
  std::optional<KTTimer> idleTimer;
};

std::shared_ptr<KTRemoteFileManager> KTRemoteFileManager::make(std::string ownerId,
                                                               B2::BucketAccessData b2BucketAccessData,
                                                               Callback updateCallback) {
  std::shared_ptr<KTRemoteFileManager> manager(
      new KTRemoteFileManager(std::move(ownerId), std::move(b2BucketAccessData), std::move(updateCallback)));
  // Set before the timer and reload run, since reload and start take their references from self_.
  manager->self_ = manager;
  B2::startAuthorization();
  std::weak_ptr<KTRemoteFileManager> weak = manager;
  // The timer holds only a weak pointer, so it never keeps the manager alive; each firing calls
  // reload while the manager exists.
  manager->state_->idleTimer.emplace("KTRemoteFileManager.idleTimer", true, pollingIdleTime, false, [weak] {
    if (auto self = weak.lock()) self->reload();
  });
  manager->reload();
  return manager;
}

KTRemoteFileManager::KTRemoteFileManager(std::string ownerId, B2::BucketAccessData access,
                                         Callback updateCallback)
    : ownerId(std::move(ownerId)), b2BucketAccessData(std::move(access)), state_(std::make_unique<State>()) {
  state_->updateCallback = std::move(updateCallback);
}

KTRemoteFileManager::~KTRemoteFileManager() = default;

std::vector<KTRemoteFile> KTRemoteFileManager::remoteFileList() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->list;
}

void KTRemoteFileManager::reload() {
  std::weak_ptr<KTRemoteFileManager> weak = self_;
  const auto tables = state_->tables;
  tables->queue.async([weak, tables, owner = ownerId] {
    std::vector<KTRemoteFile> loaded;
    // Runs on the table queue, so any save queued before this reload is already in the table when
    // this select runs.
    for (const auto& row : tables->gpdb.select(GPDB::Criteria{.table = kTable, .str0 = owner})) {
      if (auto file = decodeRow(row)) loaded.push_back(std::move(*file));
    }
    auto self = weak.lock();
    if (!self) return;
    {
      const std::scoped_lock lock(self->state_->mutex);
      // Filtered under the lock, against deletions made after this select started.
      std::erase_if(loaded, [&](const KTRemoteFile& f) { return self->state_->deleted.contains(f.id); });
      // Records whose pipeline runs here keep their local state.
      for (const auto& local : self->state_->list) {
        if (!self->state_->running.contains(local.id)) continue;
        auto it = std::ranges::find(loaded, local.id, &KTRemoteFile::id);
        if (it == loaded.end()) {
          // A running record is appended when its row is not in the table yet, e.g. when add's
          // save was queued behind this select.
          loaded.push_back(local);
        } else {
          *it = local;
        }
      }
      self->state_->list = std::move(loaded);
    }
    onMain(self->state_->updateCallback);
  });
}

void KTRemoteFileManager::waitForTableCalls() const {
  // An empty block queued synchronously returns only after every table call queued before it has
  // finished.
  state_->tables->queue.sync([] {});
}

void KTRemoteFileManager::save(const KTRemoteFile& file) {
  const auto tables = state_->tables;
  tables->queue.async([tables, file] {
    const auto json = nlohmann::json(file).dump();
    GPDB::NewRecord record{.table = kTable, .id = file.id, .str0 = file.ownerId};
    record.meta64 = base64Encode(json);
    // A failed write is only logged; the in-memory list still holds the change.
    if (!tables->gpdb.newRecord(record)) {
      std::cerr << "KTRemoteFileManager: the row of " << file.id << " was not saved\n";
    }
  });
}

void KTRemoteFileManager::change(const std::string& id, const std::function<void(KTRemoteFile&)>& edit,
                                 bool saveRow) {
  std::optional<KTRemoteFile> changed;
  Callback update;
  {
    const std::scoped_lock lock(state_->mutex);
    auto it = std::ranges::find(state_->list, id, &KTRemoteFile::id);
    if (it == state_->list.end()) return;  // deleted meanwhile
    // The edit runs under the non-recursive mutex, so it must not call back into methods that lock
    // it. A copy is taken for saving and notifying outside the lock.
    edit(*it);
    changed = *it;
    if (auto u = state_->updates.find(id); u != state_->updates.end()) update = u->second;
  }
  // Saving and notifying happen after the lock is released. With saveRow false, the change lives
  // only in memory until a later save.
  if (saveRow) save(*changed);
  notify(update);
}

void KTRemoteFileManager::notify(const Callback& update) const {
  onMain([update, callback = state_->updateCallback] {
    if (update) update();
    if (callback) callback();
  });
}

KTRemoteFile KTRemoteFileManager::add(const std::filesystem::path& localUrl, const std::string& description,
                                      std::vector<std::string> fileNamesList, Callback update) {
  KTRemoteFile file;
  file.id = KTId::newId();
  file.ownerId = ownerId;
  // Whole microseconds: what the JSON keeps.
  file.creationDate = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  file.date0 = Date0::from(file.creationDate);
  file.localUrl = localUrl;
  file.name = localUrl.filename().string();
  file.fileSize = fu_getFileSize(localUrl, true);
  file.description = description;
  file.fileNamesList = std::move(fileNamesList);
  {
    const std::scoped_lock lock(state_->mutex);
    state_->list.push_back(file);
    // Marked as running before the pipeline starts, so reload keeps this local copy and retry
    // refuses this id.
    state_->running.insert(file.id);
    if (update) state_->updates[file.id] = std::move(update);
  }
  save(file);
  start(file.id);
  // The returned copy is the record as first saved, before any pipeline step.
  return file;
}

bool KTRemoteFileManager::retry(const std::string& remoteFileById) {
  {
    const std::scoped_lock lock(state_->mutex);
    auto it = std::ranges::find(state_->list, remoteFileById, &KTRemoteFile::id);
    // The check and the running mark share one lock, so two retries of the same id cannot both
    // start a pipeline. A missing local file makes retry return false.
    if (it == state_->list.end() || state_->running.contains(remoteFileById) || !it->localUrl ||
        !std::filesystem::exists(*it->localUrl)) {
      return false;
    }
    state_->running.insert(remoteFileById);
  }
  start(remoteFileById);
  return true;
}

std::filesystem::path KTRemoteFileManager::archiveFolder(const std::string& ownerId) {
  std::error_code error;
  return std::filesystem::temp_directory_path(error) / "KTRemoteFileManager" / KTId::md5(ownerId);
}

bool KTRemoteFileManager::isBusy(const std::string& remoteFileById) const {
  const std::scoped_lock lock(state_->mutex);
  return state_->running.contains(remoteFileById);
}

// The caller has marked the id as running (under the lock, with its other changes).
void KTRemoteFileManager::start(const std::string& id) {
  // The task holds a strong reference for the whole run, so the manager stays alive until the
  // pipeline and the final notify finish.
  DispatchQueue::global(QoS::utility).async([self = self_.lock(), id] {
    self->runPipeline(id);
    Callback update;
    {
      const std::scoped_lock lock(self->state_->mutex);
      self->state_->running.erase(id);
      if (auto u = self->state_->updates.find(id); u != self->state_->updates.end()) update = u->second;
    }
    // Once more now that isBusy is false, so that observers can tell a failed step from one running.
    self->notify(update);
  });
}

void KTRemoteFileManager::runPipeline(const std::string& id) {
  // Works on a copy. Every later step goes through change, which does nothing once the id has been
  // deleted.
  const auto file = getRemoteFile(id);
  if (!file || !file->localUrl) return;
  const auto& path = *file->localUrl;
  // A failed step leaves the status on that step and saves the row. start's later notify, sent
  // with isBusy now false, lets observers tell a failure from a step in progress.
  const auto fail = [&](KTRemoteFile::Status step) {
    change(
        id, [&](KTRemoteFile& f) { f.status = step; }, true);
    std::cerr << "KTRemoteFileManager: " << KTRemoteFile::displayString(step) << " of "
              << file->name.value_or(id) << " failed; retry(remoteFileById:) starts it again\n";
  };

  change(
      id, [](KTRemoteFile& f) { f.status = KTRemoteFile::Status::hashing, f.percentage = 0; }, false);
  const auto hash = KTId::fileMd5(path.string(), true);
  if (hash.empty()) return fail(KTRemoteFile::Status::hashing);
  change(
      id, [&](KTRemoteFile& f) { f.hash = hash; }, false);

  ArchiveRemover archive;
  // Files already ending in .zip in any letter case, and files that are empty or have no known
  // size, are uploaded as they are; e.g. "Log.ZIP" skips zipping.
  if (lowercased(path.extension().string()) != ".zip" && file->fileSize.value_or(0) > 0) {
    change(
        id, [](KTRemoteFile& f) { f.status = KTRemoteFile::Status::zipping; }, false);
    archive.archive = zipFile(path, ownerId);
    if (!archive.archive) return fail(KTRemoteFile::Status::zipping);
    change(
        id, [&](KTRemoteFile& f) { f.zippedFileSize = fu_getFileSize(*archive.archive, true); }, false);
  }
  const auto upload = archive.archive.value_or(path);

  change(
      id, [](KTRemoteFile& f) { f.status = KTRemoteFile::Status::uploading, f.percentage = 0; }, false);
  const B2::Progress progress = [&](double fraction) {
    change(
        id, [&](KTRemoteFile& f) { f.percentage = std::clamp(fraction * 100, 0.0, 100.0); }, false);
  };
  // Blocks this utility thread until the upload finishes. The archive is removed only when this
  // function returns, after the upload.
  const auto uploaded = KTFileUploader(b2BucketAccessData).uploadFile(upload, progress);
  if (!uploaded) return fail(KTRemoteFile::Status::uploading);

  change(
      id,
      [&](KTRemoteFile& f) {
        f.status = KTRemoteFile::Status::sync;
        f.percentage = 100;
        f.b2FileId = uploaded->fileId;
        // Only this final state is saved, together with the file id and the download address.
        f.remoteUrl = uploaded->downloadUrl;
      },
      true);
}

void KTRemoteFileManager::delete_(const KTRemoteFile& remoteFile) {
  delete_(remoteFile.id);
}

void KTRemoteFileManager::delete_(const std::string& remoteFileById) {
  {
    const std::scoped_lock lock(state_->mutex);
    // The id stays in running if a pipeline is active; that pipeline's later changes find no
    // record and do nothing.
    std::erase_if(state_->list, [&](const KTRemoteFile& f) { return f.id == remoteFileById; });
    state_->updates.erase(remoteFileById);
    state_->deleted.insert(remoteFileById);
  }
  const auto tables = state_->tables;
  // The list update is immediate, while the table row is removed later on the table queue.
  tables->queue.async([tables, remoteFileById] {
    (void)tables->gpdb.delete_(kTable, remoteFileById, std::nullopt, std::nullopt);
  });
  onMain(state_->updateCallback);
}

std::optional<KTRemoteFile> KTRemoteFileManager::getRemoteFile(const std::string& byId) const {
  const std::scoped_lock lock(state_->mutex);
  auto it = std::ranges::find(state_->list, byId, &KTRemoteFile::id);
  // Returns a copy, so later changes to the list do not show in it.
  return it == state_->list.end() ? std::nullopt : std::optional<KTRemoteFile>(*it);
}

std::optional<std::size_t> KTRemoteFileManager::index(const KTRemoteFile& ofRemoteFile) const {
  const std::scoped_lock lock(state_->mutex);
  auto it = std::ranges::find(state_->list, ofRemoteFile.id, &KTRemoteFile::id);
  if (it == state_->list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - state_->list.begin());
}

std::vector<KTRemoteFile> KTRemoteFileManager::filter(const std::string& withString,
                                                      std::optional<Date0> onDate) const {
  const auto needle = lowercased(withString);
  std::vector<KTRemoteFile> found;
  for (auto& file : remoteFileList()) {
    if (onDate && file.date0 != *onDate) continue;
    // Case-insensitive substring match on the name, description and file names. An empty search
    // string matches every file, so only the date filters the list.
    if (!needle.empty() && lowercased(file.searchableText()).find(needle) == std::string::npos) continue;
    found.push_back(std::move(file));
  }
  return found;
}

std::int64_t KTRemoteFileManager::totalSize() const {
  std::int64_t total = 0;
  // Files with no known size count as zero.
  for (const auto& file : remoteFileList()) total += file.fileSize.value_or(0);
  return total;
}

std::int64_t KTRemoteFileManager::totalZippedSize() const {
  std::int64_t total = 0;
  for (const auto& file : remoteFileList()) total += file.zippedFileSize.value_or(0);
  return total;
}

std::vector<Date0> KTRemoteFileManager::dateList() const {
  std::vector<Date0> days;
  for (const auto& file : remoteFileList()) {
    // Collects distinct days in order of their first appearance in the list.
    if (std::ranges::find(days, file.date0) == days.end()) days.push_back(file.date0);
  }
  return days;
}

}  // namespace ktv
