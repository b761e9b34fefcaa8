// One watched file: measured on one-shot main run-loop timers until it is stable.
#include "ktvantor/files/KTWatchFile.hpp"

#include "FileSupport.hpp"
#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/text/KTId.hpp"

#include <sys/stat.h>

namespace ktv {

// A missing item gets the current time as its date, which changes between readings, so check keeps
// polling until the item appears and settles.
KTWatchFile::Metadata KTWatchFile::Metadata::current(const std::filesystem::path& url) {
  Metadata metadata;
  const auto st = detail::statOf(url);
  if (!st) {
    metadata.modificationDate = std::chrono::system_clock::now();
    return metadata;
  }
  // A folder measures as fu_getFileSize(url, true) says: nothing, unless it is a package.
  metadata.size =
      S_ISDIR(st->st_mode) ? fu_getFileSize(url, true).value_or(0) : static_cast<std::int64_t>(st->st_size);
  // Nanosecond time stamps let check notice two writes within the same second.
  metadata.modificationDate = detail::dateOf(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  return metadata;
}

// The metadata read here is the baseline that the first check compares against.
KTWatchFile::KTWatchFile(Key, URL url, Status status, Callback callback, double pollingInterval)
    : id_(KTId::newId({}, {}, true)),
      url_(std::move(url)),
      pollingInterval_(pollingInterval),
      callback_(std::move(callback)),
      status_(status),
      metadata_(Metadata::current(url_)) {}

KTWatchFile::~KTWatchFile() {
  if (pendingCheck_) pendingCheck_->cancel();
}

// The object must be owned by a shared_ptr before scheduleCheck, because scheduleCheck needs
// weak_from_this. A tracker created as notified is never polled.
std::shared_ptr<KTWatchFile> KTWatchFile::create(URL url, Status status, Callback callback,
                                                 double pollingInterval) {
  auto file =
      std::make_shared<KTWatchFile>(Key{}, std::move(url), status, std::move(callback), pollingInterval);
  if (status != Status::notified) file->scheduleCheck();
  return file;
}

// Replaces the id and the freshly read metadata with the stored ones, so the first check compares
// against the saved reading. Only a watching tracker resumes polling. A bad URL or a missing key
// throws.
std::shared_ptr<KTWatchFile> KTWatchFile::decode(const nlohmann::ordered_json& json, Callback callback) {
  const auto url = URL::fromString(json.at("url").get<std::string>());
  if (!url) throw std::invalid_argument("not a file URL: " + json.at("url").get<std::string>());
  auto file = std::make_shared<KTWatchFile>(Key{}, *url, json.at("status").get<Status>(), std::move(callback),
                                            json.at("pollingInterval").get<double>());
  file->id_ = json.at("id").get<std::string>();
  file->notifyIfSizeNull_ = json.at("notifyIfSizeNull").get<bool>();
  file->metadata_ = json.at("metadata").get<Metadata>();
  if (file->status_ == Status::watching) file->scheduleCheck();
  return file;
}

void KTWatchFile::scheduleCheck() {
  // The timer fires once and holds the tracker weakly, so a destroyed tracker's pending timer does
  // nothing.
  pendingCheck_ = RunLoop::main().schedule(pollingInterval_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check();
  });
}

void KTWatchFile::check() {
  if (status_ == Status::notified) return;
  const Metadata now = Metadata::current(url_);
  // The file is stable only when two readings one interval apart match. Growing from 10 to 20
  // bytes reschedules; a next reading of 20 bytes with the same date fires.
  const bool stable = now.size == metadata_.size && now.modificationDate == metadata_.modificationDate;
  metadata_ = now;
  if (stable) {
    fireOnce();
  } else {
    scheduleCheck();
  }
}

void KTWatchFile::fireOnce() {
  if (status_ == Status::notified) return;
  // The status is set before the callback runs, so a call back into check or fireOnce from the
  // callback returns at once.
  status_ = Status::notified;
  if (callback_) detail::invokeGuarded("KTWatchFile callback", callback_, *this);
}

void to_json(nlohmann::ordered_json& j, KTWatchFile::Status value) {
  detail::enumToJson(j, value);
}
void from_json(const nlohmann::ordered_json& j, KTWatchFile::Status& value) {
  detail::enumFromJson(j, value, "status");
}

void to_json(nlohmann::ordered_json& j, const KTWatchFile::Metadata& value) {
  j = nlohmann::ordered_json::object();
  j["size"] = value.size;
  j["modificationDate"] = detail::secondsSince2001(value.modificationDate);
}

void from_json(const nlohmann::ordered_json& j, KTWatchFile::Metadata& value) {
  j.at("size").get_to(value.size);
  value.modificationDate = detail::dateFromSecondsSince2001(j.at("modificationDate").get<double>());
}

// Writes every key that decode reads.
void to_json(nlohmann::ordered_json& j, const KTWatchFile& value) {
  j = nlohmann::ordered_json::object();
  j["id"] = value.id_;
  j["url"] = value.url_.absoluteString();
  j["notifyIfSizeNull"] = value.notifyIfSizeNull_;
  j["pollingInterval"] = value.pollingInterval_;
  j["status"] = value.status_;
  j["metadata"] = value.metadata_;
}

}  // namespace ktv
