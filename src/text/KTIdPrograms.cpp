// The digests made by external programs. File paths are passed as single arguments after "--",
// never through a shell, so no file name can change what runs.
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/process/Process.hpp"
#include "ktvantor/text/KTId.hpp"

#include <algorithm>
#include <mutex>

namespace ktv {
namespace {

constexpr const char* kMd5Program = "/usr/bin/md5sum";
constexpr const char* kOpensslFallback = "/usr/bin/openssl";

bool isLowerHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Runs the program and returns what it printed, or nothing when it did not exit with 0.
std::optional<std::string> runForOutput(const std::string& program, std::vector<std::string> arguments) {
  std::mutex mutex;
  std::string output;
  const std::int32_t code = KTShell::perform({
      .launchPath = program,
      .arguments = std::move(arguments),
      .outputCallback =
          [&](const std::string& piece) {
            std::lock_guard lock(mutex);
            output += piece;
            output += '\n';
          },
  });
  if (code != 0) return std::nullopt;
  std::lock_guard lock(mutex);
  return output;
}

}  // namespace

std::optional<std::string> KTId::calculateMD5WithCLI(const std::string& filePath) {
  auto output = runForOutput(kMd5Program, {"--", filePath});
  if (!output) return std::nullopt;
  // "<digest>  <name>", with a leading backslash when the name had to be escaped.
  std::string_view text = *output;
  if (!text.empty() && text.front() == '\\') text.remove_prefix(1);
  const std::string_view digest =
      text.substr(0, std::min<std::size_t>(text.find_first_of(" \n"), text.size()));
  if (digest.size() != 32 || !isLowerHex(digest)) return std::nullopt;
  return std::string(digest);
}

std::string KTId::fileMd5(const std::string& path, bool useBash) {
  const auto value = useBash ? calculateMD5WithCLI(path) : md5File(path);
  return value.value_or(std::string());
}

std::string KTId::getSha1OfFile(const std::string& path) {
  std::string openssl = findOnSearchPath("openssl");
  if (openssl.empty()) openssl = kOpensslFallback;
  auto output = runForOutput(openssl, {"dgst", "-sha1", "--", path});
  if (!output) return {};
  // "SHA1(<name>)= <digest>": the digest is the last 40 characters.
  std::string_view text = *output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.size() < 40) return {};
  const std::string_view digest = text.substr(text.size() - 40);
  return isLowerHex(digest) ? std::string(digest) : std::string();
}

}  // namespace ktv
