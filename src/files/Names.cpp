// Names and paths: last components, extensions, suffixes and prefixes, and FUName.
#include "FileSupport.hpp"

#include "ktvantor/files/FUName.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/UniformTypes.hpp"
#include "platform/PercentEncoding.hpp"

#include <unistd.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace ktv {
namespace detail {
namespace {

// The path with its last component replaced by prefix + stem + suffix (+ "." + extension).
fs::path rewriteName(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  const std::string name = lastComponent(path);
  const std::string extension = extensionOfName(name);
  std::string newName = std::string(prefix) + stemOfName(name) + std::string(suffix);
  if (!extension.empty()) newName += "." + extension;
  return parentOf(path) / newName;
}

// Replaces every non-overlapping match of from, scanning left to right. An empty from returns the
// text untouched, because find would match an empty string at the same position forever.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resuming after the inserted text stops a replacement that contains from (such as "a" ->
    // "aa") from being matched again, which would never end.
    pos += to.size();
  }
  return text;
}

// Calls fu_createFolderIfNeeded on the new path even when rename is false, but moves the file only
// when rename is true. The new path is returned either way, so with rename false the caller just
// gets a name.
fs::path renameWith(const fs::path& path, std::string_view prefix, std::string_view suffix, bool rename) {
  fs::path target = rewriteName(path, prefix, suffix);
  fu_createFolderIfNeeded(target);
  if (rename) fu_renameFile(path, target);
  return target;
}

}  // namespace
}  // namespace detail

// --- fu_ name functions ---

std::string fu_getFileNameFromPath(const std::string& path) {
  return detail::lastComponent(path);
}

std::string fu_getFileNameFromURL(const fs::path& url, bool stripExtension) {
  const std::string name = detail::lastComponent(url);
  return stripExtension ? detail::stemOfName(name) : name;
}

std::string fu_getFileNameWithoutExtension(const fs::path& url) {
  return detail::stemOfName(detail::lastComponent(url));
}
std::string fu_getExtension(const fs::path& url) {
  return detail::extensionOfName(detail::lastComponent(url));
}
std::string fu_getFilePath(const std::string& path) {
  return detail::parentOf(path).string();
}
URL fu_getFileParentUrl(const fs::path& url) {
  return URL(detail::parentOf(url));
}
std::string fu_urlToString(const fs::path& url) {
  return url.string();
}
std::string fu_filePath(const fs::path& url) {
  return url.string();
}
URL fu_fileUrl(const std::string& path) {
  return URL(path);
}

std::string fu_stripFileAtBegnning(const std::string& s) {
  if (s.size() >= 7 && detail::lowercased(std::string_view(s).substr(0, 7)) == "file://") return s.substr(7);
  return s;
}

std::string fu_addSuffix(const std::string& path, const std::string& suffix) {
  return detail::rewriteName(path, "", suffix).string();
}

