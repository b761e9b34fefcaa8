// A small codable element with a text id, for the synchronised-array tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace ktvtest {

struct Note {
  std::string id;
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};
inline void to_json(nlohmann::ordered_json& j, const Note& n) {
  j = {{"id", n.id}, {"text", n.text}};
}
inline void from_json(const nlohmann::ordered_json& j, Note& n) {
  n.id = j.at("id").get<std::string>();
  n.text = j.at("text").get<std::string>();
}

}  // namespace ktvtest
