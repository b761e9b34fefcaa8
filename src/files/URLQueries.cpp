// URL queries on disk: folders, packages, bundles and image sequences.
#include "FileSupport.hpp"

#include "ktvantor/files/Files.hpp"

#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

std::string unescapeXml(std::string text) {
  // &amp; is replaced last, so "&amp;lt;" becomes "&lt;" and not "<".
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    std::size_t pos = 0;
    while ((pos = text.find(entity, pos)) != std::string::npos) {
      text.replace(pos, entity.size(), character);
      pos += character.size();
    }
  }
  return text;
}

// The <string> value that follows <key>name</key> in an XML property list.
std::optional<std::string> plistString(const fs::path& bundle, std::string_view key) {
  // Reads Contents/Info.plist as text and finds the first <key>name</key>. Only a <string> value,
  // after optional whitespace, is returned. Another value type, a missing file or an unterminated
  // string gives nullopt. This is a text search, not an XML parse.
  std::ifstream in(bundle / "Contents" / "Info.plist");
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::string keyTag = "<key>" + std::string(key) + "</key>";
  const auto keyPos = text.find(keyTag);
  if (keyPos == std::string::npos) return std::nullopt;
  std::size_t pos = keyPos + keyTag.size();
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  static constexpr std::string_view open = "<string>";
  static constexpr std::string_view close = "</string>";
  if (text.compare(pos, open.size(), open) != 0) return std::nullopt;
  pos += open.size();
  const auto end = text.find(close, pos);
  if (end == std::string::npos) return std::nullopt;
  return unescapeXml(text.substr(pos, end - pos));
}

}  // namespace
}  // namespace detail

bool URL::isFolder() const {
  std::error_code ec;
  return fs::is_directory(path_, ec);
}

bool URL::isPackage() const {
  return isFolder() && detail::isPackageExtension(pathExtension());
}
bool URL::isApp() const {
  return isFolder() && detail::lowercased(pathExtension()) == "app";
}

std::optional<std::string> URL::bundleIdentifier() const {
  return detail::plistString(path_, "CFBundleIdentifier");
}
std::optional<std::string> URL::bundleShortVersion() const {
  return detail::plistString(path_, "CFBundleShortVersionString");
}
std::optional<std::string> URL::bundleBuildNumber() const {
  return detail::plistString(path_, "CFBundleVersion");
}

bool URL::isImageSequenceFolder() const {
  std::error_code ec;
  std::optional<std::string> common;
  bool any = false;
  // Every entry, folders included, must share one lowercased extension, and that extension must be
  // one of the image kinds below. For example, a.png with b.png passes, but a.png with notes.txt
  // does not. An empty folder or a read error gives false.
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string extension = detail::lowercased(detail::extensionOfName(it->path().filename().string()));
    if (any && common != extension) return false;
    common = extension;
    any = true;
  }
  if (ec || !any || !common) return false;
  return *common == "jpg" || *common == "jpeg" || *common == "png" || *common == "tiff" || *common == "tif";
}

std::ostream& operator<<(std::ostream& out, const URL& url) {
  return out << url.path().string();
}

}  // namespace ktv
