// GPDBPrecalc<T>: a cache shared by every instance of an application through rows of the GPDB
// service (table "GPDBPrecalc", shared rows: user id "GPDBEVERYONE", master table "GPDB"), in
// front of a local thread-safe precalculation store. One row per key: ID the key, STR0 the
// application id, META64 the base64 of the value's compact JSON.
//
// getUnit reads the local store, then the row. A key the service does not have yet is looked up
// again once, 1 second later, on the background task gpdbQueue; a value found then lands in the
// local store for the next read. saveToCache stores locally and writes the row.
//
// T is converted with nlohmann::ordered_json (to_json/from_json). Nothing throws: a row that
// does not decode is a miss. The calls block their caller until the service has answered.
#pragma once

#include "ktvantor/cache/KTTPrecalc.hpp"
#include "ktvantor/core/Config.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/tasks/KTPressureTask.hpp"
#include "ktvantor/text/Base64.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace ktv {

template <class T>
class GPDBPrecalc {
 public:
  static constexpr const char* kGpdbTable = "GPDBPrecalc";
  static constexpr int kCacheSize = 2048;
  static constexpr int kTtlInSeconds = 600;
  static constexpr double kRetryAfterSeconds = 1.0;

  // localStorageUrl is kept for callers that name one; the local store lives in memory.
  explicit GPDBPrecalc(std::string appId, std::optional<std::filesystem::path> localStorageUrl = std::nullopt)
      : state_(std::make_shared<State>(std::move(appId))), localStorageUrl_(std::move(localStorageUrl)) {}
  GPDBPrecalc(const GPDBPrecalc&) = delete;
  GPDBPrecalc& operator=(const GPDBPrecalc&) = delete;
  ~GPDBPrecalc() = default;  // cancels a scheduled lookup; one under way finishes on its own state

  [[nodiscard]] const std::string& appId() const { return state_->appId; }
  [[nodiscard]] const std::optional<std::filesystem::path>& localStorageUrl() const {
    return localStorageUrl_;
  }

  // The value of `key`: local store first, then the shared row. A miss schedules one more
  // lookup after 1 second.
  [[nodiscard]] std::optional<T> getUnit(const std::string& key) {
    if (auto value = state_->precalc.getUnit(key)) return value;
    if (auto value = state_->fetch(key)) return value;
    scheduleRetry(key);
    return std::nullopt;
  }

  // Stores the value locally and in the shared row; false when the service refused it.
  bool saveToCache(const std::string& key, const T& value) {
    state_->precalc.addValue(key, value);
    const nlohmann::ordered_json json = value;
    return state_->gpdb.newRecord(GPDB::NewRecord{
        .table = kGpdbTable, .id = key, .str0 = state_->appId, .meta64 = base64Encode(json.dump())});
  }

  // Forgets the local copy of `key` (the shared row stays).
  void removeLocal(const std::string& key) { state_->precalc.remove(key); }

 private:
  struct State {
    explicit State(std::string id)
        : appId(std::move(id)),
          precalc(kCacheSize, kTtlInSeconds),
          gpdb(appId, std::string(GPDB::allUserId), "GPDB", std::nullopt, std::nullopt,
               Config::getBool("gpdb.nonsecure", false)) {}

    // Reads the row of `key` into the local store.
    std::optional<T> fetch(const std::string& key) {
      auto rows = gpdb.select(kGpdbTable, "ID='" + gpdb::quoted(key) + "' ");
      if (rows.empty()) return std::nullopt;
      auto value = decode(rows.front().meta64.value_or(""));
      if (value) precalc.addValue(key, *value);
      return value;
    }

    static std::optional<T> decode(const std::string& meta64) {
      auto bytes = base64Decode(meta64);
      if (!bytes) return std::nullopt;
      auto json = nlohmann::ordered_json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (json.is_discarded()) return std::nullopt;
      try {
        return json.template get<T>();
      } catch (const nlohmann::json::exception&) {
        return std::nullopt;
      }
    }

    std::string appId;
    KTTSPrecalc<T> precalc;
    GPDB gpdb;
    std::mutex pendingLock;
    std::set<std::string> pending;  // keys waiting for their second lookup
  };

  // The pressure task keeps only its latest block, so the keys wait in a set that the block
  // drains: every missed key gets its second lookup.
  void scheduleRetry(const std::string& key) {
    {
      std::lock_guard lock(state_->pendingLock);
      state_->pending.insert(key);
    }
    gpdbQueue_.perform(kRetryAfterSeconds, [state = state_] {
      std::set<std::string> keys;
      {
        std::lock_guard lock(state->pendingLock);
        keys.swap(state->pending);
      }
      for (const auto& key : keys) {
        if (!state->precalc.getUnit(key)) (void)state->fetch(key);
      }
    });
  }

  std::shared_ptr<State> state_;
  std::optional<std::filesystem::path> localStorageUrl_;
  KTPressureTask gpdbQueue_;
};

}  // namespace ktv
