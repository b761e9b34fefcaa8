#include "ktvantor/cache/KTPrecalc.hpp"

#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/core/detail/FreshQueue.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/tasks/Queue.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

namespace ktv {
namespace fs = std::filesystem;

namespace {
constexpr const char* kPrecalcFolder = "Tarvo.Works Precalc";
constexpr const char* kFastPrecalcFolder = "KTPrecalc";
constexpr const char* kExtension = ".ktprecalc";

fs::path precalcFolder(const std::string& cacheSubfolder) {
  const fs::path root = folders::caches() / kPrecalcFolder;
  return cacheSubfolder.empty() ? root : root / detail::fileNameComponent(cacheSubfolder);
}

fs::path unitFile(const fs::path& folder, const std::string& id) {
  return folder / detail::fileNameComponent(id + kExtension);
}

// encode(value) written atomically to `file`; nothing happens without an encoder, an empty value
// or text, or when the encoder throws.
std::optional<std::string> encodeQuietly(const KTPrecalcEncode& encode,
                                         const std::optional<std::any>& value) {
  if (!encode || !value) return std::nullopt;
  try {
    return encode(*value);
  } catch (...) {
    return std::nullopt;  // an encoder that fails writes nothing; the earlier file stays
  }
}

void saveUnit(const KTPrecalcEncode& encode, const fs::path& file, const std::optional<std::any>& value) {
  if (auto text = encodeQuietly(encode, value)) (void)detail::writeFileAtomically(file, *text);
}

// Orders the background saves of every KTPrecalc in the process (encode with nothing held, then
// write). Each save gets a ticket when its value is added; a save writes only while its ticket is the newest
// for its file, so the value added last is the one on disk whatever order the saves run in. Clearing a file
// or a folder voids its tickets, so a pending save never brings back what a clear removed.
class SaveLedger {
 public:
  static SaveLedger& shared() {
    static SaveLedger ledger;
    return ledger;
  }

  std::uint64_t ticket(const fs::path& file) {
    std::lock_guard lock(ticketsMutex_);
    const std::uint64_t number = ++lastTicket_;
    tickets_[file] = number;
    return number;
  }

  void save(const KTPrecalcEncode& encode, const fs::path& file, const std::optional<std::any>& value,
            std::uint64_t ticket) {
    if (!current(file, ticket)) return;
    const auto text = encodeQuietly(encode, value);
    std::lock_guard writing(writeMutex_);
    if (!current(file, ticket)) return;
    if (text) (void)detail::writeFileAtomically(file, *text);
    std::lock_guard lock(ticketsMutex_);
    if (auto it = tickets_.find(file); it != tickets_.end() && it->second == ticket) tickets_.erase(it);
  }

  // Voids the tickets of `path` and of everything below it, then removes it from disk.
  void clear(const fs::path& path) {
    {
      std::lock_guard lock(ticketsMutex_);
      std::erase_if(tickets_, [&](const auto& entry) {
        const fs::path& file = entry.first;
        return file == path ||
               std::mismatch(path.begin(), path.end(), file.begin(), file.end()).first == path.end();
      });
    }
    std::lock_guard writing(writeMutex_);  // a write that passed its check finishes first
    detail::removeQuietly(path);
  }

 private:
  bool current(const fs::path& file, std::uint64_t ticket) {
    std::lock_guard lock(ticketsMutex_);
    const auto it = tickets_.find(file);
    return it != tickets_.end() && it->second == ticket;
  }

