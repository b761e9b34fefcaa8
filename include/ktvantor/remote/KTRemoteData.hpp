// KTRemoteData: key/value values of one application and user, kept in table "KTRemoteData" of the
// table service: one row per key (ID the MD5 of application, user and key; STR0 the key; STR1 the
// value as text; STR2 "string" or "int"; NUM0 the integer value).
//
// The calls block their caller (never call them on the HTTP delivery thread). A failed write
// returns false; a failed read gives nothing (the default with the `withDefault` forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ktv {

class KTRemoteData {
 public:
  KTRemoteData(std::string appId, std::string userId);

  const std::string appId;
  const std::string userId;

  bool setStringValue(const std::string& forKey, const std::string& to);
  bool setIntValue(const std::string& forKey, std::int64_t to);
  // Nothing when the key has no value, or (getIntValue) its value is a string.
  [[nodiscard]] std::optional<std::string> getStringValue(const std::string& forKey) const;
  [[nodiscard]] std::string getStringValue(const std::string& forKey, const std::string& withDefault) const;
  [[nodiscard]] std::optional<std::int64_t> getIntValue(const std::string& forKey) const;
  [[nodiscard]] std::int64_t getIntValue(const std::string& forKey, std::int64_t withDefault) const;

 private:
  [[nodiscard]] std::string rowId(const std::string& key) const;
};

}  // namespace ktv
