/*
 * Maps typed get/set calls onto the shared user-defaults store, each taking the store fresh from
 * UserDefaults::standard(), and falls back to the caller's default whenever a key is absent or
 * holds another kind of value. Strings may be sealed with the SecretBox helpers under a key file
 * kept beside the defaults file; writing may create that key, reading never does. A secret that
 * cannot be sealed or opened is never written or returned in the clear; a line is printed and the
 * write is dropped or the default is used. Of the writes, only removeKey() synchronizes the store.
 */
#include "ktvantor/settings/KTPrefsStorage.hpp"

#include "ktvantor/platform/Print.hpp"
#include "settings/SecretBox.hpp"

namespace ktv {
namespace {
std::shared_ptr<UserDefaults> store() {
  return UserDefaults::standard();
}
}  // namespace

// The key file sits in the same directory as the defaults file, so both share that directory.
std::filesystem::path KTPrefsStorage::secretKeyFile() {
  return UserDefaults::standardFile().parent_path() / "secrets.key";
}

void KTPrefsStorage::setValueString(std::string_view key, std::string_view value, bool encrypt) {
  if (!encrypt) {
    store()->set(key, PlistValue(value));
    return;
  }
  // A secret that cannot be sealed is not stored at all, never in the clear.
  const auto secretKey = detail::loadSecretKey(secretKeyFile(), true);
  const auto sealed = secretKey ? detail::sealSecret(*secretKey, value) : std::nullopt;
  if (!sealed) {
    print("KTPrefsStorage: the secret for key \"" + std::string(key) +
          "\" could not be encrypted and was not stored");
    return;
  }
  store()->set(key, PlistValue(*sealed));
}

std::string KTPrefsStorage::getValueString(std::string_view key, std::string_view defaultValue,
                                           bool isEncrypted) {
  const auto stored = store()->value(key);
  // A stored value that is not a string (for example an integer) is treated like a missing key.
  if (!stored || stored->asString() == nullptr) return std::string(defaultValue);
  if (!isEncrypted) return *stored->asString();
  // create is false: a read never makes a key file, so with no key every sealed value falls
  // through to the default below.
  const auto secretKey = detail::loadSecretKey(secretKeyFile(), false);
  if (secretKey) {
    if (auto plain = detail::openSecret(*secretKey, *stored->asString())) return std::move(*plain);
  }
  // Reached when the key is missing or damaged, or the stored text lacks the sealed prefix or
  // fails authentication, including plain text saved under a key that is now read as encrypted.
  print("KTPrefsStorage: the secret under key \"" + std::string(key) +
        "\" cannot be decrypted; using the default");
  return std::string(defaultValue);
}

void KTPrefsStorage::setValueInt(std::string_view key, std::int64_t value) {
  store()->set(key, PlistValue(value));
}

std::int64_t KTPrefsStorage::getValueInt(std::string_view key, std::int64_t defaultValue) {
  const auto stored = store()->value(key);
  if (stored) {
    if (auto i = stored->asInteger()) return *i;
  }
  return defaultValue;
}

void KTPrefsStorage::setValueUInt64(std::string_view key, std::uint64_t value) {
  store()->set(key, PlistValue(value));
}

std::uint64_t KTPrefsStorage::getValueUInt64(std::string_view key, std::uint64_t defaultValue) {
  const auto stored = store()->value(key);
  if (stored) {
    if (auto u = stored->asUInt64()) return *u;
  }
  return defaultValue;
}

void KTPrefsStorage::setValueDouble(std::string_view key, double value) {
  store()->set(key, PlistValue(value));
}

double KTPrefsStorage::getValueDouble(std::string_view key, double defaultValue) {
  const auto stored = store()->value(key);
  if (stored) {
    if (auto d = stored->asDouble()) return *d;
  }
  return defaultValue;
}

void KTPrefsStorage::setValueBool(std::string_view key, bool value) {
  // Booleans are stored as the integers 1 and 0, not as plist booleans.
  store()->set(key, PlistValue(std::int64_t{value ? 1 : 0}));
}

bool KTPrefsStorage::getValueBool(std::string_view key, bool defaultValue) {
  const auto stored = store()->value(key);
  if (stored) {
    // An integer is checked first and only exactly 1 counts as true, so a stored 2 reads false; a
    // plist boolean written by other code is accepted as the fallback.
    if (auto i = stored->asInteger()) return *i == 1;
    if (auto b = stored->asBool()) return *b;
  }
  return defaultValue;
}

void KTPrefsStorage::setValueDate(std::string_view key, Date value) {
  store()->set(key, PlistValue(value));
}

Date KTPrefsStorage::getValueDate(std::string_view key, Date defaultValue) {
  const auto stored = store()->value(key);
  if (stored) {
    if (auto d = stored->asDate()) return *d;
  }
  return defaultValue;
}

void KTPrefsStorage::setValueURL(std::string_view key, const std::optional<Url>& value) {
  if (value) {
    store()->set(key, PlistValue(*value));
  } else {
    // Passing no URL deletes the key, so a later getValueURL() gives nullopt.
    store()->remove(key);
  }
}

std::optional<Url> KTPrefsStorage::getValueURL(std::string_view key) {
  const auto stored = store()->value(key);
  if (stored && stored->asUrl() != nullptr) return *stored->asUrl();
  return std::nullopt;
}

void KTPrefsStorage::setValueAny(std::string_view key, const PlistValue& value) {
  store()->set(key, value);
}

std::optional<PlistValue> KTPrefsStorage::getValueAny(std::string_view key,
                                                      std::optional<PlistValue> defaultValue) {
  auto stored = store()->value(key);
  // Any stored kind wins over the default; nothing is converted.
  return stored ? std::move(stored) : std::move(defaultValue);
}

void KTPrefsStorage::removeKey(std::string_view key) {
  auto s = store();
  s->remove(key);
  // Unlike the setters, removal is pushed to disk at once.
  s->synchronize();
}

}  // namespace ktv

namespace ktv::detail {

// Only prints; the caller keeps whatever value is already stored.
void printUnencodable(std::string_view key) {
  print("KTPrefsStorage: the value for key \"" + std::string(key) +
        "\" cannot be encoded as JSON (text that is not UTF-8?); the stored value is kept");
}

}  // namespace ktv::detail
