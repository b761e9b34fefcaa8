// KTWatchFile: watches one file until its size and modification date stop changing, then calls its
// callback once.
//
// Checks run on one-shot timers of the main run loop (RunLoop::main()), `pollingInterval` seconds
// after the previous measurement. A check of a `watching` tracker measures the file: a changed size
// or a changed date stores the new metadata and schedules another check; the same size and date
// store them, set the status to `notified` and call the callback (fireOnce). A `notified` tracker
// checks nothing more. So a file is reported once it has kept its size and date across one full
// interval; a growing file keeps being re-checked.
//
// The timers hold the tracker weakly: a released tracker checks nothing more (its pending timer is
// cancelled). Threading: create on any thread; the checks, the callback and every change of the
// tracker happen on the main thread, and the state is read there. Failure: a file that cannot be
// measured has size 0 and the current time as its date, so it never looks stable.
#pragma once

#include "ktvantor/files/Conditions.hpp"
#include "ktvantor/files/URL.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ktv {

class KTWatchFile : public std::enable_shared_from_this<KTWatchFile> {
  struct Key {};

 public:
  enum class Status { watching, notified, mustBeDeleted };

  struct Metadata {
    std::int64_t size = 0;
    Date modificationDate;

    // The metadata of `url` now, measured by one stat (links followed): the size
    // fu_getFileSize(url, true) gives (0 when unknown) and the modification date (the current time
    // when unknown). Read fresh, never from the memo tables, so a change within the same second is
    // seen.
    [[nodiscard]] static Metadata current(const std::filesystem::path& url);
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };

  using Callback = std::function<void(KTWatchFile&)>;

  static constexpr double kDefaultPollingInterval = 60.0;

  // A tracker with a fresh id (KTId) that takes the file's current metadata and, unless `status` is
  // `notified` (whose check would do nothing), schedules its first check after `pollingInterval`.
  [[nodiscard]] static std::shared_ptr<KTWatchFile> create(URL url, Status status = Status::watching,
                                                           Callback callback = {},
                                                           double pollingInterval = kDefaultPollingInterval);

  // A tracker restored from its JSON (keys "id", "url", "notifyIfSizeNull", "pollingInterval",
  // "status", "metadata"); a `watching` one schedules its first check as create() does. Throws on a
  // missing key, a wrong type or an unknown status.
  [[nodiscard]] static std::shared_ptr<KTWatchFile> decode(const nlohmann::ordered_json& json,
                                                           Callback callback = {});

  KTWatchFile(Key, URL url, Status status, Callback callback, double pollingInterval);
  ~KTWatchFile();
  KTWatchFile(const KTWatchFile&) = delete;
  KTWatchFile& operator=(const KTWatchFile&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const URL& url() const { return url_; }
  [[nodiscard]] Status status() const { return status_; }
  [[nodiscard]] const Metadata& metadata() const { return metadata_; }
  [[nodiscard]] double pollingInterval() const { return pollingInterval_; }
  // Stored and encoded; the checks do not use it (false keeps the behaviour above).
  [[nodiscard]] bool notifyIfSizeNull() const { return notifyIfSizeNull_; }
  void setNotifyIfSizeNull(bool value) { notifyIfSizeNull_ = value; }

  void setStatus(Status status) { status_ = status; }
  void setCallback(Callback callback) { callback_ = std::move(callback); }

  // Sets the status to `notified` and calls the callback, unless the tracker is already
  // `notified`. An exception thrown by the callback is printed.
  void fireOnce();

  // One check now (what the timer runs).
  void check();

  friend void to_json(nlohmann::ordered_json& j, const KTWatchFile& value);

 private:
  void scheduleCheck();

  std::string id_;
  URL url_;
  bool notifyIfSizeNull_ = false;
  double pollingInterval_ = kDefaultPollingInterval;
  Callback callback_;
  Status status_ = Status::watching;
  Metadata metadata_;
  std::optional<DispatchWorkItem> pendingCheck_;
};

// Raw values "watching", "notified", "mustBeDeleted" (rawValue, fromRawValue, allCases).
template <>
struct WatchEnumCases<KTWatchFile::Status> {
  static constexpr std::array<std::pair<KTWatchFile::Status, std::string_view>, 3> table{{
      {KTWatchFile::Status::watching, "watching"},
      {KTWatchFile::Status::notified, "notified"},
      {KTWatchFile::Status::mustBeDeleted, "mustBeDeleted"},
  }};
};
void to_json(nlohmann::ordered_json& j, KTWatchFile::Status value);
void from_json(const nlohmann::ordered_json& j, KTWatchFile::Status& value);
// Keys "size" (bytes) and "modificationDate" (seconds since 2001-01-01 UTC, the platform's date
// encoding).
void to_json(nlohmann::ordered_json& j, const KTWatchFile::Metadata& value);
void from_json(const nlohmann::ordered_json& j, KTWatchFile::Metadata& value);

}  // namespace ktv
