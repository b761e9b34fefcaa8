// Locale-aware formatting of dates with ICU patterns ("ddMMMyy", "H:mm", "dd MMM y", "LLLL").
//
// A date is formatted in the local time zone (or the one given) and in the user's locale, read
// from LC_ALL, LC_TIME or LANG (the first one set); the C and POSIX locales, and no setting at
// all, format as "en_US_POSIX" (English names, Gregorian calendar, ASCII digits). Pattern letters
// follow ICU/CLDR: "MMM" is the short month name in context, "LLLL" the full stand-alone month
// name.
//
// The local time zone is the one ICU detects (TZ, then /etc/localtime) when it first needs it.
// Threading: every function may be called from any thread. Formatters are cached per (pattern,
// locale, time zone) and each cached formatter is used under its own lock.
// Failure: no exception; an unknown locale formats with ICU's root data and an unknown time
// zone as GMT; a pattern ICU rejects yields the empty text.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <string>
#include <string_view>

namespace ktv {

// Where a date is formatted: empty fields mean the user's locale and the local time zone.
struct DateFormatOptions {
  std::string locale;    // ICU locale id, for example "en_US", "de_DE", "fr"
  std::string timeZone;  // Olson id, for example "UTC", "Europe/Rome"
};

// The ICU locale id of the user's time formatting settings: LC_ALL, then LC_TIME, then LANG,
// with the encoding and modifier removed ("de_DE.UTF-8" gives "de_DE"); "en_US_POSIX" for
// "C", "POSIX" or nothing set. Read anew at each call.
[[nodiscard]] std::string userLocaleName();

// Formats date with an ICU pattern.
[[nodiscard]] std::string formatDate(Date date, std::string_view pattern,
                                     const DateFormatOptions& options = {});

}  // namespace ktv