bool fu_isHidden(const fs::path& url) {
  const std::string name = detail::lastComponent(url);
  // A leading dot means hidden, but the "." and ".." entries are excluded. An empty last component
  // counts as not hidden.
  return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

bool fu_isAlias(const fs::path& url) {
  // An empty result from lstatOf counts as not an alias. S_ISLNK tests the mode for the
  // symbolic-link type.
  const auto st = detail::lstatOf(url);
  return st && S_ISLNK(st->st_mode);
}

std::optional<URL> fu_aliasDestination(const fs::path& url) {
  if (!fu_isAlias(url)) return std::nullopt;
  std::error_code ec;
  // fs::canonical follows the whole link chain to an existing path. A dangling or looping link
  // sets ec, and the function then gives nullopt.
  fs::path target = fs::canonical(url, ec);
  if (ec) return std::nullopt;
  return URL(std::move(target));
}

std::string fu_getMimeType(const fs::path& url) {
  // An extension with no known MIME type falls back to the generic binary type.
  return uniformtypes::mimeType(fu_getExtension(url)).value_or("application/octet-stream");
}

// --- FUName ---

std::string FUName::addSuffix(const std::string& path, const std::string& suffix, bool rename) {
  // Every FUName add* overload forwards to renameWith with an empty prefix or suffix. The
  // overloads differ only in whether the result comes back as a string or a URL.
  return detail::renameWith(path, "", suffix, rename).string();
}
URL FUName::addSuffix(const URL& url, const std::string& suffix, bool rename) {
  return URL(detail::renameWith(url, "", suffix, rename));
}
std::string FUName::addPrefix(const std::string& path, const std::string& prefix, bool rename) {
  return detail::renameWith(path, prefix, "", rename).string();
}
URL FUName::addPrefix(const URL& url, const std::string& prefix, bool rename) {
  return URL(detail::renameWith(url, prefix, "", rename));
}
std::string FUName::addPrefixAndSuffix(const std::string& path, const std::string& prefix,
                                       const std::string& suffix, bool rename) {
  return detail::renameWith(path, prefix, suffix, rename).string();
}
URL FUName::addPrefixAndSuffix(const URL& url, const std::string& prefix, const std::string& suffix,
                               bool rename) {
  return URL(detail::renameWith(url, prefix, suffix, rename));
}

std::string FUName::forceExtension(const std::string& name, const std::string& extension) {
  const std::string last = detail::lastComponent(name);
  const std::string stem = detail::stemOfName(last);
  const fs::path parent = detail::parentOf(name);
  // The dot is always added, whatever extension holds.
  const std::string newName = stem + "." + extension;
  // A name with no parent folder is returned as the new name alone.
  return parent.empty() ? newName : (parent / newName).string();
}

std::string FUName::concatFolderPaths(const std::string& parentFolder, const std::string& childPath) {
  // Joins with a slash, then collapses each run of slashes into one. So "a/" + "/b" gives "a///b"
  // and then "a/b". Doubled slashes already inside either part collapse too, and an empty
  // parentFolder gives "/b".
  std::string joined = parentFolder + "/" + childPath;
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// --- URL name operations ---

std::optional<URL> URL::fromString(std::string_view text) {
  if (text.size() < 7 || detail::lowercased(text.substr(0, 7)) != "file://") {
    if (text.find("://") != std::string_view::npos) return std::nullopt;
    return URL(std::string(text));
  }
  std::string_view rest = text.substr(7);
  if (!rest.empty() && rest.front() != '/') {
    // "file://host/path": only the local host names this machine.
    const auto slash = rest.find('/');
    const std::string host = detail::lowercased(rest.substr(0, slash));
    if (host != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Returns -1 for a character that is not a hex digit, which the loop below treats as no escape.
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Turns %XX into the single byte 16*X+X. For example, "/a%20b" decodes to "/a b". A % that is
    // not followed by two hex digits is copied as it is.
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      // Skips the two hex digits just consumed; the loop's ++i passes the %.
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  return URL(decoded);
}

std::string URL::absoluteString() const {
  std::error_code ec;
  // An empty path is not made absolute. Any other relative path is resolved against the current
  // working directory before it is percent-encoded.
  const fs::path absolute = path_.empty() ? path_ : fs::absolute(path_, ec);
  return "file://" + detail::percentEncodePath(absolute.string());
}

std::string URL::name() const {
  return detail::lastComponent(path_);
}
std::string URL::pathExtension() const {
  return detail::extensionOfName(name());
}
std::string URL::nameWithoutExtension() const {
  return detail::stemOfName(name());
}
URL URL::parent() const {
  return URL(detail::parentOf(path_));
}
std::string URL::parentName() const {
  return detail::lastComponent(detail::parentOf(path_));
}

URL URL::append(std::string_view component, bool andCreateParent) const {
  return append({component}, andCreateParent);
}

URL URL::append(std::initializer_list<std::string_view> components, bool andCreateParent) const {
  fs::path result = path_;
  // fs::path's /= replaces everything before it when a component is absolute. So appending "/x"
  // yields "/x", not path_ + "/x".
  for (const auto component : components) result /= fs::path(std::string(component));
  if (andCreateParent) fu_createFolderIfNeeded(result);
  return URL(std::move(result));
}

URL URL::suffix(std::string_view text) const {
  return URL(detail::rewriteName(path_, "", text));
}
URL URL::prefix(std::string_view text) const {
  return URL(detail::rewriteName(path_, text, ""));
}
// Unlike suffix(), this goes through FUName::addSuffix, so fu_createFolderIfNeeded is also called
// on the result. Because rename is false, nothing is moved.
URL URL::add(std::string_view suffix) const {
  return FUName::addSuffix(*this, std::string(suffix), false);
}

URL URL::changeExtension(std::string_view to) const {
  // A leading dot is dropped, so ".png" and "png" act alike. An empty to leaves the name without
  // extension and with no dot.
  if (to.size() > 0 && to.front() == '.') to.remove_prefix(1);
  std::string newName = nameWithoutExtension();
  if (!to.empty()) newName += "." + std::string(to);
  return URL(detail::parentOf(path_) / newName);
}

URL URL::renamingPath(std::string_view replace, std::string_view to) const {
  // Replaces text in the whole path string, not only the last component, so a match inside a
  // folder name changes too.
  return URL(detail::replaceAll(path_.string(), replace, to));
}

URL URL::mapTo(const URL& folder, const URL& formBaseUrl) const {
  // Both paths are normalised lexically, without touching the disk, before self is made relative
  // to the base. For example, base /src with self /src/a/b.txt gives a/b.txt and then
  // folder/a/b.txt. If self lies outside the base (a leading "..") or no relative path exists,
  // only name() is joined onto folder. If self equals the base, it maps to folder itself.
  const fs::path base = formBaseUrl.path_.lexically_normal();
  const fs::path self = path_.lexically_normal();
  const fs::path relative = self.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return folder / name();
  if (relative == ".") return folder;
  return folder / relative;
}

URL URL::uploadable() const {
  std::string newName = name();
  // Only spaces are changed, into underscores, and only in the last component. Nothing is renamed
  // on disk; fu_createFolderIfNeeded is called on the new path.
  std::replace(newName.begin(), newName.end(), ' ', '_');
  URL result(detail::parentOf(path_) / newName);
  fu_createFolderIfNeeded(result);
  return result;
}

bool URL::isHidden() const {
  return fu_isHidden(path_);
}

bool URL::isOne(const std::vector<std::string>& extensions) const {
  // Both sides are compared after lowercasing, and list entries may carry a leading dot. So
  // {".JPG", "png"} matches "photo.jpg". A file with no extension never matches, not even an empty
  // entry.
  const std::string own = detail::lowercased(pathExtension());
  if (own.empty()) return false;
  return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& extension) {
    std::string_view candidate = extension;
    if (!candidate.empty() && candidate.front() == '.') candidate.remove_prefix(1);
    return detail::lowercased(candidate) == own;
  });
}

std::string URL::mimeType() const {
  return fu_getMimeType(path_);
}
std::optional<std::string> URL::utType() const {
  return uniformtypes::typeIdentifier(pathExtension());
}

}  // namespace ktv