  std::mutex ticketsMutex_;
  std::map<fs::path, std::uint64_t> tickets_;  // guarded by ticketsMutex_
  std::uint64_t lastTicket_ = 0;               // guarded by ticketsMutex_
  std::mutex writeMutex_;                      // held across a current save's write, and a clear
};

// decode(text of `file`) when there is a decoder and the file exists with more than 0 bytes.
std::optional<std::any> loadUnit(const KTPrecalcDecode& decode, const fs::path& file) {
  if (!decode) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return std::nullopt;
  auto text = detail::readWholeFile(file);
  if (!text) return std::nullopt;
  try {
    return decode(*text);
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

void to_json(nlohmann::ordered_json& json, const KTPrecalcUnit& unit) {
  json = nlohmann::ordered_json::object();
  json["id"] = unit.id;
  json["idN"] = unit.idN;
}

void from_json(const nlohmann::ordered_json& json, KTPrecalcUnit& unit) {
  unit.id = json.at("id").get<std::string>();
  unit.idN = json.at("idN").get<std::int64_t>();
  unit.value.reset();
}

// ---- KTPrecalc ----

struct KTPrecalc::State : std::enable_shared_from_this<KTPrecalc::State> {
  State(int bound, fs::path folderPath)
      : listBound(bound),
        folder(std::move(folderPath)),
        tsUnits(KTThreadSafeArray<KTPrecalcUnit>::create()) {}

  KTPrecalcEncode encoder() const {
    std::lock_guard lock(codecMutex);
    return encode;
  }
  KTPrecalcDecode decoder() const {
    std::lock_guard lock(codecMutex);
    return decode;
  }

  template <class Match>
  std::optional<KTPrecalcUnit> first(Match&& match) const {
    return tsUnits->first(match);
  }

  // The non-deferred add: append, schedule the save, evict the oldest when over the bound. The
  // save's ticket was taken when the value was added (see SaveLedger).
  void add(KTPrecalcUnit unit, std::optional<std::uint64_t> ticket) {
    if (ticket) {
      Queue::execute(false, [encode = encoder(), file = unitFile(folder, unit.id), value = unit.value,
                             ticket = *ticket] { SaveLedger::shared().save(encode, file, value, ticket); });
    }
    tsUnits->append(std::move(unit));
    if (tsUnits->count() > static_cast<std::size_t>(std::max(listBound, 0))) (void)tsUnits->removeFirst();
  }

  void add(KTPrecalcUnit unit, bool deferred) {
    std::optional<std::uint64_t> ticket;
    if (!unit.isIntKey) ticket = SaveLedger::shared().ticket(unitFile(folder, unit.id));
    if (!deferred) {
      add(std::move(unit), ticket);
      return;
    }
    Queue::execute(false, [weak = weak_from_this(), unit = std::move(unit), ticket]() mutable {
      if (auto self = weak.lock()) self->add(std::move(unit), ticket);
    });
  }

  const int listBound;
  const fs::path folder;
  std::shared_ptr<KTThreadSafeArray<KTPrecalcUnit>> tsUnits;
  mutable std::mutex codecMutex;
  KTPrecalcEncode encode;  // guarded by codecMutex
  KTPrecalcDecode decode;  // guarded by codecMutex
};

namespace {
KTPrecalcUnit stringUnit(const std::string& id, std::optional<std::any> value) {
  return KTPrecalcUnit{id, 0, std::move(value), false};
}
KTPrecalcUnit intUnit(std::int64_t id, std::optional<std::any> value) {
  return KTPrecalcUnit{{}, id, std::move(value), true};
}

std::optional<std::any> stringValueOrCalc(KTPrecalc::State& state, const std::optional<std::string>& id,
                                          bool deferred,
                                          const std::function<std::optional<std::any>()>& closure) {
  if (!id) return closure();
  if (auto unit = state.first([&](const KTPrecalcUnit& u) { return !u.isIntKey && u.id == *id; }))
    return unit->value;
  if (auto loaded = loadUnit(state.decoder(), unitFile(state.folder, *id))) return loaded;
  std::optional<std::any> result = closure();
  state.add(stringUnit(*id, result), deferred);
  return result;
}

std::optional<std::any> intValueOrCalc(KTPrecalc::State& state, std::int64_t id,
                                       const std::function<std::optional<std::any>()>& closure) {
  if (auto unit = state.first([&](const KTPrecalcUnit& u) { return u.isIntKey && u.idN == id; }))
    return unit->value;
  std::optional<std::any> result = closure();
  state.add(intUnit(id, result), false);
  return result;
}
}  // namespace

KTPrecalc::KTPrecalc(int listBound, const std::string& cacheSubfolder)
    : state_(std::make_shared<State>(listBound, precalcFolder(cacheSubfolder))) {
  detail::createFolders(folders::caches() / kPrecalcFolder);
}

void KTPrecalc::setEncode(KTPrecalcEncode encode) {
  std::lock_guard lock(state_->codecMutex);
  state_->encode = std::move(encode);
}

void KTPrecalc::setDecode(KTPrecalcDecode decode) {
  std::lock_guard lock(state_->codecMutex);
  state_->decode = std::move(decode);
}

std::optional<KTPrecalcUnit> KTPrecalc::getUnit(const std::string& id) const {
  return state_->first([&](const KTPrecalcUnit& u) { return !u.isIntKey && u.id == id; });
}

std::optional<KTPrecalcUnit> KTPrecalc::getUnit(std::int64_t id) const {
  return state_->first([&](const KTPrecalcUnit& u) { return u.isIntKey && u.idN == id; });
}

void KTPrecalc::addValue(const std::string& id, std::optional<std::any> value, bool deferred) {
  state_->add(stringUnit(id, std::move(value)), deferred);
}

void KTPrecalc::addValue(std::int64_t id, std::optional<std::any> value, bool deferred) {
  state_->add(intUnit(id, std::move(value)), deferred);
}

std::optional<std::any> KTPrecalc::getValueOrCalc(const std::optional<std::string>& id, bool deferred,
                                                  const std::function<std::optional<std::any>()>& closure) {
  return stringValueOrCalc(*state_, id, deferred, closure);
}

std::optional<std::any> KTPrecalc::getValueOrCalc(std::int64_t id,
                                                  const std::function<std::optional<std::any>()>& closure) {
  return intValueOrCalc(*state_, id, closure);
}

std::future<std::optional<std::any>> KTPrecalc::asyncGetValueOrCalc(
    std::optional<std::string> id, bool deferred, AsyncClosure<std::optional<std::any>> closure) {
  return detail::runAsync<std::optional<std::any>>(
      [state = state_, id = std::move(id), deferred, closure = std::move(closure)] {
        return stringValueOrCalc(*state, id, deferred, [&] { return detail::awaitFuture(closure()); });
      });
}

std::future<std::optional<std::any>> KTPrecalc::asyncGetValueOrCalc(
    std::int64_t id, AsyncClosure<std::optional<std::any>> closure) {
  return detail::runAsync<std::optional<std::any>>([state = state_, id, closure = std::move(closure)] {
    return intValueOrCalc(*state, id, [&] { return detail::awaitFuture(closure()); });
  });
}

void KTPrecalc::clearPrealc(const std::string& forId) {
  state_->tsUnits->removeAll([&](const KTPrecalcUnit& u) { return !u.isIntKey && u.id == forId; });
  SaveLedger::shared().clear(unitFile(state_->folder, forId));
}

void KTPrecalc::clearCache() {
  SaveLedger::shared().clear(state_->folder);
}

void KTPrecalc::clearCache(const std::string& cacheSubfolder) {
  SaveLedger::shared().clear(precalcFolder(cacheSubfolder));
}

int KTPrecalc::listBound() const {
  return state_->listBound;
}

std::size_t KTPrecalc::count() const {
  return state_->tsUnits->count();
}

fs::path KTPrecalc::folderUrl() const {
  return state_->folder;
}

fs::path KTPrecalc::fileUrl(const std::string& id) const {
  return unitFile(state_->folder, id);
}

// ---- KTFastPrecalc ----

KTFastPrecalc::KTFastPrecalc()
    : queue_("works.tarvo.KTFastPrecalc." + std::to_string(detail::nextProcessUniqueNumber())) {}

std::optional<std::any> KTFastPrecalc::getUnit(const std::string& id) const {
  auto it = unitDictionary_.find(id);
  return it == unitDictionary_.end() ? std::nullopt : std::optional<std::any>(it->second);
}

std::optional<std::any> KTFastPrecalc::getUnit(std::int64_t id) const {
  auto it = unitIntDictionary_.find(id);
  return it == unitIntDictionary_.end() ? std::nullopt : std::optional<std::any>(it->second);
}

std::optional<std::any> KTFastPrecalc::getValueOrCalc(
    const std::optional<std::string>& id, const std::function<std::optional<std::any>()>& closure) {
  if (!id) return closure();
  if (auto value = getUnit(*id)) return value;
  const fs::path file = fileUrl(*id);
  if (auto loaded = loadUnit(decode_, file)) return loaded;
  std::optional<std::any> result = closure();
  if (result) unitDictionary_.insert_or_assign(*id, *result);
  if (saveToCache_) saveUnit(encode_, file, result);
  return result;
}

std::optional<std::any> KTFastPrecalc::getValueOrCalc(
    std::int64_t id, const std::function<std::optional<std::any>()>& closure) {
  if (auto value = getUnit(id)) return value;
  std::optional<std::any> result = closure();
  if (result) unitIntDictionary_.insert_or_assign(id, *result);
  return result;
}

fs::path KTFastPrecalc::fileUrl(const std::string& id) const {
  return unitFile(folders::caches() / kFastPrecalcFolder, id);
}

}  // namespace ktv
