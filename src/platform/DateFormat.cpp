/*
 * Formats a point in time with ICU's SimpleDateFormat, keeping one formatter per pattern, locale
 * and time-zone triple in a process-wide cache. formatterFor looks the triple up under one global
 * lock and builds a missing entry with makeFormatter. formatDate then formats under that entry's
 * own mutex, so different formatters can run in parallel. When the options name no locale,
 * userLocaleName derives one from the environment.
 */
#include "ktvantor/platform/DateFormat.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace ktv {
namespace detail {
namespace {

// One ICU formatter; SimpleDateFormat::format is not safe to call concurrently on one instance.
struct CachedFormatter {
  std::mutex mutex;
  std::unique_ptr<icu::SimpleDateFormat> formatter;  // null when ICU rejected the pattern
};

using FormatterKey = std::tuple<std::string, std::string, std::string>;  // pattern, locale, zone

// Patterns in use are few; the bound only protects against callers that build patterns freely.
constexpr std::size_t kMaxCachedFormatters = 256;

// Guards only the map; formatting itself is serialized per entry.
std::mutex g_cacheMutex;
std::map<FormatterKey, std::shared_ptr<CachedFormatter>>& formatterCache() {
  // Allocated and never freed, so the cache outlives static destruction and stays usable from code
  // that runs at exit.
  static auto* cache = new std::map<FormatterKey, std::shared_ptr<CachedFormatter>>();
  return *cache;
}

std::shared_ptr<CachedFormatter> makeFormatter(const FormatterKey& key) {
  auto entry = std::make_shared<CachedFormatter>();
  const auto& [pattern, locale, zone] = key;
  UErrorCode status = U_ZERO_ERROR;
  auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                           icu::Locale(locale.c_str()), status);
  // A rejected pattern still yields an entry, cached with a null formatter, so it is not rebuilt
  // on every call.
  if (U_FAILURE(status)) return entry;
  // An empty zone keeps ICU's default zone; adoptTimeZone takes ownership of the zone it is given.
  if (!zone.empty()) {
    formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  }
  entry->formatter = std::move(formatter);
  return entry;
}

std::shared_ptr<CachedFormatter> formatterFor(FormatterKey key) {
  std::lock_guard lock(g_cacheMutex);
  auto& cache = formatterCache();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // A full cache is emptied at once rather than trimmed; entries already handed out stay alive
  // through their shared_ptr.
  if (cache.size() >= kMaxCachedFormatters) cache.clear();
  auto entry = makeFormatter(key);
  cache.emplace(std::move(key), entry);
  return entry;
}

}  // namespace
}  // namespace detail

std::string userLocaleName() {
  std::string value;
  // The first non-empty variable wins, in this order.
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  // "de_DE.UTF-8@euro" -> "de_DE": ICU ids carry neither the encoding nor the modifier.
  value = value.substr(0, value.find_first_of(".@"));
  // C.UTF-8 also reduces to C here and so maps to en_US_POSIX.
  if (value.empty() || value == "C" || value == "POSIX") return "en_US_POSIX";
  return value;
}

std::string formatDate(Date date, std::string_view pattern, const DateFormatOptions& options) {
  detail::FormatterKey key{std::string(pattern), options.locale.empty() ? userLocaleName() : options.locale,
                           options.timeZone};
  auto entry = detail::formatterFor(std::move(key));
  // A pattern ICU rejected yields an empty string.
  if (!entry->formatter) return {};
  // UDate is milliseconds since the epoch as a double: a date 1.5 s after the epoch gives 1500.0.
  const UDate when = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  {
    std::lock_guard lock(entry->mutex);
    entry->formatter->format(when, text);
  }
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace ktv
