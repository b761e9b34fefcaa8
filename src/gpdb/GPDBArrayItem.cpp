/*
 * Converts KTDBSyncStatus to and from its text form, for direct calls and for nlohmann JSON,
 * through one shared table in which each text's position equals the enum's numeric value.
 */
#include "ktvantor/gpdb/GPDBArrayItem.hpp"

namespace ktv {
namespace {
constexpr std::array<std::string_view, 3> kSyncTexts = {"notSynced", "syncing", "synced"};
}

std::string_view rawValue(KTDBSyncStatus status) {
  return kSyncTexts[static_cast<std::size_t>(status)];
}

// Searches the three texts in order, so "synced" gives status 2; a text that matches none yields
// nullopt.
std::optional<KTDBSyncStatus> syncStatusFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kSyncTexts.size(); ++i) {
    if (kSyncTexts[i] == text) return static_cast<KTDBSyncStatus>(i);
  }
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, KTDBSyncStatus status) {
  j = rawValue(status);
}

void from_json(const nlohmann::ordered_json& j, KTDBSyncStatus& status) {
  auto parsed = syncStatusFromRawValue(j.get<std::string>());
  // An unknown text throws instead of falling back to a default, so a bad value is never silently
  // mapped to a status.
  if (!parsed) throw std::invalid_argument("unknown KTDBSyncStatus \"" + j.get<std::string>() + "\"");
  status = *parsed;
}

}  // namespace ktv
