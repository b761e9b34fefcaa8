// GPDBArray<T>: a list of codable elements kept in a local JSON file and synchronised with one
// table of the GPDB service, one row per element (ID the element's id, STR0 the str0Provider text,
// META64 the base64 of the element's JSON, DATE0/DATE1 the upload time).
//
// - Every change of the list is written to the local file (the JSON array of GPDBArrayItem<T>,
//   written whole to a temporary file and renamed) on localStoragePressureQueue, and starts an
//   upload pass on uploadPressureQueue.
// - The cloud passes run under `locker`, one at a time: deletions (rows of items in mustDelete,
//   then the items), uploads (items in mustUpload that are not localOnly: uploading, then synced
//   with the upload time as modification date, or back to mustUpload when the service refused), and
//   the poll. The poll selects every row of the table: a row newer than its local item replaces
//   it (downloading, then synced); a local item newer than its row is uploaded; equal dates leave
//   both alone; a row with no local item is added as synced; a synced item whose row is gone was
//   deleted elsewhere and is removed. An answer with no rows at all removes nothing (a failed
//   select also answers no rows).
// - The first poll runs at construction unless `localOnlyArray`; each next poll starts
//   cloudPollingInterval seconds (10 unless set) after the previous one ended.
// - Thread-safe: any thread may read and change the array; updateNotification is called on the
//   thread that made the change, or on a pass's thread for cloud changes. Destroying the last
//   reference stops the polling; a pass in progress finishes.
#pragma once

#include "ktvantor/cache/KTUniversalPrecalc.hpp"
#include "ktvantor/core/Config.hpp"
#include "ktvantor/core/KTThreadSafeArray.hpp"
#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/gpdb/GPDBArrayItem.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/tasks/KTPressureTask.hpp"
#include "ktvantor/text/Base64.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

template <class T>
class GPDBArray : public std::enable_shared_from_this<GPDBArray<T>> {
 public:
  using Item = GPDBArrayItem<T>;
  // Seconds between two runs of a save or an upload pass when changes keep coming.
  static constexpr double kPassSpacing = 0.01;
  using Status = typename Item::Status;

  struct Options {
    std::string appName;
    std::string tableName;
    std::optional<std::filesystem::path>
        localStorageUrl;  // default: <app support>/<appName>/KTDB/<table>.json
    GPDBArrayMode mode = GPDBArrayMode::master;
    std::string userId;                // the rows' user id in `user` mode
    double cloudPollingInterval = 10;  // seconds between the end of one poll and the next
    bool usePrecalc = false;           // remember decoded rows (2048 entries, 600 s, "GPDBArray Items")
    std::function<std::string(const T&)> str0Provider;
    std::function<bool(const T&, const T&)> sortPolicy;
    std::function<void()> updateNotification;
    bool localOnlyArray = false;  // no cloud passes at all (tests, offline use)
  };

  static std::shared_ptr<GPDBArray> make(Options options) {
    std::shared_ptr<GPDBArray> array(new GPDBArray(std::move(options)));
    array->loadFromLocalStorage();
    if (!array->options_.localOnlyArray) array->schedulePoll(0);
    return array;
  }

  ~GPDBArray() { pollTask_.stop(); }
  GPDBArray(const GPDBArray&) = delete;
  GPDBArray& operator=(const GPDBArray&) = delete;

  [[nodiscard]] const std::string& appName() const { return options_.appName; }
  [[nodiscard]] const std::string& tableName() const { return options_.tableName; }
  [[nodiscard]] const std::filesystem::path& localStorageUrl() const { return localStorageUrl_; }
  [[nodiscard]] GPDBArrayMode mode() const { return options_.mode; }
  [[nodiscard]] double cloudPollingInterval() const { return options_.cloudPollingInterval; }
  [[nodiscard]] GPDB& gpdb() { return gpdb_; }
  [[nodiscard]] const std::shared_ptr<KTThreadSafeArray<Item>>& itemList() const { return itemList_; }
  [[nodiscard]] bool initing() const { return initing_; }
  [[nodiscard]] bool hasPrecalc() const { return precalc_ != nullptr; }

  // The elements in list order (sort order when a sortPolicy is set), deleted ones left out.
  [[nodiscard]] std::vector<T> elements() const {
    return itemList_->perform([](const std::vector<Item>& list) {
      std::vector<T> out;
      for (const auto& item : list) {
        if (item.status != Status::mustDelete) out.push_back(item.object);
      }
      return out;
    });
  }
  // Sequence access: each call gives the element at currentIndex (in elements() order) and moves
  // on; past the last one it gives nothing and starts over at the first.
  [[nodiscard]] std::optional<T> next() {
    std::lock_guard lock(indexMutex_);
    auto list = elements();
    if (currentIndex_ >= list.size()) {
      currentIndex_ = 0;
      return std::nullopt;
    }
    return std::move(list[currentIndex_++]);
  }
  [[nodiscard]] std::size_t currentIndex() const {
    std::lock_guard lock(indexMutex_);
    return currentIndex_;
  }
  [[nodiscard]] std::optional<Item> item(const std::string& id) const {
    return itemList_->first([&](const Item& i) { return identifierOf(i.object) == id; });
  }

