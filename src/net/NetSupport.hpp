// Helpers shared by the net area's sources (private).
#pragma once

#include "text/PercentEscape.hpp"

#include "ktvantor/core/detail/AtomicFile.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/net/KTNet.hpp"
#include "ktvantor/platform/Print.hpp"

#include <filesystem>
#include <functional>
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

// The whole content of a regular file as bytes; nothing when it cannot be read.
inline std::optional<Data> readFileBytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return Data(text->begin(), text->end());
}

// The streamed download of KTNet::download with a completion instead of a future: `done` runs on
// the delivery thread (on the caller's thread when the URL is refused).
void startDownload(std::string from, std::filesystem::path to, std::optional<std::int64_t> supposedSize,
                   KTNet::ProgressCallback progress, std::function<void(bool)> done);

}  // namespace ktv::detail
