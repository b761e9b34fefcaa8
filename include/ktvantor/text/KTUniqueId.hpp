// A list of ids that belongs to one application and one project.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ktv {

// The ids an application has used in a project, kept for example in the project's document.
// Coded as {"appId": ..., "projectId": ..., "idList": [...]} in that key order. A plain record:
// not thread-safe; guard it when it is shared.
class KTUniqueId {
 public:
  KTUniqueId() = default;
  KTUniqueId(std::string appId, std::string projectId, std::vector<std::string> idList = {})
      : appId(std::move(appId)), projectId(std::move(projectId)), idList(std::move(idList)) {}

  std::string appId;
  std::string projectId;
  std::vector<std::string> idList;

  friend bool operator==(const KTUniqueId&, const KTUniqueId&) = default;
};

void to_json(nlohmann::ordered_json& j, const KTUniqueId& value);
// Throws nlohmann::json::exception when a key is missing or has the wrong type.
void from_json(const nlohmann::ordered_json& j, KTUniqueId& value);

}  // namespace ktv