  // Replaces the element with the same id in place ("GPDBArray.addOrUpdate A") or appends it
  // ("GPDBArray.addOrUpdate B"); it becomes mustUpload with a new modification date.
  void addOrUpdate(const T& element, bool localOnly = false) {
    const auto id = std::string(identifierOf(element));
    const bool replaced = itemList_->perform([&](std::vector<Item>& list) {
      auto it =
          std::find_if(list.begin(), list.end(), [&](const Item& i) { return identifierOf(i.object) == id; });
      Item fresh{std::chrono::system_clock::now(), element, Status::mustUpload, localOnly};
      const bool found = it != list.end();
      if (found) {
        *it = std::move(fresh);
      } else {
        list.push_back(std::move(fresh));
      }
      sortLocked(list);
      return found;
    });
    print(replaced ? "GPDBArray.addOrUpdate A" : "GPDBArray.addOrUpdate B");
    changed(true);
  }

  // Marks the element mustDelete: its row is deleted at the next pass, then the item (a localOnly
  // item goes at once).
  void remove(const std::string& id) {
    itemList_->perform([&](std::vector<Item>& list) {
      auto it =
          std::find_if(list.begin(), list.end(), [&](const Item& i) { return identifierOf(i.object) == id; });
      if (it == list.end()) return;
      if (it->localOnly) {
        list.erase(it);
      } else {
        it->status = Status::mustDelete;
        it->modificationDate = std::chrono::system_clock::now();
      }
    });
    changed(true);
  }

  // One whole cloud pass now, on the caller's thread (blocks on the service; not on the HTTP
  // delivery thread): deletions, uploads, poll, uploads of what the poll found newer locally.
  void syncNow() {
    std::lock_guard lock(locker_);
    deletePass();
    uploadPass();
    pollPass();
    uploadPass();
  }

  // Waits until the pending local save has been written (for callers about to exit).
  void flushLocalStorage() { saveToLocalStorage(); }

 private:
  explicit GPDBArray(Options options)
      : options_(std::move(options)),
        localStorageUrl_(options_.localStorageUrl ? *options_.localStorageUrl
                                                  : folders::applicationSupport() / options_.appName /
                                                        "KTDB" / (options_.tableName + ".json")),
        gpdb_(options_.appName,
              options_.mode == GPDBArrayMode::master ? std::string(GPDB::allUserId) : options_.userId, "KTDB",
              std::nullopt, std::nullopt, Config::getBool("gpdb.nonsecure", false)),
        itemList_(KTThreadSafeArray<Item>::create()) {
    if (options_.usePrecalc) {
      precalc_ = std::make_unique<KTUniversalPrecalc<std::string, T>>(2048, 600, "GPDBArray Items");
    }
  }

  void sortLocked(std::vector<Item>& list) const {
    if (options_.sortPolicy) {
      std::stable_sort(list.begin(), list.end(),
                       [&](const Item& a, const Item& b) { return options_.sortPolicy(a.object, b.object); });
    }
  }

