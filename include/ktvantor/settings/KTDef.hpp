// KTDef and KTAutosaveDef: one key and one default bound to a property of an application type.
#pragma once

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/UserDefaults.hpp"

#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ktv {

// How a C++ type is kept as a property-list value. `from` gives nothing when the stored value is
// not of the type (no conversion between texts, numbers and dates; integers must fit the target;
// a boolean also reads the integers 0 and 1, as KTPrefsStorage::setValueBool stores them).
template <class T>
struct PlistTraits;

template <class T>
concept PlistConvertible = requires(const T& t, const PlistValue& v) {
  { PlistTraits<T>::to(t) } -> std::convertible_to<PlistValue>;
  { PlistTraits<T>::from(v) } -> std::same_as<std::optional<T>>;
};

template <>
struct PlistTraits<PlistValue> {
  static PlistValue to(const PlistValue& v) { return v; }
  static std::optional<PlistValue> from(const PlistValue& v) { return v; }
};

template <>
struct PlistTraits<std::string> {
  static PlistValue to(const std::string& v) { return v; }
  static std::optional<std::string> from(const PlistValue& v) {
    return v.asString() != nullptr ? std::optional<std::string>(*v.asString()) : std::nullopt;
  }
};

template <>
struct PlistTraits<bool> {
  static PlistValue to(bool v) { return v; }
  static std::optional<bool> from(const PlistValue& v) {
    if (auto b = v.asBool()) return b;
    if (auto i = v.asInteger(); i && (*i == 0 || *i == 1)) return *i == 1;
    return std::nullopt;
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct PlistTraits<I> {
  static PlistValue to(I v) { return PlistValue(v); }
  static std::optional<I> from(const PlistValue& v) {
    if constexpr (std::is_signed_v<I>) {
      const auto i = v.asInteger();
      if (!i || *i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) return std::nullopt;
      return static_cast<I>(*i);
    } else {
      const auto u = v.asUInt64();
      if (!u || *u > std::numeric_limits<I>::max()) return std::nullopt;
      return static_cast<I>(*u);
    }
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct PlistTraits<F> {
  static PlistValue to(F v) { return static_cast<double>(v); }
  static std::optional<F> from(const PlistValue& v) {
    if (auto d = v.asDouble()) return static_cast<F>(*d);
    return std::nullopt;
  }
};

template <>
struct PlistTraits<Date> {
  static PlistValue to(Date v) { return v; }
  static std::optional<Date> from(const PlistValue& v) { return v.asDate(); }
};

template <>
struct PlistTraits<Url> {
  static PlistValue to(const Url& v) { return v; }
  static std::optional<Url> from(const PlistValue& v) {
    return v.asUrl() != nullptr ? std::optional<Url>(*v.asUrl()) : std::nullopt;
  }
};

template <>
struct PlistTraits<Data> {
  static PlistValue to(const Data& v) { return v; }
  static std::optional<Data> from(const PlistValue& v) {
    return v.asData() != nullptr ? std::optional<Data>(*v.asData()) : std::nullopt;
  }
};

template <PlistConvertible E>
struct PlistTraits<std::vector<E>> {
  static PlistValue to(const std::vector<E>& v) {
    PlistValue::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(PlistTraits<E>::to(e));
    return a;
  }
  static std::optional<std::vector<E>> from(const PlistValue& v) {
    const auto* a = v.asArray();
    if (a == nullptr) return std::nullopt;
    std::vector<E> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto converted = PlistTraits<E>::from(e);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
};

template <PlistConvertible E>
struct PlistTraits<std::map<std::string, E>> {
  static PlistValue to(const std::map<std::string, E>& v) {
    PlistValue::Dictionary d;
    for (const auto& [k, e] : v) d.emplace(k, PlistTraits<E>::to(e));
    return d;
  }
  static std::optional<std::map<std::string, E>> from(const PlistValue& v) {
    const auto* d = v.asDictionary();
    if (d == nullptr) return std::nullopt;
    std::map<std::string, E> out;
    for (const auto& [k, e] : *d) {
      auto converted = PlistTraits<E>::from(e);
      if (!converted) return std::nullopt;
      out.emplace(k, std::move(*converted));
    }
    return out;
  }
};

namespace detail {
// Reads and writes of one key through a value conversion; shared by KTDef and KTPrefs.
template <class Value, class Codec>
class BoundPreference {
 public:
  BoundPreference(std::string key, Value def, std::shared_ptr<UserDefaults> storage)
      : key(std::move(key)), def(std::move(def)), storage(std::move(storage)) {}

  const std::string key;
  const Value def;
  const std::shared_ptr<UserDefaults> storage;

  // The stored value when it is of type Value, else `def`. Reads the store at every call.
  [[nodiscard]] Value wrappedValue() const {
    if (const auto stored = storage->value(key)) {
      if (auto v = Codec::decode(*stored)) return std::move(*v);
    }
    return def;
  }
  // Stores the value under the key. Where the codec gives nothing for an empty optional Value, that
  // removes the key; a codec that fails (kNothingRemoves false) leaves the stored value as it is.
  void setWrappedValue(const Value& value) const {
    if (auto encoded = Codec::encode(value, key)) {
      storage->set(key, *encoded);
    } else if constexpr (Codec::kNothingRemoves) {
      storage->remove(key);
    }
  }
  operator Value() const { return wrappedValue(); }  // NOLINT(google-explicit-constructor)
};

// Repeating timer that folds the store's log into its file every `interval` seconds while a copy
// of the owning wrapper exists.
inline DispatchTimerSource makeAutosaveTimer(const std::shared_ptr<UserDefaults>& storage, double interval) {
  DispatchTimerSource timer(DispatchQueue::global(QoS::utility));
  std::weak_ptr<UserDefaults> weak = storage;
  timer.setEventHandler([weak] {
    if (auto s = weak.lock()) s->synchronize();
  });
  const double every = interval > 0 ? interval : 60.0;
  timer.schedule(every, every, every / 10);
  timer.resume();
  return timer;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Values kept as property-list values. std::optional<T> stores T; an empty one removes the key.
template <class Value>
struct PlistCodec {
  // Nothing is the encoding of an empty optional: it removes the key.
  static constexpr bool kNothingRemoves = true;
  static std::optional<PlistValue> encode(const Value& v, std::string_view /*key*/) {
    if constexpr (IsOptional<Value>::value) {
      if (!v) return std::nullopt;
      return PlistTraits<typename Value::value_type>::to(*v);
    } else {
      return PlistTraits<Value>::to(v);
    }
  }
  static std::optional<Value> decode(const PlistValue& v) {
    if constexpr (IsOptional<Value>::value) {
      auto inner = PlistTraits<typename Value::value_type>::from(v);
      if (!inner) return std::nullopt;
      return Value(std::move(*inner));
    } else {
      return PlistTraits<Value>::from(v);
    }
  }
};

template <class Value>
concept DefValue = PlistConvertible<Value> ||
    (IsOptional<Value>::value&& PlistConvertible<typename Value::value_type>);
}  // namespace detail

// A property backed by one key of a user-defaults store, with a default. A value type: copies
// refer to the same key. Reading asks the store every time and gives the stored value when it is
// of type Value (see PlistTraits), else `def`; writing stores the new value at once.
// std::optional<T> values store T, and writing an empty optional removes the key. Thread-safe as
// the store is; failures behave as the store's (defaults, one printed line).
//
//   struct Player { KTDef<double> volume{"player.volume", 0.8}; };
//   player.volume = 0.5;  double v = player.volume;
template <class Value>
requires detail::DefValue<Value>
class KTDef : public detail::BoundPreference<Value, detail::PlistCodec<Value>> {
  using Base = detail::BoundPreference<Value, detail::PlistCodec<Value>>;

 public:
  // Binds `key` and `def` to the standard store (UserDefaults::standard() at creation).
  KTDef(std::string key, Value def) : Base(std::move(key), std::move(def), UserDefaults::standard()) {}
  // Binds them to another store.
  KTDef(std::string key, Value def, std::shared_ptr<UserDefaults> storage)
      : Base(std::move(key), std::move(def), std::move(storage)) {}

  KTDef& operator=(const Value& value) {
    this->setWrappedValue(value);
    return *this;
  }
};

// KTDef with an autosave timer: every `autosaveInterval` seconds (default 60) the store's log is
// folded into its file. Writes are durable at once either way; the timer keeps the log short for
// properties written often. The timer runs on a utility-class queue and stops when the last copy
// of the wrapper is gone.
template <class Value>
requires detail::DefValue<Value>
class KTAutosaveDef : public KTDef<Value> {
 public:
  KTAutosaveDef(std::string key, Value def, double autosaveInterval = 60)
      : KTAutosaveDef(std::move(key), std::move(def), UserDefaults::standard(), autosaveInterval) {}
  KTAutosaveDef(std::string key, Value def, std::shared_ptr<UserDefaults> storage,
                double autosaveInterval = 60)
      : KTDef<Value>(std::move(key), std::move(def), std::move(storage)),
        autosaveInterval(autosaveInterval),
        timer(detail::makeAutosaveTimer(this->storage, autosaveInterval)) {}

  KTAutosaveDef& operator=(const Value& value) {
    this->setWrappedValue(value);
    return *this;
  }

  const double autosaveInterval;
  const DispatchTimerSource timer;
};

}  // namespace ktv
