/*
 * Stores per-app, per-user key/value pairs as rows of one GPDB table and opens a database client
 * on every call. Each key maps to a fixed row id. The value is kept as text with a type tag, and
 * integer values also fill a numeric column.
 */
#include "ktvantor/remote/KTRemoteData.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/text/KTId.hpp"

namespace ktv {

namespace {

constexpr const char* kTable = "KTRemoteData";

GPDB database(const std::string& appId, const std::string& userId) {
  return GPDB(appId, userId, "GPDB", std::nullopt, std::nullopt, Config::getBool("gpdb.nonsecure", false));
}

}  // namespace

KTRemoteData::KTRemoteData(std::string appId, std::string userId)
    : appId(std::move(appId)), userId(std::move(userId)) {}

std::string KTRemoteData::rowId(const std::string& key) const {
  // The newline separators keep inputs apart: appId "ab" with userId "c" hashes "ab\nc\n…", which
  // never matches the text for appId "a" with userId "bc".
  return KTId::md5(appId + "\n" + userId + "\n" + key);
}

bool KTRemoteData::setStringValue(const std::string& forKey, const std::string& to) {
  return database(appId, userId)
      .newRecord({.table = kTable, .id = rowId(forKey), .str0 = forKey, .str1 = to, .str2 = "string"});
}

bool KTRemoteData::setIntValue(const std::string& forKey, std::int64_t to) {
  return database(appId, userId)
      .newRecord({.table = kTable,
                  .id = rowId(forKey),
                  .str0 = forKey,
                  .str1 = std::to_string(to),
                  .str2 = "int",
                  .num0 = to});
}

std::optional<std::string> KTRemoteData::getStringValue(const std::string& forKey) const {
  const auto row = database(appId, userId).selectUnique({.table = kTable, .id = rowId(forKey)});
  // Reads the text column whatever the type tag, so an int stored by setIntValue comes back as its
  // decimal text, e.g. 42 as "42".
  return row ? std::optional<std::string>(row->str1) : std::nullopt;
}

std::string KTRemoteData::getStringValue(const std::string& forKey, const std::string& withDefault) const {
  return getStringValue(forKey).value_or(withDefault);
}

std::optional<std::int64_t> KTRemoteData::getIntValue(const std::string& forKey) const {
  const auto row = database(appId, userId).selectUnique({.table = kTable, .id = rowId(forKey)});
  // Only rows tagged "int" are read as numbers; a string value gives nullopt and is not parsed.
  return row && row->str2 == "int" ? std::optional<std::int64_t>(row->num0()) : std::nullopt;
}

std::int64_t KTRemoteData::getIntValue(const std::string& forKey, std::int64_t withDefault) const {
  return getIntValue(forKey).value_or(withDefault);
}

}  // namespace ktv
