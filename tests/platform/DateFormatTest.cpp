/*
 * Checks date formatting by pattern, locale and time zone, the choice of the user's locale from
 * LC_ALL, LC_TIME and LANG, and formatting from several threads at once. ScopedEnvironment sets
 * those variables for one case and puts back the values it first saw when it goes out of scope, so
 * cases do not leak into each other.
 */
#include "ktvantor/platform/DateFormat.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// 5 March 2024, 14:07:09 UTC.
const ktv::Date kDate = sys_days{2024y / March / 5} + 14h + 7min + 9s;

TEST(DateFormat, FormatsPatternsInTheGivenLocaleAndZone) {
  struct Case {
    const char* pattern;
    const char* locale;
    const char* zone;
    const char* expected;
  };
  // In March 2024 Rome is one hour ahead of UTC and New York five hours behind, giving 15:07 and
  // 9:07; H has no leading zero.
  const Case cases[] = {
      {"ddMMMyy", "en_US", "UTC", "05Mar24"},
      {"H:mm", "en_US", "UTC", "14:07"},
      {"H:mm", "en_US", "Europe/Rome", "15:07"},
      {"H:mm", "en_US", "America/New_York", "9:07"},
      {"dd MMM y", "en_US", "UTC", "05 Mar 2024"},
      {"dd MMM y", "en_US_POSIX", "UTC", "05 Mar 2024"},
      {"LLLL", "en_US", "UTC", "March"},
      {"LLLL", "it_IT", "UTC", "marzo"},
      {"LLLL", "de_DE", "UTC", "März"},
      // Stand-alone (LLLL) and in-context (MMMM) month names differ in Russian.
      {"LLLL", "ru_RU", "UTC", "март"},
      {"d MMMM", "ru_RU", "UTC", "5 марта"},
      // Past midnight in Tokyo it is already the 6th.
      {"dd MMM y", "en_US", "Asia/Tokyo", "05 Mar 2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ktv::formatDate(kDate, c.pattern, {.locale = c.locale, .timeZone = c.zone}), c.expected)
        << c.pattern << " " << c.locale << " " << c.zone;
  }
  // 23:00 UTC is 08:00 the next morning in Tokyo (UTC+9), so the date moves on to the 6th.
  const ktv::Date lateEvening = sys_days{2024y / March / 5} + 23h;
  EXPECT_EQ(ktv::formatDate(lateEvening, "dd MMM y", {.locale = "en_US", .timeZone = "Asia/Tokyo"}),
            "06 Mar 2024");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    // Only the first value seen for a name is saved, so setting the same variable twice still
    // restores the value from before the test.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DateFormat, UserLocaleComesFromTheEnvironment) {
  struct Case {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    const char* expected;
  };
  // The cases show the order LC_ALL, then LC_TIME, then LANG. An empty value counts as unset, and
  // the codeset and @ modifier are dropped. C, POSIX, C.UTF-8 or no setting at all map to
  // en_US_POSIX.
  const Case cases[] = {
      {"de_DE.UTF-8", "fr_FR.UTF-8", "it_IT.UTF-8", "de_DE"},
      {"", "fr_FR.UTF-8@euro", "it_IT.UTF-8", "fr_FR"},
      {nullptr, nullptr, "it_IT.UTF-8", "it_IT"},
      {nullptr, nullptr, "sv_SE", "sv_SE"},
      {"C", "fr_FR.UTF-8", nullptr, "en_US_POSIX"},
      {nullptr, "POSIX", "de_DE", "en_US_POSIX"},
      {nullptr, nullptr, "C.UTF-8", "en_US_POSIX"},
      {nullptr, nullptr, nullptr, "en_US_POSIX"},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnvironment per case restores the variables before the next case sets them.
    ScopedEnvironment env;
    env.set("LC_ALL", c.lcAll);
    env.set("LC_TIME", c.lcTime);
    env.set("LANG", c.lang);
    EXPECT_EQ(ktv::userLocaleName(), c.expected)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcTime ? c.lcTime : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(DateFormat, UsesTheUserLocaleWhenNoneIsGiven) {
  ScopedEnvironment env;
  env.set("LC_ALL", "it_IT.UTF-8");
  // An empty locale means the user's locale, taken here from LC_ALL.
  EXPECT_EQ(ktv::formatDate(kDate, "LLLL", {.locale = "", .timeZone = "UTC"}), "marzo");
  env.set("LC_ALL", "C");
  EXPECT_EQ(ktv::formatDate(kDate, "LLLL", {.locale = "", .timeZone = "UTC"}), "March");
}

TEST(DateFormat, ConcurrentCallsShareFormattersSafely) {
  std::vector<std::thread> threads;
  // Each thread has its own counter, so no two threads write the same element and the counts need
  // no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < 300; ++k) {
        const ktv::Date date = sys_days{2024y / March / 5} + days{(k + t) % 28};
        // day runs from 5 to 32; for (k + t) % 28 = 27 it is 32, which the branch below turns into
        // "01 Apr 2024".
        const int day = 5 + (k + t) % 28;
        const std::string expected = day <= 31 ? (day < 10 ? "0" : "") + std::to_string(day) + " Mar 2024"
                                               : "0" + std::to_string(day - 31) + " Apr 2024";
        if (ktv::formatDate(date, "dd MMM y", {.locale = "en_US", .timeZone = "UTC"}) != expected)
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
