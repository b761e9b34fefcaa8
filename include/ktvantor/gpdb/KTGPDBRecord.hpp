// Application objects stored in GPDB rows:
// - KTGPDBRecordSettings + KTGPDBMapper: a dictionary of fields mapped onto the generic columns
//   by the generic keys "str0".."str4", "num0".."num2", "meta64", "date0", "date1", "user", "pass".
//   A mapped field missing from the dictionary (or of a type that does not convert) is sent as the
//   column's empty value: "" for texts, 0 for integers, NULL for dates.
// - KTGPDBRecord: one such dictionary with an id, saved one save at a time on its pressure task.
// - GPDBable<Self>: a codable, identifiable type stored whole, one row each (ID its id, META64 the
//   base64 of its JSON), in Self::kGpdbTable through Self::gpdb().
// Blocking: the mapper, load, the GPDBable operations wait for the service (not on the HTTP
// delivery thread); KTGPDBRecord::save returns at once. Nothing throws; failures are false/empty.
#pragma once

#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/tasks/KTPressureTask.hpp"
#include "ktvantor/text/Base64.hpp"

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

using KTGPDBFields = std::map<std::string, std::any>;

class KTGPDBRecordSettings {
 public:
  KTGPDBRecordSettings(std::string appId, std::string user, std::string table, std::string masterTable,
                       std::map<std::string, std::string> mapper);
  const std::string appId, user, table, masterTable;
  mutable GPDB gpdb;  // thread-safe; its operations are not const
  // Generic column key -> the application's field name.
  const std::map<std::string, std::string> mapper;
};

class KTGPDBMapper {
 public:
  KTGPDBMapper() = delete;
  // The generic keys in the order they are mapped.
  static const std::vector<std::string>& genericKeys();
  // newRecord with the mapped fields; true when the service stored it.
  static bool saveToGPDB(const KTGPDBRecordSettings& settings, const std::string& id,
                         const KTGPDBFields& recordDictionary);
  // The rows matching the id (when not empty) and the mapped conditions, as dictionaries keyed by
  // the field names (texts as std::string, integers as std::int64_t, dates as ktv::Date) and "id".
  [[nodiscard]] static std::vector<KTGPDBFields> select(const KTGPDBRecordSettings& settings,
                                                        const std::string& id,
                                                        const KTGPDBFields& conditions = {});
  // The condition select() sends (exposed for tests).
  [[nodiscard]] static std::string condition(const KTGPDBRecordSettings& settings, const std::string& id,
                                             const KTGPDBFields& conditions);
};

class KTGPDBRecord {
 public:
  KTGPDBRecord(std::shared_ptr<KTGPDBRecordSettings> recordSettings, std::string id);
  KTGPDBRecord(std::shared_ptr<KTGPDBRecordSettings> recordSettings, KTGPDBFields fields, bool fromSelect);

  const std::shared_ptr<KTGPDBRecordSettings> recordSettings;
  std::atomic<bool> dontSave{false};
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] KTGPDBFields fields() const;
  // Sets one field and saves (unless dontSave).
  void set(const std::string& field, std::any value);
  // Queues a save of the current fields on the pressure task (the latest one wins).
  void save();
  // Reads the row of this id into fields; false when there is none.
  bool load();

 private:
  struct Saves {
    std::mutex saving;
    std::uint64_t requested = 0;  // under the record's mutex
    std::uint64_t written = 0;    // under `saving`
  };
  std::string id_;
  mutable std::mutex mutex_;
  KTGPDBFields fields_;
  std::shared_ptr<Saves> saves_ = std::make_shared<Saves>();
  KTPressureTask pressureTask_;
};

template <class Self>
class GPDBable {
 public:
  bool saveToGPDB() const {
    const auto& self = static_cast<const Self&>(*this);
    const nlohmann::ordered_json json = self;
    return Self::gpdb().newRecord(GPDB::NewRecord{.table = std::string(Self::kGpdbTable),
                                                  .id = std::string(self.id),
                                                  .meta64 = base64Encode(json.dump())});
  }
  bool removeFromGPDB() const {
    return Self::gpdb().delete_(std::string(Self::kGpdbTable),
                                "ID='" + gpdb::quoted(static_cast<const Self&>(*this).id) + "' ");
  }
  static std::vector<Self> getAllGPDBRecords() {
    std::vector<Self> out;
    for (const auto& row : Self::gpdb().select(std::string(Self::kGpdbTable), "")) {
      if (auto value = decode(row)) out.push_back(std::move(*value));
    }
    return out;
  }
  static std::optional<Self> decode(const GPDBRecord& record) { return decode(record.meta64.value_or("")); }
  static std::optional<Self> decode(const std::string& fromString) {
    auto text = base64Decode(fromString);
    if (!text) return std::nullopt;
    try {
      return nlohmann::ordered_json::parse(*text).template get<Self>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

}  // namespace ktv
