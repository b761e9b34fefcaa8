// The element wrapper of a synchronised GPDB array and the small status types beside it.
//
// GPDBArrayItem<T> is a value type: the element, its modification date, its synchronisation status
// and whether it stays local. Its JSON keys are "modificationDate" (seconds since 2001-01-01 UTC,
// a number), "object", "status" (the status text) and "localOnly". Decoding an item whose keys are
// missing or of the wrong type, or whose status text is unknown, throws
// GPDBArrayItem<T>::DecodingError with the reason in errorDescription.
#pragma once

#include "ktvantor/cache/detail/CacheSupport.hpp"
#include "ktvantor/platform/Types.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ktv {

// Whose rows an array reads and writes: `master` the rows shared by all users ("GPDBEVERYONE"),
// `user` the current user's.
enum class GPDBArrayMode : std::uint8_t { master, user };

// The synchronisation state of a record kept beside a GPDB row.
enum class KTDBSyncStatus : std::uint8_t { notSynced, syncing, synced };
// "notSynced", "syncing", "synced".
[[nodiscard]] std::string_view rawValue(KTDBSyncStatus status);
// The status of a raw value, or nothing.
[[nodiscard]] std::optional<KTDBSyncStatus> syncStatusFromRawValue(std::string_view text);
void to_json(nlohmann::ordered_json& j, KTDBSyncStatus status);
void from_json(const nlohmann::ordered_json& j, KTDBSyncStatus& status);

namespace gpdb {
enum class ItemStatus : std::uint8_t { synced, mustUpload, uploading, downloading, mustDelete };
inline constexpr std::array<std::string_view, 5> kItemStatusTexts = {"synced", "mustUpload", "uploading",
                                                                     "downloading", "mustDelete"};
}  // namespace gpdb

template <class T>
struct GPDBArrayItem {
  using Status = gpdb::ItemStatus;

  class DecodingError : public std::runtime_error {
   public:
    explicit DecodingError(std::string description)
        : std::runtime_error(description), errorDescription(std::move(description)) {}
    std::string errorDescription;
  };

  Date modificationDate{};
  T object{};
  Status status = Status::mustUpload;
  bool localOnly = false;

  friend void to_json(nlohmann::ordered_json& j, const GPDBArrayItem& item) {
    j = nlohmann::ordered_json::object();
    j["modificationDate"] = detail::secondsSince2001(item.modificationDate);
    j["object"] = item.object;
    j["status"] = gpdb::kItemStatusTexts[static_cast<std::size_t>(item.status)];
    j["localOnly"] = item.localOnly;
  }

  friend void from_json(const nlohmann::ordered_json& j, GPDBArrayItem& item) {
    try {
      item.modificationDate = detail::dateFromSecondsSince2001(j.at("modificationDate").get<double>());
      item.object = j.at("object").get<T>();
      const auto status = j.at("status").get<std::string>();
      bool known = false;
      for (std::size_t i = 0; i < gpdb::kItemStatusTexts.size(); ++i) {
        if (gpdb::kItemStatusTexts[i] == status) {
          item.status = static_cast<Status>(i);
          known = true;
        }
      }
      if (!known) throw DecodingError("unknown status \"" + status + "\"");
      item.localOnly = j.at("localOnly").get<bool>();
    } catch (const nlohmann::json::exception& e) {
      throw DecodingError(e.what());
    }
  }
};

}  // namespace ktv
