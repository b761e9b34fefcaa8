/*
 * Maps a caller's dictionary of named fields onto the fixed generic columns of a GPDB row and
 * back. Settings hold the target table, a GPDB handle and a mapper from generic keys such as str0
 * or date1 to the caller's field names. KTGPDBMapper writes a dictionary as a new row, builds a
 * WHERE condition from one, and turns selected rows back into dictionaries. KTGPDBRecord keeps one
 * record's fields under a mutex and saves a snapshot on every change through a throttled task. A
 * shared version counter makes sure only newer snapshots get written.
 */
#include "ktvantor/gpdb/KTGPDBRecord.hpp"

#include "ktvantor/core/Config.hpp"

namespace ktv {
namespace {

// Seconds between two saves when changes keep coming.
constexpr double kSaveSpacing = 0.01;

// The kind decides how a condition value is written: a bare integer, epoch seconds, or quoted
// text.
enum class Kind { text, integer, date };

Kind kindOf(const std::string& key) {
  if (key.starts_with("num")) return Kind::integer;
  if (key.starts_with("date")) return Kind::date;
  return Kind::text;
}

// Accepts std::string or const char*; any other type yields nullopt.
std::optional<std::string> textOf(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* c = std::any_cast<const char*>(&v)) return std::string(*c);
  return std::nullopt;
}

// Accepts int64, int, double (truncated toward zero, so 2.9 gives 2) and bool (1 or 0); anything
// else yields nullopt.
std::optional<std::int64_t> integerOf(const std::any& v) {
  if (const auto* i = std::any_cast<std::int64_t>(&v)) return *i;
  if (const auto* i = std::any_cast<int>(&v)) return *i;
  if (const auto* d = std::any_cast<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* b = std::any_cast<bool>(&v)) return *b ? 1 : 0;
  return std::nullopt;
}

// Only a stored Date is accepted; any other type gives no date.
std::optional<Date> dateOf(const std::any& v) {
  if (const auto* d = std::any_cast<Date>(&v)) return *d;
  return std::nullopt;
}

// The value of a mapped field, or nothing when the key is not mapped or the field is absent.
const std::any* fieldFor(const KTGPDBRecordSettings& settings, const KTGPDBFields& fields,
                         const std::string& key) {
  auto mapped = settings.mapper.find(key);
  if (mapped == settings.mapper.end()) return nullptr;
  auto field = fields.find(mapped->second);
  return field == fields.end() ? nullptr : &field->second;
}

}  // namespace

// The GPDB handle is built from the member copies of appId, user and masterTable because the
// parameters have already been moved; gpdb.nonsecure comes from Config, defaulting to false.
KTGPDBRecordSettings::KTGPDBRecordSettings(std::string appId, std::string user, std::string table,
                                           std::string masterTable, std::map<std::string, std::string> mapper)
    : appId(std::move(appId)),
      user(std::move(user)),
      table(std::move(table)),
      masterTable(std::move(masterTable)),
      gpdb(this->appId, this->user, this->masterTable, std::nullopt, std::nullopt,
           Config::getBool("gpdb.nonsecure", false)),
      mapper(std::move(mapper)) {}

// Every generic key a mapper may use; saveToGPDB and condition walk them in this order.
const std::vector<std::string>& KTGPDBMapper::genericKeys() {
  static const std::vector<std::string> keys = {"str0", "str1",   "str2",  "str3",  "str4", "num0", "num1",
                                                "num2", "meta64", "date0", "date1", "user", "pass"};
  return keys;
}

bool KTGPDBMapper::saveToGPDB(const KTGPDBRecordSettings& settings, const std::string& id,
                              const KTGPDBFields& recordDictionary) {
  // Unmapped or absent fields keep the row's defaults; a value of the wrong type becomes "", 0 or
  // no date.
  GPDB::NewRecord row{.table = settings.table, .id = id};
  std::array<std::string*, 5> strs = {&row.str0, &row.str1, &row.str2, &row.str3, &row.str4};
  std::array<std::int64_t*, 3> nums = {&row.num0, &row.num1, &row.num2};
  for (const auto& key : genericKeys()) {
    const auto* value = fieldFor(settings, recordDictionary, key);
    if (!value) continue;
    // The digit after "str" or "num" picks the slot, so "num2" writes row.num2.
    if (key.starts_with("str")) {
      *strs[static_cast<std::size_t>(key[3] - '0')] = textOf(*value).value_or("");
    } else if (key.starts_with("num")) {
      *nums[static_cast<std::size_t>(key[3] - '0')] = integerOf(*value).value_or(0);
    } else if (key == "meta64") {
      row.meta64 = textOf(*value).value_or("");
    } else if (key == "date0") {
      row.date0 = dateOf(*value);
    } else if (key == "date1") {
      row.date1 = dateOf(*value);
    } else if (key == "user") {
      row.username = textOf(*value).value_or("");
    } else if (key == "pass") {
      row.password = textOf(*value).value_or("");
    }
  }
  // The row goes to settings.table, and newRecord's result is returned as is.
  return settings.gpdb.newRecord(row);
}

