// KTRemoteFile: the record of one local file that was hashed, zipped and uploaded to the object
// store. A value type; not synchronised.
//
// JSON: the keys below; optional fields are left out when absent. `status` is an object with one
// key, the case name, holding an empty object ({"sync":{}}); decoding accepts exactly one known
// key and throws nlohmann::json::exception otherwise. `creationDate` is seconds since
// 2001-01-01 00:00:00 UTC, `date0` {"d","m","y"}, `localUrl` a "file://" address, `iconData`
// base64.
#pragma once

#include "ktvantor/data/KTDate0Aggregator.hpp"
#include "ktvantor/platform/Types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ktv {

class KTRemoteFile {
 public:
  enum class Status : std::uint8_t { idle, hashing, zipping, uploading, downloading, sync };
  // "Waiting", "Hashing", "Zipping", "Uploading", "Downloading", "Synced".
  [[nodiscard]] static std::string_view displayString(Status status);
  // "idle", "hashing", ...
  [[nodiscard]] static std::string_view caseName(Status status);

  std::string id;
  std::string ownerId;
  std::optional<std::string> hash;  // MD5 hex of the local file
  Status status = Status::idle;
  std::optional<std::filesystem::path> localUrl;
  std::optional<std::string> name;
  std::optional<std::string> remoteUrl;
  std::optional<std::int64_t> fileSize;
  std::optional<std::int64_t> zippedFileSize;
  Date creationDate{};
  Date0 date0;
  double percentage = 0;  // progress of the current step, 0...100
  std::optional<std::string> b2FileId;
  std::optional<Data> iconData;
  std::string description;
  std::vector<std::string> fileNamesList;

  // The text `filter` searches: name, description and the bundled file names.
  [[nodiscard]] std::string searchableText() const;

  friend bool operator==(const KTRemoteFile&, const KTRemoteFile&) = default;
};

void to_json(nlohmann::json& j, KTRemoteFile::Status status);
void from_json(const nlohmann::json& j, KTRemoteFile::Status& status);
void to_json(nlohmann::json& j, const KTRemoteFile& file);
void from_json(const nlohmann::json& j, KTRemoteFile& file);

}  // namespace ktv
