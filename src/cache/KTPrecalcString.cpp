/*
 * Keeps a named list of string id/value pairs, saved as JSON in a file under the application
 * support folder, so a value computed once for an id is returned from the list on later calls. The
 * public class is a thin wrapper over a shared State. That State guards the list with one mutex
 * and runs saves one at a time under a second mutex. The async path copies the shared State
 * pointer, so the work keeps it alive. getValueOrCalc looks the id up and runs the closure only on
 * a miss; it then appends the result and saves the whole list.
 */
#include "ktvantor/cache/KTPrecalcString.hpp"

#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/platform/Print.hpp"

#include <algorithm>

namespace ktv {
namespace fs = std::filesystem;

// Keys are written in the order id, value; ordered_json keeps that insertion order in the saved
// file.
void to_json(nlohmann::ordered_json& json, const KTPrecalcStringUnit& unit) {
  json = nlohmann::ordered_json::object();
  json["id"] = unit.id;
  json["value"] = unit.value;
}

// at() throws when a key is missing, and get<std::string>() throws on a non-string; load() catches
// both and keeps the current units.
void from_json(const nlohmann::ordered_json& json, KTPrecalcStringUnit& unit) {
  unit.id = json.at("id").get<std::string>();
  unit.value = json.at("value").get<std::string>();
}

namespace {
// Used only to dump an id inside a message, so invalid UTF-8 bytes are replaced rather than
// throwing.
constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

// Whether the text can be written as JSON (valid UTF-8).
bool encodable(const std::string& text) {
  // dump() throws under the default strict error handler when the string is not valid UTF-8, and
  // the catch turns that into false.
  try {
    (void)nlohmann::ordered_json(text).dump();
    return true;
  } catch (const nlohmann::ordered_json::exception&) {
    return false;
  }
}
}  // namespace

struct KTPrecalcString::State {
  // The file name comes only from the name, so two instances built with the same name read and
  // write one file.
  State(std::string n, bool use)
      : name(std::move(n)),
        useCache(use),
        file(folders::applicationSupport() / "KTPrecalc" / detail::fileNameComponent(name)) {}

  // Linear search returning a copy, so the caller holds nothing inside units once the lock is
  // released; with duplicate ids the earliest unit wins.
  std::optional<KTPrecalcStringUnit> find(const std::string& id) const {
    std::lock_guard lock(mutex);
    auto it =
        std::find_if(units.begin(), units.end(), [&](const KTPrecalcStringUnit& u) { return u.id == id; });
    return it == units.end() ? std::nullopt : std::optional<KTPrecalcStringUnit>(*it);
  }

  // name and useCache are const and read without the lock; only the copy of units is taken under
  // it.
  nlohmann::ordered_json toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = name;
    json["useCache"] = useCache;
    std::lock_guard lock(mutex);
    json["units"] = units;
    return json;
  }

  // Parsing happens before the lock, so the lock covers only the assignment; a decoded list
  // replaces the units whole rather than merging.
  void load() {
    auto text = detail::readWholeFile(file);
    if (!text) return;
    auto json = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return;
    try {
      auto loaded = json.at("units").get<std::vector<KTPrecalcStringUnit>>();
      std::lock_guard lock(mutex);
      units = std::move(loaded);
    } catch (const std::exception&) {
      // An undecodable file leaves the units as they are.
    }
  }

  // Saves run one at a time, each writing the units as they are when it starts, so the last save
  // to finish writes the newest units.
  void save() const {
    std::lock_guard saving(saveMutex);
    std::optional<std::string> error;
    try {
      // toJSON() takes the list mutex while saveMutex is held, so the lock order is saveMutex,
      // then mutex. Failures are printed, not thrown.
      error = detail::writeFileAtomically(file, toJSON().dump(2));
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) print("‼️ JU.encodeToFile: error (" + *error + ")");
  }

  // Without an id the closure runs on every call and nothing is stored. The closure runs with no
  // lock held, so it may take long or use this cache itself.
  std::string valueOrCalc(const std::optional<std::string>& id, const std::function<std::string()>& closure) {
    if (!id) return closure();
    if (auto unit = find(*id)) {
      print("Found precalc unit!");
      return unit->value;
    }
    std::string value = closure();
    if (!encodable(*id) || !encodable(value)) {
      // The file is JSON text: one such unit would make every later save fail.
      print("KTPrecalcString: the unit \"" + nlohmann::ordered_json(*id).dump(-1, ' ', false, kReplace) +
            "\" is not UTF-8 text; it is returned and not stored");
      return value;
    }
    {
      // The append is scoped so the list mutex is released before save(). save() takes that
      // non-recursive mutex again through toJSON().
      std::lock_guard lock(mutex);
      units.push_back(KTPrecalcStringUnit{*id, value});
    }
    save();
    return value;
  }

  const std::string name;
  const bool useCache;
  const fs::path file;
  mutable std::mutex mutex;
  std::vector<KTPrecalcStringUnit> units;  // guarded by mutex
  mutable std::mutex saveMutex;
};

KTPrecalcString::KTPrecalcString(std::string name, bool useCache)
    : state_(std::make_shared<State>(std::move(name), useCache)) {
  // With useCache false the list only starts empty: values computed later are still appended and
  // saved to the file.
  if (useCache) state_->load();
}

std::optional<KTPrecalcStringUnit> KTPrecalcString::getUnit(const std::string& id) const {
  return state_->find(id);
}

std::string KTPrecalcString::getValueOrCalc(const std::optional<std::string>& id,
                                            const std::function<std::string()>& closure) {
  return state_->valueOrCalc(id, closure);
}

std::future<std::string> KTPrecalcString::asyncGetValueOrCalc(std::optional<std::string> id,
                                                              AsyncClosure<std::string> closure) {
  // The lambda copies the shared state, keeping it alive until the work ends. The closure's future
  // is awaited on the worker thread, and only on a miss.
  return detail::runAsync<std::string>([state = state_, id = std::move(id), closure = std::move(closure)] {
    return state->valueOrCalc(id, [&] { return detail::awaitFuture(closure()); });
  });
}

fs::path KTPrecalcString::url() const {
  return state_->file;
}

void KTPrecalcString::load() {
  state_->load();
}

void KTPrecalcString::save() const {
  state_->save();
}

// Empties the list under the lock, then deletes the file; the next stored unit writes a fresh file
// holding just that unit.
void KTPrecalcString::clearCache() {
  {
    std::lock_guard lock(state_->mutex);
    state_->units.clear();
  }
  detail::removeQuietly(state_->file);
}

const std::string& KTPrecalcString::name() const {
  return state_->name;
}

bool KTPrecalcString::useCache() const {
  return state_->useCache;
}

// Returns a copy taken under the lock, so callers can iterate it while other threads add units.
std::vector<KTPrecalcStringUnit> KTPrecalcString::units() const {
  std::lock_guard lock(state_->mutex);
  return state_->units;
}

nlohmann::ordered_json KTPrecalcString::toJSON() const {
  return state_->toJSON();
}

}  // namespace ktv
