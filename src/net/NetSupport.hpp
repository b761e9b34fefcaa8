// Helpers shared by the net area's sources (private).
#pragma once

#include "text/PercentEscape.hpp"

#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Print.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace ktv::detail {

// Prints the framework's line for a failed transfer.
inline void printTransportError(const HttpResponse& response) {
  print("Ooops! Something went wrong: " + response.errorText);
}

// A name for a quoted header parameter: '"', CR and LF become %22, %0D, %0A, as browsers send them.
inline std::string headerSafe(std::string_view name) {
  return percentEscaped(name, "\"\r\n");
}

// The whole content of a regular file; nothing when it cannot be read.
inline std::optional<Data> readWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace ktv::detail
