#include "ktvantor/cache/detail/CacheSupport.hpp"

#include "ktvantor/core/detail/AtomicFile.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace ktv::detail {
namespace fs = std::filesystem;

std::string fileNameComponent(std::string_view name) {
  if (name.empty()) return "%";
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  if (name.find_first_of(std::string_view("/%\0", 3)) == std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  for (const char c : name) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '/':
        out += "%2F";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

double secondsSince2001(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count() - kSecondsFrom1970To2001;
}

Date dateFromSecondsSince2001(double seconds) {
  if (!std::isfinite(seconds)) return Date{};
  // Nanosecond time points span about 292 years either side of 1970; keep well inside that.
  constexpr double kLimit = 9.0e9;
  const double sinceEpochSeconds = std::clamp(seconds + kSecondsFrom1970To2001, -kLimit, kLimit);
  const auto sinceEpoch = std::chrono::duration<double>(sinceEpochSeconds);
  return Date(std::chrono::duration_cast<Date::duration>(sinceEpoch));
}

void createFolders(const fs::path& folder) noexcept {
  std::error_code ec;
  (void)createFolders(folder, 0700, ec);
}

void removeQuietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace ktv::detail
