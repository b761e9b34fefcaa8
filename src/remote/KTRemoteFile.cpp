#include "ktvantor/remote/KTRemoteFile.hpp"

#include "ktvantor/text/Base64.hpp"

#include "ReferenceDate.hpp"

#include <array>
#include <chrono>

namespace ktv {

namespace {

// Both tables are indexed by the Status enum's underlying value, so their order must match the
// enum; at() throws std::out_of_range for any value past the last entry.
constexpr std::array kCaseNames{"idle", "hashing", "zipping", "uploading", "downloading", "sync"};
constexpr std::array kLabels{"Waiting", "Hashing", "Zipping", "Uploading", "Downloading", "Synced"};
constexpr std::string_view kFileScheme = "file://";

template <class T>
void putIfPresent(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

template <class T>
void getIfPresent(const nlohmann::json& j, const char* key, std::optional<T>& value) {
  const auto it = j.find(key);
  value = it == j.end() || it->is_null() ? std::nullopt : std::optional<T>(it->template get<T>());
}

}  // namespace

std::string_view KTRemoteFile::displayString(Status status) {
  return kLabels.at(static_cast<std::size_t>(status));
}
std::string_view KTRemoteFile::caseName(Status status) {
  return kCaseNames.at(static_cast<std::size_t>(status));
}

std::string KTRemoteFile::searchableText() const {
  // Joins the name, the description and each file name with spaces; an absent name leaves the text
  // starting with a space.
  std::string text = name.value_or("") + " " + description;
  for (const auto& n : fileNamesList) text += " " + n;
  return text;
}

void to_json(nlohmann::json& j, KTRemoteFile::Status status) {
  // For example, uploading is written as {"uploading": {}}.
  j = nlohmann::json::object({{std::string(KTRemoteFile::caseName(status)), nlohmann::json::object()}});
}

void from_json(const nlohmann::json& j, KTRemoteFile::Status& status) {
  // Only that one-key shape is accepted; any other input, or an unknown key, raises a json
  // other_error with id 501.
  if (!j.is_object() || j.size() != 1) {
    throw nlohmann::json::other_error::create(501, "a status is an object with exactly one key", &j);
  }
  const auto& key = j.begin().key();
  for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
    if (key == kCaseNames[i]) {
      status = static_cast<KTRemoteFile::Status>(i);
      return;
    }
  }
  throw nlohmann::json::other_error::create(501, "unknown status \"" + key + "\"", &j);
}

void to_json(nlohmann::json& j, const KTRemoteFile& file) {
  j = nlohmann::json::object();
  j["id"] = file.id;
  j["ownerId"] = file.ownerId;
  putIfPresent(j, "hash", file.hash);
  j["status"] = file.status;
  if (file.localUrl) j["localUrl"] = std::string(kFileScheme) + file.localUrl->string();
  putIfPresent(j, "name", file.name);
  putIfPresent(j, "remoteUrl", file.remoteUrl);
  putIfPresent(j, "fileSize", file.fileSize);
  putIfPresent(j, "zippedFileSize", file.zippedFileSize);
  j["creationDate"] = detail::toReferenceSeconds(file.creationDate);
  j["date0"] = {{"d", file.date0.d}, {"m", file.date0.m}, {"y", file.date0.y}};
  j["percentage"] = file.percentage;
  putIfPresent(j, "b2FileId", file.b2FileId);
  if (file.iconData) j["iconData"] = base64Encode(std::span<const std::uint8_t>(*file.iconData));
  j["description"] = file.description;
  j["fileNamesList"] = file.fileNamesList;
}

void from_json(const nlohmann::json& j, KTRemoteFile& file) {
  file.id = j.at("id").get<std::string>();
  file.ownerId = j.at("ownerId").get<std::string>();
  getIfPresent(j, "hash", file.hash);
  file.status = j.at("status").get<KTRemoteFile::Status>();
  std::optional<std::string> local;
  getIfPresent(j, "localUrl", local);
  // A value without the prefix is kept as a plain path.
  if (local && local->starts_with(kFileScheme)) local->erase(0, kFileScheme.size());
  file.localUrl = local ? std::optional<std::filesystem::path>(*local) : std::nullopt;
  getIfPresent(j, "name", file.name);
  getIfPresent(j, "remoteUrl", file.remoteUrl);
  getIfPresent(j, "fileSize", file.fileSize);
  getIfPresent(j, "zippedFileSize", file.zippedFileSize);
  // id, ownerId, status, creationDate, date0 and percentage are required, and at() throws when any
  // of them is missing.
  file.creationDate = detail::fromReferenceSeconds(j.at("creationDate").get<double>());
  const auto& day = j.at("date0");
  file.date0 = {day.at("d").get<int>(), day.at("m").get<int>(), day.at("y").get<int>()};
  file.percentage = j.at("percentage").get<double>();
  getIfPresent(j, "b2FileId", file.b2FileId);
  std::optional<std::string> icon;
  getIfPresent(j, "iconData", icon);
  // Cleared first, so a reused record does not keep an old icon when the JSON has none.
  file.iconData.reset();
  if (icon) {
    const auto bytes = base64Decode(*icon);
    if (!bytes) throw nlohmann::json::other_error::create(501, "iconData is not base64", &j);
    file.iconData = Data(bytes->begin(), bytes->end());
  }
  // JSON without these two keys gives an empty description and an empty list instead of an error.
  file.description = j.value("description", std::string());
  file.fileNamesList = j.value("fileNamesList", std::vector<std::string>());
}

}  // namespace ktv
