// KTPrecalc and KTFastPrecalc: precalculation stores of untyped values (std::any) under string or
// integer keys, which keep string-keyed values on disk as text through caller-supplied
// encode/decode closures.
#pragma once

#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/core/KTThreadSafeArray.hpp"
#include "ktvantor/platform/Dispatch.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ktv {

// Turns a value into the text stored on disk; nothing (or an exception) means "do not write".
using KTPrecalcEncode = std::function<std::optional<std::string>(const std::any& value)>;
// Turns stored text back into a value; nothing (or an exception) means "no value".
using KTPrecalcDecode = std::function<std::optional<std::any>(const std::string& text)>;

// One unit of a KTPrecalc. A unit made for a string key has `id`; one made for an integer key has
// `idN` and `isIntKey` set. The coded form has the keys "id" and "idN" only.
struct KTPrecalcUnit {
  std::string id;
  std::int64_t idN = 0;
  std::optional<std::any> value;
  bool isIntKey = false;
};
void to_json(nlohmann::ordered_json& json, const KTPrecalcUnit& unit);
void from_json(const nlohmann::ordered_json& json, KTPrecalcUnit& unit);

// A list of units, oldest first, bounded by `listBound`: after an add leaves more units than that,
// the first (oldest) one is removed. Units with the same id are not merged; lookups return the
// first. No time to live.
//
// Disk (string keys only, and only while encode/decode are set): the folder is
// <Caches>/"Tarvo.Works Precalc"/<cacheSubfolder> (the "Tarvo.Works Precalc" folder alone when
// cacheSubfolder is empty); a unit's file is folder/<id>.ktprecalc, holding encode(value) as UTF-8
// text. A "/", NUL or "%" in the name is percent-encoded (and the subfolder is made one safe
// component), so no key reaches outside the folder. Files are written atomically (temporary file
// in the same folder, flushed, renamed): a failing encoder or write leaves the earlier file intact.
//
// - getValueOrCalc(id, deferred, closure): no key runs the closure. The first unit with this id
//   gives its value; else a non-empty file decoded by `decode` gives its value (not added to the
//   list, so the next request reads the file again); else the closure runs and its result is added
//   with addValue(id, result, deferred) and returned. An empty result is kept as a unit with no
//   value (and not written).
// - addValue(id, value, deferred): with `deferred` the whole step runs later on a background queue
//   and the call returns at once (a following lookup may not see it). Otherwise the unit is
//   appended, its save is scheduled on a background queue, and the oldest unit is evicted when
//   over the bound. Saves of one file keep the order of the adds (the value added last is the one
//   left on disk), and a clear (clearPrealc, clearCache) cancels the saves still pending for what
//   it removes, deferred adds included.
// - Integer keys use idN, keep to memory and never touch the disk.
// - clearPrealc(forId) forgets the units of that id and deletes its file; clearCache() deletes the
//   folder (units in memory stay); the static form deletes the folder of the given subfolder.
// Threading: any thread. Units live in a KTThreadSafeArray (each operation atomic; an append
// followed by an eviction is not atomic as a whole). Background steps hold the store weakly and do
// nothing once it is gone. Closures run on the caller's thread with nothing held; an exception
// thrown by the closure reaches the caller and nothing is stored; encode/decode exceptions are
// swallowed. The asynchronous twins never block the caller.
class KTPrecalc {
 public:
  KTPrecalc(int listBound, const std::string& cacheSubfolder);
  KTPrecalc(const KTPrecalc&) = delete;
  KTPrecalc& operator=(const KTPrecalc&) = delete;

  void setEncode(KTPrecalcEncode encode);
  void setDecode(KTPrecalcDecode decode);

  [[nodiscard]] std::optional<KTPrecalcUnit> getUnit(const std::string& id) const;
  [[nodiscard]] std::optional<KTPrecalcUnit> getUnit(std::int64_t id) const;

  void addValue(const std::string& id, std::optional<std::any> value, bool deferred);
  void addValue(std::int64_t id, std::optional<std::any> value, bool deferred);

  std::optional<std::any> getValueOrCalc(const std::optional<std::string>& id, bool deferred,
                                         const std::function<std::optional<std::any>()>& closure);
  std::optional<std::any> getValueOrCalc(std::int64_t id,
                                         const std::function<std::optional<std::any>()>& closure);

  std::future<std::optional<std::any>> asyncGetValueOrCalc(std::optional<std::string> id, bool deferred,
                                                           AsyncClosure<std::optional<std::any>> closure);
  std::future<std::optional<std::any>> asyncGetValueOrCalc(std::int64_t id,
                                                           AsyncClosure<std::optional<std::any>> closure);

  void clearPrealc(const std::string& forId);
  void clearCache();
  static void clearCache(const std::string& cacheSubfolder);

  [[nodiscard]] int listBound() const;
  [[nodiscard]] std::size_t count() const;
  // The store's folder and the file of a string key.
  [[nodiscard]] std::filesystem::path folderUrl() const;
  [[nodiscard]] std::filesystem::path fileUrl(const std::string& id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Untyped values under string or integer keys, kept in plain dictionaries (no bound, no expiry).
// String-keyed values are read from <Caches>/"KTPrecalc"/<id>.ktprecalc when `decode` is set (a
// non-empty file only) and written there on computation when `saveToCache` is true and `encode`
// is set (atomically; a failure leaves the earlier file intact and is ignored). Integer keys never
// touch the disk. Empty results are returned and not remembered. A new store has saveToCache false
// and no encode or decode. File names are made safe as in KTPrecalc.
// No locking: the owner confines it to one thread or guards it. An exception thrown by the closure
// reaches the caller and nothing is stored.
class KTFastPrecalc {
 public:
  KTFastPrecalc();

  void setEncode(KTPrecalcEncode encode) { encode_ = std::move(encode); }
  void setDecode(KTPrecalcDecode decode) { decode_ = std::move(decode); }
  void setSaveToCache(bool save) { saveToCache_ = save; }
  [[nodiscard]] bool saveToCache() const { return saveToCache_; }

  // The value held in memory, or nothing.
  [[nodiscard]] std::optional<std::any> getUnit(const std::string& id) const;
  [[nodiscard]] std::optional<std::any> getUnit(std::int64_t id) const;

  std::optional<std::any> getValueOrCalc(const std::optional<std::string>& id,
                                         const std::function<std::optional<std::any>()>& closure);
  std::optional<std::any> getValueOrCalc(std::int64_t id,
                                         const std::function<std::optional<std::any>()>& closure);

  [[nodiscard]] std::filesystem::path fileUrl(const std::string& id) const;
  [[nodiscard]] const DispatchQueue& queue() const { return queue_; }

 private:
  std::unordered_map<std::string, std::any> unitDictionary_;
  std::unordered_map<std::int64_t, std::any> unitIntDictionary_;
  KTPrecalcEncode encode_;
  KTPrecalcDecode decode_;
  bool saveToCache_ = false;
  DispatchQueue queue_;
};

}  // namespace ktv
