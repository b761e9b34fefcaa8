// Typed access to the user-defaults store of the running application.
#pragma once

#include "ktvantor/platform/Types.hpp"
#include "ktvantor/platform/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ktv {

// Static accessors over UserDefaults::standard(), each taking the key and, for reads, a default.
// Nothing is cached: every read goes to the store, every write is durable when the call returns.
// Thread-safe (the store serialises its calls; two writers of one key leave the later value).
// No operation reports an error: an absent key, a value of another kind or an unusable store
// gives the default, and a failed write is reported by the store with one printed line.
//
// Texts stored with `encrypt` are secrets: they are sealed with AES-256-GCM under a random
// 256-bit per-user key kept in the file "secrets.key" (mode 0600) beside the store, created on
// first use. The stored text is "ktv1:" followed by base64 of nonce, ciphertext and tag; it never
// contains the secret. Reading it with `isEncrypted` gives exactly the text stored, or the default
// (with a printed line that names the key, never the secret) when it does not authenticate.
class KTPrefsStorage {
 public:
  KTPrefsStorage() = delete;

  static void setValueString(std::string_view key, std::string_view value, bool encrypt = false);
  [[nodiscard]] static std::string getValueString(std::string_view key, std::string_view defaultValue,
                                                  bool isEncrypted = false);

  static void setValueInt(std::string_view key, std::int64_t value);
  [[nodiscard]] static std::int64_t getValueInt(std::string_view key, std::int64_t defaultValue);

  static void setValueUInt64(std::string_view key, std::uint64_t value);
  // The stored non-negative integer; the default for anything else.
  [[nodiscard]] static std::uint64_t getValueUInt64(std::string_view key, std::uint64_t defaultValue);

  static void setValueDouble(std::string_view key, double value);
  // The stored double (an integer is converted); the default for anything else.
  [[nodiscard]] static double getValueDouble(std::string_view key, double defaultValue);

  // Stored as the integer 1 for true, 0 for false.
  static void setValueBool(std::string_view key, bool value);
  // True exactly when the stored integer (or stored boolean as 0/1) equals 1; the default when the
  // key is absent or holds something else.
  [[nodiscard]] static bool getValueBool(std::string_view key, bool defaultValue);

  static void setValueDate(std::string_view key, Date value);
  [[nodiscard]] static Date getValueDate(std::string_view key, Date defaultValue);

  // Stores the URL; an absent URL removes the key.
  static void setValueURL(std::string_view key, const std::optional<Url>& value);
  [[nodiscard]] static std::optional<Url> getValueURL(std::string_view key);

  static void setValueAny(std::string_view key, const PlistValue& value);
  [[nodiscard]] static std::optional<PlistValue> getValueAny(
      std::string_view key, std::optional<PlistValue> defaultValue = std::nullopt);

  // Codable values: stored as their compact JSON text (nlohmann to_json). A value that cannot be
  // encoded leaves the stored value as it is, after a printed line.
  template <class T>
  static void setValue(std::string_view key, const T& value);
  // The decoded value; the default when the key is absent, holds no text, or the text does not
  // decode to T.
  template <class T>
  [[nodiscard]] static T getValue(std::string_view key, T defaultValue);

  // Removes the key (nothing changes when it is absent), then folds the store's log into its file.
  static void removeKey(std::string_view key);

  // The file that keeps the per-user key of encrypted texts.
  [[nodiscard]] static std::filesystem::path secretKeyFile();
};

namespace detail {
// Prints that the value for `key` cannot be encoded and that the stored value is kept.
void printUnencodable(std::string_view key);

// Compact JSON text of a codable value; nothing, after printUnencodable(key), when encoding throws
// (text that is not UTF-8, for one).
template <class T>
std::optional<std::string> encodeJson(const T& value, std::string_view key) {
  try {
    return nlohmann::ordered_json(value).dump();
  } catch (const std::exception&) {
    printUnencodable(key);
    return std::nullopt;
  }
}
// The value decoded from JSON text; nothing when the text is not JSON or does not decode to T.
template <class T>
std::optional<T> decodeJson(const std::string& text) {
  try {
    return nlohmann::ordered_json::parse(text).template get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace detail

template <class T>
void KTPrefsStorage::setValue(std::string_view key, const T& value) {
  if (auto text = detail::encodeJson(value, key))
    UserDefaults::standard()->set(key, PlistValue(std::move(*text)));
}

template <class T>
T KTPrefsStorage::getValue(std::string_view key, T defaultValue) {
  const auto stored = UserDefaults::standard()->value(key);
  if (!stored || stored->asString() == nullptr) return defaultValue;
  if (auto decoded = detail::decodeJson<T>(*stored->asString())) return std::move(*decoded);
  return defaultValue;
}

}  // namespace ktv