std::string KTGPDBMapper::condition(const KTGPDBRecordSettings& settings, const std::string& id,
                                    const KTGPDBFields& conditions) {
  std::string text;
  // Every clause ends in " and "; the final trim removes the last one.
  if (!id.empty()) text = "ID='" + gpdb::quoted(id) + "' and ";
  for (const auto& key : genericKeys()) {
    const auto* value = fieldFor(settings, conditions, key);
    if (!value) continue;
    // user and pass map to the U and P columns; any other key is upper-cased, so "str0" becomes
    // "STR0".
    const std::string column = key == "user" ? "U"
                               : key == "pass"
                                   ? "P"
                                   : [&] {
                                       std::string upper = key;
                                       for (auto& c : upper)
                                         c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                       return upper;
                                     }();
    if (column == "P") continue;  // the password digest is not queryable
    switch (kindOf(key)) {
      case Kind::integer:
        text += column + "=" + std::to_string(integerOf(*value).value_or(0)) + " and ";
        break;
      case Kind::date:
        // A value that is not a Date adds no clause, whereas a wrongly typed number still matches
        // 0 and wrongly typed text matches ''.
        if (auto d = dateOf(*value)) text += column + "=" + std::to_string(gpdb::secondsOf(*d)) + " and ";
        break;
      case Kind::text:
        text += column + "='" + gpdb::quoted(textOf(*value).value_or("")) + "' and ";
        break;
    }
  }
  // Cutting four characters turns "ID='a' and STR0='b' and " into "ID='a' and STR0='b' ", keeping
  // the trailing space that the other conditions in this code also end with; with no id and
  // nothing mapped, the result is empty.
  if (text.size() >= 4) text.resize(text.size() - 4);
  return text;
}

// Each row becomes a dictionary holding "id" plus one entry per mapper pair, keyed by the caller's
// field name; a date appears only when the row holds a parsable date.
std::vector<KTGPDBFields> KTGPDBMapper::select(const KTGPDBRecordSettings& settings, const std::string& id,
                                               const KTGPDBFields& conditions) {
  std::vector<KTGPDBFields> out;
  for (const auto& row : settings.gpdb.select(settings.table, condition(settings, id, conditions))) {
    KTGPDBFields fields{{"id", row.id}};
    const std::map<std::string, std::any> columns = {{"str0", row.str0},
                                                     {"str1", row.str1},
                                                     {"str2", row.str2},
                                                     {"str3", row.str3},
                                                     {"str4", row.str4},
                                                     {"num0", row.num0()},
                                                     {"num1", row.num1()},
                                                     {"num2", row.num2()},
                                                     {"meta64", row.meta64.value_or("")},
                                                     {"user", row.username.value_or("")},
                                                     {"pass", row.password.value_or("")}};
    for (const auto& [key, name] : settings.mapper) {
      if (auto c = columns.find(key); c != columns.end()) {
        fields[name] = c->second;
      } else if (key == "date0" && row.date0()) {
        fields[name] = *row.date0();
      } else if (key == "date1" && row.date1()) {
        fields[name] = *row.date1();
      }
    }
    out.push_back(std::move(fields));
  }
  return out;
}

// Binds the record to an existing id without loading or saving anything; load fetches its fields.
KTGPDBRecord::KTGPDBRecord(std::shared_ptr<KTGPDBRecordSettings> recordSettings, std::string id)
    : recordSettings(std::move(recordSettings)), id_(std::move(id)) {}

// The id comes from the "id" field when that field holds text; a record not built from a select
// result is saved at once.
KTGPDBRecord::KTGPDBRecord(std::shared_ptr<KTGPDBRecordSettings> recordSettings, KTGPDBFields fields,
                           bool fromSelect)
    : recordSettings(std::move(recordSettings)), fields_(std::move(fields)) {
  if (auto it = fields_.find("id"); it != fields_.end()) id_ = textOf(it->second).value_or("");
  if (!fromSelect) save();
}

// Returns a copy taken under the lock, so the caller's map cannot change afterwards.
KTGPDBFields KTGPDBRecord::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

// The field is written under the lock but saved only after the lock is released, because save
// takes the same non-recursive mutex again.
void KTGPDBRecord::set(const std::string& field, std::any value) {
  {
    std::lock_guard lock(mutex_);
    fields_[field] = std::move(value);
  }
  save();
}

void KTGPDBRecord::save() {
  // While dontSave is set, nothing is queued.
  if (dontSave) return;
  std::uint64_t version = 0;
  KTGPDBFields snapshot;
  {
    std::lock_guard lock(mutex_);
    // Taking the version and the snapshot under one lock keeps them paired, so a higher version
    // always carries later fields.
    version = ++saves_->requested;
    snapshot = fields_;
  }
  // Each request carries its own copy of the fields; saves run one at a time and an older copy is
  // never written over a newer one.
  pressureTask_.performThenWait(kSaveSpacing, [settings = recordSettings, id = id_,
                                               snapshot = std::move(snapshot), saves = saves_, version] {
    std::lock_guard lock(saves->saving);
    // If saves 3 and 4 are queued and 4 is written first, 3 finds written equal to 4 and returns;
    // a failed write leaves written unchanged, so a later request can still go through.
    if (version <= saves->written) return;
    if (KTGPDBMapper::saveToGPDB(*settings, id, snapshot)) saves->written = version;
  });
}

// Replaces all fields with the first row matching id_ under the default conditions; when nothing
// matches, it returns false and keeps the current fields.
bool KTGPDBRecord::load() {
  auto rows = KTGPDBMapper::select(*recordSettings, id_);
  if (rows.empty()) return false;
  std::lock_guard lock(mutex_);
  fields_ = std::move(rows.front());
  return true;
}

}  // namespace ktv
