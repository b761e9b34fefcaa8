/*
 * Persistent integer ids for KTIdManager, and its JSON form as a single "currentId" field.
 */
#include "ktvantor/text/KTIdManager.hpp"

#include "text/IdCounter.hpp"

namespace ktv {

std::uint64_t KTIdManager::newIntId() {
  // Uses its own key and a block of 1001, separate from KTId's "intId" sequence.
  static detail::IdCounter counter("KTIdManager", 1001);
  return counter.next();
}

void to_json(nlohmann::ordered_json& j, const KTIdManager& m) {
  j = nlohmann::ordered_json{{"currentId", m.currentId()}};
}

void from_json(const nlohmann::ordered_json& j, KTIdManager& m) {
  m = KTIdManager(j.at("currentId").get<std::uint64_t>());
}

}  // namespace ktv
