// Random (version 4) UUIDs in their canonical upper-case text form.
#pragma once

#include <string>

namespace ktv {

// A fresh random UUID: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Thread-safe.
[[nodiscard]] std::string newUuidString();

}  // namespace ktv
