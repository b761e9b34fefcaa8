// MIME types and type identifiers of file-name extensions.
#include "ktvantor/platform/UniformTypes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace ktv::uniformtypes {
namespace detail {

// One row: the lower-case extension without a dot, its MIME type and its type identifier.
struct KnownType {
  std::string_view extension;
  std::string_view mime;
  std::string_view identifier;
};

// Searched in order before the system file is read, so these MIME types take precedence over
// /etc/mime.types for the same extension. Some extensions share one row's values, such as jpg and
// jpeg.
constexpr std::array<KnownType, 42> knownTypes{{
    {"jpg", "image/jpeg", "public.jpeg"},
    {"jpeg", "image/jpeg", "public.jpeg"},
    {"png", "image/png", "public.png"},
    {"gif", "image/gif", "com.compuserve.gif"},
    {"tif", "image/tiff", "public.tiff"},
    {"tiff", "image/tiff", "public.tiff"},
    {"heic", "image/heic", "public.heic"},
    {"bmp", "image/bmp", "com.microsoft.bmp"},
    {"webp", "image/webp", "org.webmproject.webp"},
    {"svg", "image/svg+xml", "public.svg-image"},
    {"exr", "image/x-exr", "com.ilm.openexr-image"},
    {"dpx", "image/x-dpx", "public.dpx"},
    {"mp4", "video/mp4", "public.mpeg-4"},
    {"m4v", "video/x-m4v", "com.apple.m4v-video"},
    {"mov", "video/quicktime", "com.apple.quicktime-movie"},
    {"avi", "video/x-msvideo", "public.avi"},
    {"mkv", "video/x-matroska", "org.matroska.mkv"},
    {"mxf", "application/mxf", "org.smpte.mxf"},
    {"mp3", "audio/mpeg", "public.mp3"},
    {"m4a", "audio/mp4", "com.apple.m4a-audio"},
    {"wav", "audio/wav", "com.microsoft.waveform-audio"},
    {"aif", "audio/aiff", "public.aiff-audio"},
    {"aiff", "audio/aiff", "public.aiff-audio"},
    {"flac", "audio/flac", "org.xiph.flac"},
    {"txt", "text/plain", "public.plain-text"},
    {"srt", "application/x-subrip", "public.subrip-text"},
    {"csv", "text/csv", "public.comma-separated-values-text"},
    {"html", "text/html", "public.html"},
    {"htm", "text/html", "public.html"},
    {"css", "text/css", "public.css"},
    {"js", "text/javascript", "com.netscape.javascript-source"},
    {"json", "application/json", "public.json"},
    {"xml", "application/xml", "public.xml"},
    {"rtf", "text/rtf", "public.rtf"},
    {"pdf", "application/pdf", "com.adobe.pdf"},
    {"zip", "application/zip", "public.zip-archive"},
    {"gz", "application/gzip", "org.gnu.gnu-zip-archive"},
    {"tar", "application/x-tar", "public.tar-archive"},
    {"dmg", "application/x-apple-diskimage", "com.apple.disk-image-udif"},
    {"pkg", "application/octet-stream", "com.apple.installer-package-archive"},
    {"app", "application/octet-stream", "com.apple.application-bundle"},
    {"sh", "application/x-sh", "public.shell-script"},
}};

// Strips a single leading dot and lower-cases each byte through unsigned char, so bytes above 127
// never reach tolower as negative values. For example ".JPG" becomes "jpg", while "..jpg" becomes
// ".jpg", which matches no row. An empty input stays empty.
std::string normalize(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string out(extension);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Compares exactly, so callers pass a normalized key. The pointer returned refers into the static
// table and stays valid for the whole run.
const KnownType* known(const std::string& extension) {
  for (const auto& type : knownTypes) {
    if (type.extension == extension) return &type;
  }
  return nullptr;
}

// The extension -> MIME map of /etc/mime.types, read on first use.
const std::unordered_map<std::string, std::string>& systemTable() {
  // Built once on first call; C++ makes this initialisation thread-safe. If the file cannot be
  // opened, getline fails at once and the table stays empty for the rest of the process. Each
  // entry line gives a type followed by its extensions, and emplace keeps the first type listed
  // for an extension.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> map;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // Only lines starting with '#' are skipped here; a line of whitespace alone yields no type
      // word and is skipped on the next check.
      if (line.empty() || line.front() == '#') continue;
      std::istringstream words(line);
      std::string type;
      std::string extension;
      if (!(words >> type)) continue;
      while (words >> extension) map.emplace(normalize(extension), type);
    }
    return map;
  }();
  return table;
}

}  // namespace detail

// Tries the built-in table first, then the system table. An empty key returns nullopt without
// reading the file. For example ".PNG" normalizes to "png" and gives "image/png".
std::optional<std::string> mimeType(std::string_view extension) {
  const std::string key = detail::normalize(extension);
  if (key.empty()) return std::nullopt;
  if (const auto* type = detail::known(key)) return std::string(type->mime);
  const auto& table = detail::systemTable();
  if (auto it = table.find(key); it != table.end()) return it->second;
  return std::nullopt;
}

// Uses only the built-in table, with no system fallback, so an extension known only to
// /etc/mime.types gives nullopt here. An empty extension matches no row.
std::optional<std::string> typeIdentifier(std::string_view extension) {
  if (const auto* type = detail::known(detail::normalize(extension))) return std::string(type->identifier);
  return std::nullopt;
}

}  // namespace ktv::uniformtypes
