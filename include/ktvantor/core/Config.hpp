// Configuration of the framework: service hosts, accounts, shared secrets and other settings that
// an installation chooses rather than a user.
//
// A key is a dotted lower-case name ("gpdb.host", "ftp.password"). Its value is looked up, first
// match wins, in:
//   1. values set in code with `Config::set` (tests and applications that configure themselves);
//   2. the environment variable "KTV_" + the key upper-cased with dots and dashes as underscores
//      ("gpdb.host" -> KTV_GPDB_HOST);
//   3. the per-user config file, `Config::file()`: lines "key = value", '#' starts a comment line,
//      white space around key and value is trimmed; a later line for the same key wins;
//   4. the default that the caller passes.
// The environment and the file are read at each call (the file is re-parsed only when its size or
// modification time changed), so a change takes effect at the next use. Thread-safe.
//
// Secrets live here too. Nothing in this class prints a value; callers must not print, log or put
// a secret on a command line or in a URL. A config file that holds secrets should be 0600
// (`Config::writeFile` creates it so).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ktv {

class Config {
 public:
  Config() = delete;

  // The value of a key, or nothing when no source sets it.
  [[nodiscard]] static std::optional<std::string> get(std::string_view key);
  // The value of a key, or `fallback` when no source sets it.
  [[nodiscard]] static std::string get(std::string_view key, std::string_view fallback);
  // A whole number; nothing (or `fallback`) when unset or not a number in range.
  [[nodiscard]] static std::optional<std::int64_t> getInt(std::string_view key);
  [[nodiscard]] static std::int64_t getInt(std::string_view key, std::int64_t fallback);
  // "1", "true", "yes", "on" are true; "0", "false", "no", "off" false (any case); anything
  // else (or unset) gives `fallback`.
  [[nodiscard]] static bool getBool(std::string_view key, bool fallback);

  // Sets a value in code, above the environment and the file; nothing removes the override.
  static void set(std::string_view key, std::optional<std::string> value);
  // Removes every value set in code.
  static void clearOverrides();

  // The environment variable that carries a key ("gpdb.host" -> "KTV_GPDB_HOST").
  [[nodiscard]] static std::string environmentName(std::string_view key);

  // The per-user config file: $KTV_CONFIG_FILE when set, else
  // <preferences>/ktvantor/config (XDG_CONFIG_HOME, ~/.config).
  [[nodiscard]] static std::filesystem::path file();

  // Writes `values` as the whole config file, atomically (temporary file, fsync, rename), mode
  // 0600, creating the folder 0700. Returns false (and fills `error` when given) on failure; the
  // old file then stays as it was.
  static bool writeFile(const std::map<std::string, std::string>& values, std::string* error = nullptr);
};

}  // namespace ktv
