// KTDefaultSettings: a whole codable settings record saved under one key.
#pragma once

#include "ktvantor/platform/UserDefaults.hpp"
#include "ktvantor/settings/KTPrefsStorage.hpp"

#include <optional>
#include <string_view>

namespace ktv {

// Mix-in for codable settings records (CRTP; the record has nlohmann to_json/from_json). Every
// record type shares the single key "KTSettableSettings" of the standard store, so an
// application keeps one such record. Thread-safe as the store is; no operation throws.
//
//   struct AppSettings : KTDefaultSettings<AppSettings> { int quality = 3; };
//   if (auto s = AppSettings::load()) ...;  settings.save();
template <class Self>
struct KTDefaultSettings {
  static constexpr std::string_view key = "KTSettableSettings";

  // The record stored under the key; nothing when the key is absent, its text is empty or it does
  // not decode into Self.
  [[nodiscard]] static std::optional<Self> load() {
    const auto stored = UserDefaults::standard()->value(key);
    if (!stored || stored->asString() == nullptr || stored->asString()->empty()) return std::nullopt;
    return detail::decodeJson<Self>(*stored->asString());
  }

  // Stores the record's JSON text under the key. A record that cannot be encoded stores nothing (a line is
  // printed).
  void save() const {
    if (auto text = detail::encodeJson(static_cast<const Self&>(*this), key)) {
      UserDefaults::standard()->set(key, PlistValue(std::move(*text)));
    }
  }
};

}  // namespace ktv
