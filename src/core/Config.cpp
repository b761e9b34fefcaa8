/*
 * Resolves string settings from three sources in order: in-process overrides from set(), then an
 * environment variable named after the key, then a key = value file. The file's path itself
 * depends on environment variables. One process-wide State under one mutex holds the overrides and
 * caches both that path and the parsed file. The file is re-read only when its path, presence,
 * size or modification time changes. Typed getters parse the string, and writeFile checks entries
 * before writing the file atomically with owner-only permissions.
 */
#include "ktvantor/core/Config.hpp"

#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/platform/Folders.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace ktv {
namespace fs = std::filesystem;

namespace {

// Trims only space, tab and carriage return, so CRLF files parse like LF files.
std::string_view trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Example: the line "  a.b = x = y " gives key "a.b" and value "x = y". Lines without '=' or with
// an empty key are skipped, and a later duplicate key overwrites an earlier one. Only a leading
// '#' marks a comment, so "k = 1 # c" keeps "1 # c".
std::map<std::string, std::string, std::less<>> parse(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A final line with no line feed is still parsed.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    values[std::string(key)] = std::string(trim(line.substr(eq + 1)));
  }
  return values;
}

// The parsed config file, re-read when its identity (path, size, modification time) changes.
struct FileCache {
  fs::path path;
  // size -1 with present false records that no file was found at path.
  off_t size = -1;
  timespec mtime{};
  bool present = false;
  std::map<std::string, std::string, std::less<>> values;
};

// The environment that Config::file() depends on, as last seen, and the path it gave.
struct FileLocation {
  // known starts false, so the first lookup always computes the path.
  bool known = false;
  std::optional<std::string> explicitFile, configHome, home;
  fs::path path;
};

struct State {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> overrides;
  FileCache file;
  FileLocation location;
};

// Config::file(), worked out again only when one of its variables changed: building the path costs
// more than the rest of a lookup. Call with the state's mutex held.
const fs::path& configFile(State& s) {
  const char* explicitFile = std::getenv("KTV_CONFIG_FILE");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Unset only matches unset, so a variable set to an empty string differs from one that is
  // missing.
  const auto same = [](const std::optional<std::string>& seen, const char* now) {
    return now == nullptr ? !seen.has_value() : seen.has_value() && *seen == now;
  };
  FileLocation& l = s.location;
  if (l.known && same(l.explicitFile, explicitFile) && same(l.configHome, configHome) && same(l.home, home))
    return l.path;
  const auto kept = [](const char* value) {
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  l = FileLocation{.known = true,
                   .explicitFile = kept(explicitFile),
                   .configHome = kept(configHome),
                   .home = kept(home),
                   .path = Config::file()};
  return l.path;
}

State& state() {
  // Function-local static: built once, on first use, with thread-safe initialization.
  static State s;
  return s;
}

// Call with the state's mutex held.
const std::map<std::string, std::string, std::less<>>& fileValues(State& s) {
  const fs::path& path = configFile(s);
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;
  FileCache& cache = s.file;
  // A file missing both times at the same path counts as unchanged without comparing stat fields.
  const bool same = cache.path == path && cache.present == present &&
                    (!present || (cache.size == st.st_size && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
                                  cache.mtime.tv_nsec == st.st_mtim.tv_nsec));
  if (same) return cache.values;
  cache = FileCache{.path = path,
                    .size = present ? st.st_size : -1,
                    .mtime = present ? st.st_mtim : timespec{},
                    .present = present,
                    .values = {}};
  if (present) {
    // An unreadable file leaves the values empty, but its identity is cached, so it is not read
    // again until its stat data changes.
    if (auto text = detail::readWholeFile(path)) cache.values = parse(*text);
  }
  return cache.values;
}

}  // namespace

std::string Config::environmentName(std::string_view key) {
  std::string name = "KTV_";
  name.reserve(4 + key.size());
  for (const char c : key) {
    // Example: "log.max-size" becomes "KTV_LOG_MAX_SIZE".
    name += (c == '.' || c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

fs::path Config::file() {
  if (const char* explicitFile = std::getenv("KTV_CONFIG_FILE");
      explicitFile != nullptr && *explicitFile != 0) {
    return explicitFile;
  }
  return folders::preferences() / "ktvantor" / "config";
}

std::optional<std::string> Config::get(std::string_view key) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // The lock is dropped before getenv and taken again for the file, so an override set in
    // between is not seen by this lookup.
    if (auto it = s.overrides.find(key); it != s.overrides.end()) return it->second;
  }
  // A variable set to an empty string still wins and hides the file's value.
  if (const char* env = std::getenv(environmentName(key).c_str()); env != nullptr) return std::string(env);
  std::lock_guard lock(s.mutex);
  const auto& values = fileValues(s);
  if (auto it = values.find(key); it != values.end()) return it->second;
  return std::nullopt;
}

std::string Config::get(std::string_view key, std::string_view fallback) {
  if (auto value = get(key)) return std::move(*value);
  return std::string(fallback);
}

std::optional<std::int64_t> Config::getInt(std::string_view key) {
  const auto value = get(key);
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole trimmed text must be a base-10 integer within int64: "42" gives 42, while "42x",
  // "1e3", "+5" and out-of-range numbers give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::int64_t Config::getInt(std::string_view key, std::int64_t fallback) {
  return getInt(key).value_or(fallback);
}

bool Config::getBool(std::string_view key, bool fallback) {
  const auto value = get(key);
  if (!value) return fallback;
  std::string lower(trim(*value));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Compared after trimming and lower-casing, so " YES " is true; any other text returns the
  // fallback.
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return fallback;
}

void Config::set(std::string_view key, std::optional<std::string> value) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A nullopt value removes the override, so later lookups fall back to the environment and the
  // file.
  if (value) {
    s.overrides.insert_or_assign(std::string(key), std::move(*value));
  } else if (auto it = s.overrides.find(key); it != s.overrides.end()) {
    s.overrides.erase(it);
  }
}

void Config::clearOverrides() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.overrides.clear();
}

bool Config::writeFile(const std::map<std::string, std::string>& values, std::string* error) {
  std::string text = "# ktvantor configuration: key = value\n";
  for (const auto& [key, value] : values) {
    // Each entry is checked before anything is written, so a bad one leaves the file untouched. A
    // value may hold '=' or '#': reading splits at the first '=' and treats '#' as a comment only
    // at line start.
    if (key.find_first_of("=\n#") != std::string::npos || value.find('\n') != std::string::npos ||
        trim(key).empty()) {
      if (error != nullptr) *error = "a key or value holds a line feed, '=' or '#' where it cannot";
      return false;
    }
    text += key + " = " + value + "\n";
  }
  const fs::path path = file();
  std::error_code ec;
  if (!fs::exists(path.parent_path(), ec)) {
    fs::create_directories(path.parent_path(), ec);
    // Only a folder this call finds missing is set to owner-only; an existing one keeps its
    // permissions.
    if (!ec) fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  }
  if (auto failure = detail::writeFileAtomically(path, text, 0600)) {
    if (error != nullptr) *error = std::move(*failure);
    return false;
  }
  return true;
}

}  // namespace ktv
