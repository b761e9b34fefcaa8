// KTCodableCachedPrecalc<Key, Value>: a KTUniversalPrecalc whose units are also kept on disk, one
// JSON file per key, so that a later run finds them.
#pragma once

#include "ktvantor/cache/KTUniversalPrecalc.hpp"
#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ktv {

namespace detail {
// The text of a key that the file name is made from: texts as their bytes, integers in decimal,
// anything else as its compact JSON. The same key gives the same text in every process.
template <class Key>
[[nodiscard]] std::string stableKeyText(const Key& key) {
  if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
    return std::string(std::string_view(key));
  } else if constexpr (std::is_integral_v<Key> && !std::is_same_v<Key, bool>) {
    return std::to_string(key);
  } else {
    return nlohmann::ordered_json(key).dump();
  }
}

// The file name of a key: the MurmurHash3 x64 128-bit text ("<h1>-<h2>", two unsigned decimal
// numbers, seed 0) of stableKeyText(key). Stable across processes, unlike std::hash.
template <class Key>
[[nodiscard]] std::string precalcFileName(const Key& key) {
  const std::string text = stableKeyText(key);
  return KTMurmurHash::hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
}
}  // namespace detail

// The units of a KTUniversalPrecalc (same bound, time to live and threading), also written to
// <Caches>/<diskCacheId>/<file name of the key> as compact UTF-8 JSON: {"value": <the value's
// JSON, omitted when empty>, "creationDate": <seconds since 2001-01-01 as a number>}. The file
// name is the MurmurHash3 x64 128-bit text of the key (detail::precalcFileName), stable across
// processes; diskCacheId is made one safe path component (detail::fileNameComponent).
//
// - getUnit(id) looks in memory and, on a miss, reads the key's file (a missing or undecodable
//   file is a miss; a unit read from disk is not put into memory). The time-to-live rule applies
//   to either (an expired unit is removed from memory; its file stays). When a unit remains, its
//   file is rewritten from it and its value returned.
// - addValue and getValueOrCalc store in memory only: a value reaches the disk the first time it
//   is read back through getUnit (getValueOrCalc reads through getUnit, so a second request
//   writes it).
// - Files are written atomically (temporary file in the same folder, flushed, renamed): a reader
//   never sees half a file, and a failed write leaves the earlier file intact. Failed writes are
//   ignored.
// Key and Value are converted with nlohmann::ordered_json (to_json/from_json).
template <class Key, class Value, class Hash = std::hash<Key>>
class KTCodableCachedPrecalc {
 public:
  KTCodableCachedPrecalc(int cacheSize, std::optional<int> ttlInSeconds, const std::string& diskCacheId)
      : state_(std::make_shared<State>(cacheSize, ttlInSeconds, diskCacheId)) {}
  KTCodableCachedPrecalc(const KTCodableCachedPrecalc&) = delete;
  KTCodableCachedPrecalc& operator=(const KTCodableCachedPrecalc&) = delete;

  [[nodiscard]] std::optional<Value> getUnit(const Key& id) { return state_->getUnit(id); }
  void addValue(const Key& id, std::optional<Value> value, bool deferred = false) {
    state_->memory.addValue(id, std::move(value), deferred);
  }

  template <class F>
  std::optional<Value> getValueOrCalc(const std::optional<Key>& id, F&& closure) {
    if (!id) return closure();
    return state_->getValueOrCalc(*id, closure);
  }

  std::future<std::optional<Value>> asyncGetValueOrCalc(std::optional<Key> id,
                                                        AsyncClosure<std::optional<Value>> closure) {
    return detail::asyncGetValueOrCalc<Value>(state_, std::move(id), std::move(closure));
  }

  void remove(const Key& id) { state_->memory.remove(id); }
  void clear() { state_->memory.clear(); }

  [[nodiscard]] int cacheSize() const { return state_->memory.cacheSize(); }
  void setCacheSize(int cacheSize) { state_->memory.setCacheSize(cacheSize); }
  [[nodiscard]] std::optional<int> ttlInSeconds() const { return state_->memory.ttlInSeconds(); }
  void setTtlInSeconds(std::optional<int> ttl) { state_->memory.setTtlInSeconds(ttl); }
  [[nodiscard]] const std::string& diskCacheId() const { return *state_->memory.diskCacheId(); }

  // The folder of the unit files and the file of one key.
  [[nodiscard]] const std::filesystem::path& folderUrl() const { return state_->folder; }
  [[nodiscard]] std::filesystem::path fileUrl(const Key& id) const { return state_->fileUrl(id); }

 private:
  using Memory = KTUniversalPrecalc<Key, Value, Hash>;
  using Unit = typename Memory::Unit;

  struct State {
    State(int cacheSize, std::optional<int> ttl, const std::string& diskCacheId)
        : memory(cacheSize, ttl, diskCacheId),
          folder(folders::caches() / detail::fileNameComponent(diskCacheId)) {}

    std::filesystem::path fileUrl(const Key& id) const { return folder / detail::precalcFileName(id); }

    std::optional<Value> getUnit(const Key& id) {
      std::optional<Unit> unit = memory.storedUnit(id);
      const bool inMemory = unit.has_value();
      if (!unit) unit = readUnit(id);
      if (!unit) return std::nullopt;
      if (detail::isExpired(unit->creationDate, memory.ttlInSeconds(), std::chrono::system_clock::now())) {
        if (inMemory) memory.remove(id);
        return std::nullopt;
      }
      writeUnit(*unit);
      return std::move(unit->value);
    }

    template <class F>
    std::optional<Value> getValueOrCalc(const Key& id, F& closure) {
      if (auto value = getUnit(id)) return value;
      std::optional<Value> result = closure();
      memory.addValue(id, result, false);
      return result;
    }

    std::optional<Unit> readUnit(const Key& id) const {
      const auto text = detail::readWholeFile(fileUrl(id));
      if (!text) return std::nullopt;
      const auto json = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (json.is_discarded() || !json.is_object()) return std::nullopt;
      try {
        Unit unit{id, std::nullopt,
                  detail::dateFromSecondsSince2001(json.at("creationDate").template get<double>())};
        if (auto it = json.find("value"); it != json.end()) unit.value = it->template get<Value>();
        return unit;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }

    void writeUnit(const Unit& unit) const {
      try {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        if (unit.value) json["value"] = *unit.value;
        json["creationDate"] = detail::secondsSince2001(unit.creationDate);
        (void)detail::writeFileAtomically(fileUrl(unit.id), json.dump());
      } catch (const std::exception&) {
        // A value that cannot be encoded is not written; the earlier file stays.
      }
    }

    Memory memory;
    const std::filesystem::path folder;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ktv
