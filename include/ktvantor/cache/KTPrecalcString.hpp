// KTPrecalcString: a named store of computed texts, kept as one JSON file.
#pragma once

#include "ktvantor/cache/detail/CacheSupport.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

struct KTPrecalcStringUnit {
  std::string id;
  std::string value;
  friend bool operator==(const KTPrecalcStringUnit&, const KTPrecalcStringUnit&) = default;
};
void to_json(nlohmann::ordered_json& json, const KTPrecalcStringUnit& unit);
void from_json(const nlohmann::ordered_json& json, KTPrecalcStringUnit& unit);

// Texts computed per string key, kept in memory (no bound, no expiry) and, after each new
// computation, saved as a whole to <Application Support>/"KTPrecalc"/<name> as pretty-printed JSON
// {"name": ..., "useCache": ..., "units": [{"id": ..., "value": ...}, ...]}. With useCache, the
// store adopts the units of that file when created (a missing or undecodable file leaves it
// empty). The name is made one safe path component (detail::fileNameComponent).
//
// - getValueOrCalc(id, closure): no key runs the closure. A unit with this id prints
//   "Found precalc unit!" and gives its value; else the closure runs, its text is appended as a
//   unit and the store is saved. A key or text that is not UTF-8 cannot be written as JSON: it is
//   returned and not stored, after a printed line, so the other units keep saving.
// - save() writes atomically (temporary file in the same folder, flushed, renamed); on failure it
//   prints "‼️ JU.encodeToFile: error (" followed by the error's description and ")" and the
//   earlier file stays.
// Threading: any thread. The units are guarded by a mutex that is never held while a closure
// runs; concurrent misses on one id may both compute and both append (lookups return the first).
// The asynchronous twin never blocks the caller and keeps the units alive until done. An
// exception thrown by the closure reaches the caller and nothing is stored.
class KTPrecalcString {
 public:
  KTPrecalcString(std::string name, bool useCache);
  KTPrecalcString(const KTPrecalcString&) = delete;
  KTPrecalcString& operator=(const KTPrecalcString&) = delete;

  [[nodiscard]] std::optional<KTPrecalcStringUnit> getUnit(const std::string& id) const;
  std::string getValueOrCalc(const std::optional<std::string>& id,
                             const std::function<std::string()>& closure);
  std::future<std::string> asyncGetValueOrCalc(std::optional<std::string> id,
                                               AsyncClosure<std::string> closure);

  // The store's file.
  [[nodiscard]] std::filesystem::path url() const;
  // Adopts the units of the file; leaves the units unchanged when it is missing or undecodable.
  void load();
  void save() const;
  // Forgets every unit and deletes the file.
  void clearCache();

  [[nodiscard]] const std::string& name() const;
  [[nodiscard]] bool useCache() const;
  [[nodiscard]] std::vector<KTPrecalcStringUnit> units() const;
  [[nodiscard]] nlohmann::ordered_json toJSON() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ktv
