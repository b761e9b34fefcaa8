// KTRemoteFileManager: the list of files one owner has put in the object store, kept in table
// "Files" of the table service (appId "KTRemoteFileManager", userId "GPDBEVERYONE", masterTable
// "GPDB"): row id = file id, STR0 = owner id, META64 = base64 of the file's JSON.
//
// add() runs the pipeline on a worker thread: idle (row saved) -> hashing (MD5 through the md5
// program) -> zipping (unless the name ends in ".zip", any case, or the file is empty or missing:
// `zip -r -j` into archiveFolder(), then fsync) -> uploading (to the bucket; in parts when
// larger than one part) -> sync (row saved). The temporary archive is removed on success and on
// failure. A failed step keeps the record at that step's status, saves its row and prints
// "KTRemoteFileManager: <step> of <name> failed; retry(remoteFileById:) starts it again".
//
// Threading: every member may be called from any thread. Table calls run on the serial background
// queue "works.tarvo.KTRemoteFileManager.gpdbQueue". `updateCallback` and each file's `update` run
// on the main thread after every change of a file's status or progress, and once more when its
// pipeline has ended (isBusy is false by then, also after a failed step).
//
// The idle timer (every `pollingIdleTime` s) reloads the owner's list from the table; records whose
// pipeline runs in this process keep their local state.
#pragma once

#include "ktvantor/remote/B2.hpp"
#include "ktvantor/remote/KTRemoteFile.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

class KTRemoteFileManager {
 public:
  using Callback = std::function<void()>;
  static constexpr double pollingIdleTime = 60.0;

  // Starts the object-store authorization in the background, the idle timer, and a load of the
  // owner's list (`waitUntilLoaded` waits for it).
  [[nodiscard]] static std::shared_ptr<KTRemoteFileManager> make(std::string ownerId,
                                                                 B2::BucketAccessData b2BucketAccessData,
                                                                 Callback updateCallback = {});
  ~KTRemoteFileManager();
  KTRemoteFileManager(const KTRemoteFileManager&) = delete;
  KTRemoteFileManager& operator=(const KTRemoteFileManager&) = delete;

  const std::string ownerId;
  const B2::BucketAccessData b2BucketAccessData;

  // The list, newest state (a copy).
  [[nodiscard]] std::vector<KTRemoteFile> remoteFileList() const;

  // Creates the record, appends it, and starts its pipeline; `update` runs with `updateCallback`.
  KTRemoteFile add(const std::filesystem::path& localUrl, const std::string& description = {},
                   std::vector<std::string> fileNamesList = {}, Callback update = {});
  // Starts the pipeline of a record again (one that failed, or was loaded unfinished); false when
  // there is no such record, its local file is gone, or its pipeline is running.
  bool retry(const std::string& remoteFileById);
  // True while the record's pipeline runs in this process.
  [[nodiscard]] bool isBusy(const std::string& remoteFileById) const;

  void delete_(const KTRemoteFile& remoteFile);
  void delete_(const std::string& remoteFileById);
  [[nodiscard]] std::optional<KTRemoteFile> getRemoteFile(const std::string& byId) const;
  [[nodiscard]] std::optional<std::size_t> index(const KTRemoteFile& ofRemoteFile) const;
  // Files whose searchable text contains the string (letter case ignored; "" keeps all) and, with a
  // day, whose date0 is that day.
  [[nodiscard]] std::vector<KTRemoteFile> filter(const std::string& withString,
                                                 std::optional<Date0> onDate = std::nullopt) const;
  [[nodiscard]] std::int64_t totalSize() const;
  [[nodiscard]] std::int64_t totalZippedSize() const;
  // The distinct creation days, in list order.
  [[nodiscard]] std::vector<Date0> dateList() const;

  // Where the owner's temporary archives are made: <temporary folder>/KTRemoteFileManager/<MD5 of
  // the owner id>.
  [[nodiscard]] static std::filesystem::path archiveFolder(const std::string& ownerId);

  // Reloads the owner's list from the table (what the idle timer does).
  void reload();
  // Waits until the table calls queued so far have run.
  void waitForTableCalls() const;

 private:
  struct State;
  KTRemoteFileManager(std::string ownerId, B2::BucketAccessData access, Callback updateCallback);
  void start(const std::string& id);
  void runPipeline(const std::string& id);
  void change(const std::string& id, const std::function<void(KTRemoteFile&)>& edit, bool save);
  // Runs the file's `update` and `updateCallback` on the main thread.
  void notify(const Callback& update) const;
  void save(const KTRemoteFile& file);
  std::unique_ptr<State> state_;
  std::weak_ptr<KTRemoteFileManager> self_;
};

}  // namespace ktv
