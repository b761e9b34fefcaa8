/*
 * JSON conversion for KTUniqueId: appId, projectId and idList map to keys of the same names, and
 * at() makes every key required when reading.
 */
#include "ktvantor/text/KTUniqueId.hpp"

namespace ktv {

void to_json(nlohmann::ordered_json& j, const KTUniqueId& value) {
  j = nlohmann::ordered_json{
      {"appId", value.appId}, {"projectId", value.projectId}, {"idList", value.idList}};
}

void from_json(const nlohmann::ordered_json& j, KTUniqueId& value) {
  j.at("appId").get_to(value.appId);
  j.at("projectId").get_to(value.projectId);
  j.at("idList").get_to(value.idList);
}

}  // namespace ktv