  void changed(bool upload) {
    std::weak_ptr<GPDBArray> weak = this->weak_from_this();
    localStoragePressureQueue_.performThenWait(kPassSpacing, [weak] {
      if (auto self = weak.lock()) self->saveToLocalStorage();
    });
    if (upload && !options_.localOnlyArray) {
      uploadPressureQueue_.performThenWait(kPassSpacing, [weak] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->locker_);
          self->deletePass();
          self->uploadPass();
        }
      });
    }
    if (options_.updateNotification) options_.updateNotification();
  }

  void loadFromLocalStorage() {
    initing_ = true;
    print("GPDBArray.loadFromLocalStorage");
    if (auto text = detail::readWholeFile(localStorageUrl_)) {
      try {
        auto items = nlohmann::ordered_json::parse(*text).template get<std::vector<Item>>();
        for (auto& item : items) {
          if (item.status == Status::uploading) item.status = Status::mustUpload;  // cut short last time
          if (item.status == Status::downloading) item.status = Status::synced;
        }
        sortLocked(items);
        itemList_->set(std::move(items));
      } catch (const std::exception& e) {
        print(std::string("GPDBArray.loadFromLocalStorage (unreadable local copy: ") + e.what());
      }
    }
    initing_ = false;
  }

  void saveToLocalStorage() {
    std::lock_guard lock(saveMutex_);
    print("GPDBArray.saveToLocalStorage");
    const nlohmann::ordered_json json = itemList_->array();
    if (auto error = detail::writeFileAtomically(localStorageUrl_, json.dump(2), 0600)) {
      print("GPDBArray.saveToLocalStorage (" + *error);
    }
  }

  void schedulePoll(double after) {
    std::weak_ptr<GPDBArray> weak = this->weak_from_this();
    pollTask_.perform(after, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->syncNow();
      self->schedulePoll(self->options_.cloudPollingInterval);
    });
  }

  // Sets the status of the item with this id when it is still in `expected`.
  bool setStatus(const std::string& id, Status expected, Status status,
                 std::optional<Date> date = std::nullopt) {
    return itemList_->perform([&](std::vector<Item>& list) {
      for (auto& item : list) {
        if (identifierOf(item.object) == id && item.status == expected) {
          item.status = status;
          if (date) item.modificationDate = *date;
          return true;
        }
      }
      return false;
    });
  }

  void deletePass() {
    auto doomed = itemList_->filter([](const Item& i) { return i.status == Status::mustDelete; });
    bool any = false;
    for (const auto& item : doomed) {
      const std::string id(identifierOf(item.object));
      if (gpdb_.delete_(options_.tableName, "ID='" + gpdb::quoted(id) + "' ")) {
        itemList_->removeAll(
            [&](const Item& i) { return identifierOf(i.object) == id && i.status == Status::mustDelete; });
        any = true;
      }
    }
    if (any) changed(false);
  }

  void uploadPass() {
    auto pending =
        itemList_->filter([](const Item& i) { return i.status == Status::mustUpload && !i.localOnly; });
    if (pending.empty()) return;
    print("GPDBArray.uploadToCloud");
    for (const auto& item : pending) {
      const std::string id(identifierOf(item.object));
      if (!setStatus(id, Status::mustUpload, Status::uploading)) continue;  // changed meanwhile
      // Whole seconds, as the row stores them, so that the row and the item compare equal.
      const auto now = gpdb::dateOf(gpdb::secondsOf(std::chrono::system_clock::now()));
      const nlohmann::ordered_json json = item.object;
      GPDB::NewRecord row{.table = options_.tableName,
                          .id = id,
                          .str0 = options_.str0Provider ? options_.str0Provider(item.object) : std::string(),
                          .meta64 = base64Encode(json.dump()),
                          .date0 = now,
                          .date1 = now};
      const bool ok = gpdb_.newRecord(row);
      // A failed upload goes back to mustUpload and is tried again at the next pass.
      (void)setStatus(id, Status::uploading, ok ? Status::synced : Status::mustUpload,
                      ok ? std::optional<Date>(now) : std::nullopt);
    }
    changed(false);
  }

  std::optional<T> decodeRow(const GPDBRecord& row) {
    auto decode = [&]() -> std::optional<T> {
      auto text = base64Decode(row.meta64.value_or(""));
      if (!text) return std::nullopt;
      try {
        return nlohmann::ordered_json::parse(*text).template get<T>();
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    if (!precalc_) return decode();
    return precalc_->getValueOrCalc(row.id + "\n" + row.date1s.value_or("") + "\n" + row.meta64.value_or(""),
                                    decode);
  }

  void pollPass() {
    const auto rows = gpdb_.select(options_.tableName, "");
    std::map<std::string, std::pair<Date, T>> cloud;
    for (const auto& row : rows) {
      auto object = decodeRow(row);
      if (!object || std::string(identifierOf(*object)) != row.id) continue;
      cloud.emplace(row.id,
                    std::pair{row.date1().value_or(row.date0().value_or(Date{})), std::move(*object)});
    }
    const bool changedAny = itemList_->perform([&](std::vector<Item>& list) {
      bool any = false;
      for (auto it = list.begin(); it != list.end();) {
        const std::string id(identifierOf(it->object));
        auto found = cloud.find(id);
        if (found == cloud.end()) {
          if (!rows.empty() && it->status == Status::synced && !it->localOnly) {
            it = list.erase(it);  // deleted elsewhere
            any = true;
            continue;
          }
        } else {
          auto& [date, object] = found->second;
          if (!it->localOnly && it->status != Status::mustDelete && it->status != Status::uploading) {
            if (date > it->modificationDate) {
              it->status = Status::downloading;
              it->object = std::move(object);
              it->modificationDate = date;
              it->status = Status::synced;
              any = true;
            } else if (date < it->modificationDate && it->status == Status::synced) {
              it->status = Status::mustUpload;
              any = true;
            }
          }
          cloud.erase(found);
        }
        ++it;
      }
      for (auto& [id, entry] : cloud) {
        list.push_back(Item{entry.first, std::move(entry.second), Status::synced, false});
        any = true;
      }
      if (any) sortLocked(list);
      return any;
    });
    if (changedAny) changed(false);
  }

  Options options_;
  std::filesystem::path localStorageUrl_;
  GPDB gpdb_;
  std::shared_ptr<KTThreadSafeArray<Item>> itemList_;
  std::unique_ptr<KTUniversalPrecalc<std::string, T>> precalc_;
  KTPressureTask localStoragePressureQueue_;
  KTPressureTask uploadPressureQueue_;
  KTPressureTask pollTask_;
  std::mutex locker_;
  std::mutex saveMutex_;
  std::atomic<bool> initing_{false};
  mutable std::mutex indexMutex_;
  std::size_t currentIndex_ = 0;
};

}  // namespace ktv
