// KTPrefs and KTAutosavePrefs: one key and one default bound to a codable property.
#pragma once

#include "ktvantor/settings/KTDef.hpp"
#include "ktvantor/settings/KTPrefsStorage.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ktv {

namespace detail {
// Values kept as their compact JSON text, as KTPrefsStorage::setValue stores them.
template <class Value>
struct JsonCodec {
  // Every value has a JSON form (an empty optional is null): no encoding means failure.
  static constexpr bool kNothingRemoves = false;
  static std::optional<PlistValue> encode(const Value& v, std::string_view key) {
    if (auto text = encodeJson(v, key)) return PlistValue(std::move(*text));
    return std::nullopt;
  }
  static std::optional<Value> decode(const PlistValue& v) {
    if (v.asString() == nullptr) return std::nullopt;
    return decodeJson<Value>(*v.asString());
  }
};

template <class Value>
concept JsonCodable = requires(const Value& v, const nlohmann::ordered_json& j) {
  nlohmann::ordered_json(v);
  j.template get<Value>();
};
}  // namespace detail

// A property backed by one key of a user-defaults store, for any codable Value (nlohmann
// to_json/from_json). The value is stored as its compact JSON text, the same form as
// KTPrefsStorage::setValue, so the two can share keys. Reading asks the store every time and
// gives the decoded value, or `def` when the key is absent or its text does not decode to Value.
// A value that cannot be encoded (text that is not UTF-8) leaves the stored value as it is, after a
// printed line. Thread-safe as the store is.
//
//   struct Export { KTPrefs<Preset> preset{"export.preset", Preset{}}; };
template <class Value>
requires detail::JsonCodable<Value>
class KTPrefs : public detail::BoundPreference<Value, detail::JsonCodec<Value>> {
  using Base = detail::BoundPreference<Value, detail::JsonCodec<Value>>;

 public:
  KTPrefs(std::string key, Value def) : Base(std::move(key), std::move(def), UserDefaults::standard()) {}
  KTPrefs(std::string key, Value def, std::shared_ptr<UserDefaults> storage)
      : Base(std::move(key), std::move(def), std::move(storage)) {}

  KTPrefs& operator=(const Value& value) {
    this->setWrappedValue(value);
    return *this;
  }
};

// KTPrefs with the autosave timer of KTAutosaveDef.
template <class Value>
requires detail::JsonCodable<Value>
class KTAutosavePrefs : public KTPrefs<Value> {
 public:
  KTAutosavePrefs(std::string key, Value def, double autosaveInterval = 60)
      : KTAutosavePrefs(std::move(key), std::move(def), UserDefaults::standard(), autosaveInterval) {}
  KTAutosavePrefs(std::string key, Value def, std::shared_ptr<UserDefaults> storage,
                  double autosaveInterval = 60)
      : KTPrefs<Value>(std::move(key), std::move(def), std::move(storage)),
        autosaveInterval(autosaveInterval),
        timer(detail::makeAutosaveTimer(this->storage, autosaveInterval)) {}

  KTAutosavePrefs& operator=(const Value& value) {
    this->setWrappedValue(value);
    return *this;
  }

  const double autosaveInterval;
  const DispatchTimerSource timer;
};

}  // namespace ktv
