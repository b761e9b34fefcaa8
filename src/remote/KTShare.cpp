/*
 * Defines three persisted models and their JSON forms: a shared file record, a password-protected
 * group, and an app that owns a local folder of ingested files. Ingesting a file copies it into
 * the app folder under a new id and writes a .SAMeta JSON record beside the copy. Upload then
 * sends the copy to B2, stores the link, and saves the record both locally and as a base64 row in
 * the share database. Each status change is written to the local record. Groups hash their
 * password with PBKDF2 and can queue their database writes on a serial queue.
 */
#include "ktvantor/remote/KTShare.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/files/Files.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/remote/KTFileUploader.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include "ReferenceDate.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <sstream>

namespace ktv {

namespace {

// The order must match the Status enum, because enum values index this array and parsed names map
// back to an enum value by position.
constexpr std::array kStatusNames{"none",        "ingesting",     "ingested", "uploading", "uploadError",
                                  "downloading", "downloadError", "sync",     "deleting"};
// Indexed by the Options enum value in the same way, so the order must follow the enum.
constexpr std::array kOptionNames{"ownerOnly", "shared", "pushShared", "userList"};
constexpr const char* kRecordExtension = ".SAMeta";
constexpr int kIterations = 100000;

GPDB shareDatabase() {
  return GPDB("KTShare", std::string(GPDB::allUserId), "GPDB", std::nullopt, std::nullopt,
              Config::getBool("gpdb.nonsecure", false));
}

// Maps a JSON string to the enum at the matching position in names. An unknown name throws a json
// other_error, which decodeJson turns into nullopt.
template <std::size_t N, class E>
E enumFrom(const nlohmann::json& j, const std::array<const char*, N>& names, const char* what) {
  const auto text = j.get<std::string>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<E>(i);
  }
  throw nlohmann::json::other_error::create(501, std::string("unknown ") + what + " \"" + text + "\"", &j);
}

// The salt passed in is the hex text itself, not the bytes it encodes, so checkPassword must pass
// the stored hex unchanged. The 32-byte output becomes 64 hex characters.
std::string pbkdf2(const std::string& password, const std::string& saltHex, int iterations) {
  std::array<unsigned char, 32> out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(saltHex.data()), static_cast<int>(saltHex.size()),
                    iterations, EVP_sha256(), static_cast<int>(out.size()), out.data());
  return hexEncode(out);
}

// Builds a Date from the timestamp's seconds and nanoseconds since the epoch.
Date toDate(const struct statx_timestamp& t) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                         std::chrono::nanoseconds(t.tv_nsec)));
}

// What the JSON keeps of a date.
Date wholeMicroseconds(Date date) {
  // For example, 12.3456789 s becomes 12.345678 s, so dates set here match what a JSON round trip
  // keeps.
  return std::chrono::floor<std::chrono::microseconds>(date);
}

// Writes the text to a temporary name beside `to` and renames it over `to`.
bool writeAtomically(const std::filesystem::path& to, const std::string& text) {
  auto temporary = to;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // On a failed write it returns false before the rename, so the existing record at `to` is not
    // replaced.
    if (!out.flush()) return false;
  }
  std::error_code error;
  // Renaming over the target means the record at `to` is replaced in one step rather than
  // rewritten in place.
  std::filesystem::rename(temporary, to, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

// A missing key, a wrong type or an unknown enum name becomes nullopt instead of an exception.
std::optional<KTShareFile> decodeJson(const nlohmann::json& json) {
  try {
    return json.get<KTShareFile>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view rawValue(KTShareFile::Status status) {
  // .at() throws std::out_of_range for an enum value outside the name table.
  return kStatusNames.at(static_cast<std::size_t>(status));
}
std::string_view rawValue(KTShareFile::Options options) {
  return kOptionNames.at(static_cast<std::size_t>(options));
}
void to_json(nlohmann::json& j, KTShareFile::Status v) {
  j = rawValue(v);
}
void from_json(const nlohmann::json& j, KTShareFile::Status& v) {
  v = enumFrom<kStatusNames.size(), KTShareFile::Status>(j, kStatusNames, "status");
}
void to_json(nlohmann::json& j, KTShareFile::Options v) {
  j = rawValue(v);
}
void from_json(const nlohmann::json& j, KTShareFile::Options& v) {
  v = enumFrom<kOptionNames.size(), KTShareFile::Options>(j, kOptionNames, "sharing option");
}

void to_json(nlohmann::json& j, const KTShareFile& f) {
  const auto& s = f.sharing;
  // Dates are written as double seconds from the reference date. groupId is left out when absent
  // rather than written as null.
  j = {{"id", f.id},
       {"file",
        {{"originalUrl", f.file.originalUrl.string()}, {"fileName", f.file.fileName}, {"ext", f.file.ext}}},
       {"sharing",
        {{"ownerId", s.ownerId},
         {"options", s.options},
         {"url", s.url},
         {"b2FileId", s.b2FileId},
         {"ingestDate", detail::toReferenceSeconds(s.ingestDate)},
         {"uploadDate", detail::toReferenceSeconds(s.uploadDate)},
         {"password", s.password},
         {"description", s.description}}},
       {"fileSpecs",
        {{"size", f.fileSpecs.size},
         {"creationDate", detail::toReferenceSeconds(f.fileSpecs.creationDate)},
         {"modificationDate", detail::toReferenceSeconds(f.fileSpecs.modificationDate)},
         {"md5", f.fileSpecs.md5}}},
       {"status", f.status}};
  if (s.groupId) j["sharing"]["groupId"] = *s.groupId;
}

void from_json(const nlohmann::json& j, KTShareFile& f) {
  f.id = j.at("id").get<std::string>();
  const auto& file = j.at("file");
  f.file = {file.at("originalUrl").get<std::string>(), file.at("fileName").get<std::string>(),
            file.at("ext").get<std::string>()};
  const auto& s = j.at("sharing");
  f.sharing.ownerId = s.at("ownerId").get<std::string>();
  // A missing groupId and a null groupId both read as no group.
  f.sharing.groupId = s.contains("groupId") && !s["groupId"].is_null()
                          ? std::optional<std::string>(s["groupId"].get<std::string>())
                          : std::nullopt;
  f.sharing.options = s.at("options").get<KTShareFile::Options>();
  f.sharing.url = s.at("url").get<std::string>();
  f.sharing.b2FileId = s.at("b2FileId").get<std::string>();
  f.sharing.ingestDate = detail::fromReferenceSeconds(s.at("ingestDate").get<double>());
  f.sharing.uploadDate = detail::fromReferenceSeconds(s.at("uploadDate").get<double>());
  f.sharing.password = s.at("password").get<std::string>();
  f.sharing.description = s.at("description").get<std::string>();
  const auto& specs = j.at("fileSpecs");
  f.fileSpecs.size = specs.at("size").get<std::int64_t>();
  f.fileSpecs.creationDate = detail::fromReferenceSeconds(specs.at("creationDate").get<double>());
  f.fileSpecs.modificationDate = detail::fromReferenceSeconds(specs.at("modificationDate").get<double>());
  f.fileSpecs.md5 = specs.at("md5").get<std::string>();
  f.status = j.at("status").get<KTShareFile::Status>();
}

// Fills the name, extension and file specs from the file on disk. The sharing fields and status
// keep their defaults.
KTShareFile::KTShareFile(std::string id, const std::filesystem::path& ingestedUrl) : id(std::move(id)) {
  file.originalUrl = ingestedUrl;
  file.fileName = ingestedUrl.filename().string();
  // The extension is stored without its dot: report.pdf gives "pdf", and a name with no extension
  // gives an empty string.
  file.ext = ingestedUrl.has_extension() ? ingestedUrl.extension().string().substr(1) : "";
  struct statx info {};
  // If statx fails, the size and dates keep their default values.
  if (::statx(AT_FDCWD, ingestedUrl.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &info) == 0) {
    fileSpecs.size = static_cast<std::int64_t>(info.stx_size);
    fileSpecs.modificationDate = wholeMicroseconds(toDate(info.stx_mtime));
    // Where the file system reports no birth time, the creation date falls back to the
    // modification date.
    fileSpecs.creationDate = (info.stx_mask & STATX_BTIME) != 0 ? wholeMicroseconds(toDate(info.stx_btime))
                                                                : fileSpecs.modificationDate;
  }
  // If the file cannot be hashed, md5 is left empty.
  fileSpecs.md5 = KTId::md5File(ingestedUrl).value_or("");
}

std::string KTShareFile::json() const {
  return nlohmann::json(*this).dump();
}

std::optional<KTShareFile> KTShareFile::decode(const std::string& fromString) {
  // Parsing without exceptions yields a discarded value on bad text. Converting that value throws,
  // which decodeJson turns into nullopt, so malformed input gives nullopt.
  return decodeJson(nlohmann::json::parse(fromString, nullptr, false));
}

std::optional<KTShareFile> KTShareFile::from(const std::filesystem::path& url) {
  std::ifstream in(url, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return decode(text.str());
}

bool KTShareFile::save(const std::filesystem::path& to) const {
  return writeAtomically(to, json());
}

// Joins the name, description and id with single spaces for text search.
std::string KTShareFile::searchableText() const {
  return file.fileName + " " + sharing.description + " " + id;
}

bool KTShareFile::saveToGPDB(const std::string& appId) const {
  // str0 holds the app id, str1 the group id (empty when there is none) and str2 the owner. The
  // lookups below filter on these columns, and the full record travels as base64 JSON.
  return shareDatabase().newRecord({.table = kGpdbTable,
                                    .id = id,
                                    .str0 = appId,
                                    .str1 = sharing.groupId.value_or(""),
                                    .str2 = sharing.ownerId,
                                    .meta64 = base64Encode(json())});
}

std::optional<GPDBRecord> KTShareFile::getGPDBRecord(const std::string& withId) {
  return shareDatabase().selectUnique({.table = kGpdbTable, .id = withId});
}

std::vector<GPDBRecord> KTShareFile::getAllGPDBRecords(const std::string& forAppWithId) {
  return shareDatabase().select(GPDB::Criteria{.table = kGpdbTable, .str0 = forAppWithId});
}

std::vector<GPDBRecord> KTShareFile::getAllGPDBRecordsOfGroup(const std::string& ofGroupWithId) {
  return shareDatabase().select(GPDB::Criteria{.table = kGpdbTable, .str1 = ofGroupWithId});
}

std::optional<KTShareFile> KTShareFile::parse(const GPDBRecord& gpdbRecord) {
  if (!gpdbRecord.meta64) return std::nullopt;
  auto text = *gpdbRecord.meta64;
  // Restores stripped '=' padding so the length is a multiple of 4: 10 characters get 2, 12 get
  // none.
  text.append((4 - text.size() % 4) % 4, '=');
  const auto bytes = base64Decode(text);
  return bytes ? decode(*bytes) : std::nullopt;
}

bool KTShareFile::removeFromGPDB() const {
  return removeFromGPDB(id);
}
bool KTShareFile::removeFromGPDB(const std::string& withId) {
  return shareDatabase().delete_(kGpdbTable, withId, std::nullopt, std::nullopt);
}

// --- KTShareGroup

KTShareGroup::KTShareGroup(std::string id, std::string name, const std::string& password,
                           std::string description)
    : id(std::move(id)), name(std::move(name)), description(std::move(description)) {
  // Only the derived hash string is kept, never the plain password.
  setPassword(password);
}

void KTShareGroup::setPassword(const std::string& plain) {
  // An empty password is stored as empty and means no password; checkPassword then accepts only
  // empty input.
  if (plain.empty()) {
    password.clear();
    return;
  }
  std::array<unsigned char, 16> salt{};
  // A new random 16-byte salt on every call means two groups with the same password store
  // different strings.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("no random bytes");
  const auto saltHex = hexEncode(salt);
  // The layout is scheme$iterations$saltHex$hashHex, which checkPassword splits on '$'.
  password = "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + saltHex + "$" +
             pbkdf2(plain, saltHex, kIterations);
}

bool KTShareGroup::checkPassword(const std::string& plain) const {
  if (password.empty()) return plain.empty();
  std::vector<std::string> parts;
  std::stringstream in(password);
  for (std::string part; std::getline(in, part, '$');) parts.push_back(part);
  // Any string that is not in that four-part layout fails instead of throwing. Hex text never
  // contains '$'.
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int iterations = 0;
  try {
    iterations = std::stoi(parts[1]);
  } catch (const std::exception&) {
    return false;
  }
  // The iteration count is read from the stored string, so hashes made with another count still
  // verify.
  if (iterations <= 0) return false;
  const auto digest = pbkdf2(plain, parts[2], iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The length check bounds how far
  // it reads.
  return digest.size() == parts[3].size() &&
         CRYPTO_memcmp(digest.data(), parts[3].data(), digest.size()) == 0;
}

void to_json(nlohmann::json& j, const KTShareGroup& g) {
  // The serialized password is the stored hash string, not a plain password.
  j = {{"id", g.id}, {"name", g.name}, {"password", g.password}, {"description", g.description}};
}
void from_json(const nlohmann::json& j, KTShareGroup& g) {
  g.id = j.at("id").get<std::string>();
  g.name = j.at("name").get<std::string>();
  g.password = j.at("password").get<std::string>();
  g.description = j.at("description").get<std::string>();
}

namespace {
const DispatchQueue& groupQueue() {
  // One function-local serial queue orders every deferred group write.
  static const DispatchQueue queue("works.tarvo.KTShareGroup.gpdbQueue", DispatchQueue::Kind::serial,
                                   QoS::utility);
  return queue;
}
}  // namespace

void KTShareGroup::waitForQueuedWrites() {
  // The empty synchronous block returns only after every write queued before it has run.
  groupQueue().sync([] {});
}

bool KTShareGroup::saveToGPDB(bool forceImmediately) const {
  if (!forceImmediately) {
    // A copy of the group is saved later. The immediate true means only that the write was queued;
    // a failed save is only logged.
    groupQueue().async([group = *this] {
      if (!group.saveToGPDB(true)) std::cerr << "KTShareGroup: the row of " << group.id << " was not saved\n";
    });
    return true;
  }
  return shareDatabase().newRecord(
      {.table = kGpdbTable, .id = id, .str0 = name, .meta64 = base64Encode(nlohmann::json(*this).dump())});
}

std::optional<KTShareGroup> KTShareGroup::load(const std::string& withId) {
  const auto row = shareDatabase().selectUnique({.table = kGpdbTable, .id = withId});
  // No row, no payload, bad base64 or bad JSON each give nullopt. Unlike KTShareFile::parse, no
  // padding is restored here.
  if (!row || !row->meta64) return std::nullopt;
  const auto bytes = base64Decode(*row->meta64);
  if (!bytes) return std::nullopt;
  try {
    return nlohmann::json::parse(*bytes).get<KTShareGroup>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<KTShareFile> KTShareGroup::allFiles() const {
  std::vector<KTShareFile> files;
  // Rows that fail to parse are skipped silently.
  for (const auto& row : KTShareFile::getAllGPDBRecordsOfGroup(id)) {
    if (auto file = KTShareFile::parse(row)) files.push_back(std::move(*file));
  }
  return files;
}

// --- KTShareApp

std::optional<std::size_t> KTShareApp::Groups::index(const KTShareGroup& of) const {
  return index(of.id);
}
std::optional<std::size_t> KTShareApp::Groups::index(const std::string& ofGroupWithId) const {
  // Linear search; the first group with a matching id wins.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == ofGroupWithId) return i;
  }
  return std::nullopt;
}

KTShareApp::KTShareApp(std::string id, std::string displayName, std::string codeName, std::string idPrefix,
                       std::string localFolderSubPath, std::string customUrl, B2::BucketAccessData b2Bucket,
                       Date creationDate, Date modificationDate)
    : id(std::move(id)),
      displayName(std::move(displayName)),
      codeName(std::move(codeName)),
      idPrefix(std::move(idPrefix)),
      localFolderSubPath(std::move(localFolderSubPath)),
      customUrl(std::move(customUrl)),
      b2Bucket(std::move(b2Bucket)),
      creationDate(creationDate),
      modificationDate(modificationDate) {}

void to_json(nlohmann::json& j, const KTShareApp& a) {
  j = {{"id", a.id},
       {"displayName", a.displayName},
       {"codeName", a.codeName},
       {"idPrefix", a.idPrefix},
       {"localFolderSubPath", a.localFolderSubPath},
       {"customUrl", a.customUrl},
       {"b2Bucket", {{"id", a.b2Bucket.id}, {"name", a.b2Bucket.name}}},
       {"creationDate", detail::toReferenceSeconds(a.creationDate)},
       {"modificationDate", detail::toReferenceSeconds(a.modificationDate)},
       {"groups", {{"list", a.groups.list}}},
       {"settingsExpanded", a.settingsExpanded},
       {"selectedTab", a.selectedTab}};
  // selected is omitted when unset.
  if (a.groups.selected) j["groups"]["selected"] = *a.groups.selected;
}

void from_json(const nlohmann::json& j, KTShareApp& a) {
  a.id = j.at("id").get<std::string>();
  a.displayName = j.at("displayName").get<std::string>();
  a.codeName = j.at("codeName").get<std::string>();
  a.idPrefix = j.at("idPrefix").get<std::string>();
  a.localFolderSubPath = j.at("localFolderSubPath").get<std::string>();
  a.customUrl = j.at("customUrl").get<std::string>();
  a.b2Bucket = {j.at("b2Bucket").at("id").get<std::string>(), j.at("b2Bucket").at("name").get<std::string>()};
  a.creationDate = detail::fromReferenceSeconds(j.at("creationDate").get<double>());
  a.modificationDate = detail::fromReferenceSeconds(j.at("modificationDate").get<double>());
  const auto& groups = j.at("groups");
  a.groups.list = groups.at("list").get<std::vector<KTShareGroup>>();
  a.groups.selected = groups.contains("selected") && !groups["selected"].is_null()
                          ? std::optional<std::string>(groups["selected"].get<std::string>())
                          : std::nullopt;
  // settingsExpanded and selectedTab fall back to defaults when absent. shouldBeDeleted is not
  // stored and always starts false after decoding.
  a.settingsExpanded = j.value("settingsExpanded", false);
  a.selectedTab = j.value("selectedTab", std::string());
  a.shouldBeDeleted = false;
}

std::string KTShareApp::json() const {
  return nlohmann::json(*this).dump();
}

std::filesystem::path KTShareApp::shareRoot() {
  // A share.root config key overrides the default folder under application support.
  return Config::get("share.root", (folders::applicationSupport() / "KTShare").string());
}

std::filesystem::path KTShareApp::localFolder() const {
  const auto root = shareRoot();
  // The sub-path stays below the root: no absolute path, no "..".
  std::filesystem::path sub;
  // relative_path drops any root, and "." and ".." parts are skipped, so "/a/../b" becomes a/b
  // under the root.
  for (const auto& part : std::filesystem::path(localFolderSubPath).relative_path()) {
    if (part != ".." && part != ".") sub /= part;
  }
  return root / sub;
}

std::filesystem::path KTShareApp::recordUrl(const std::string& fileId) const {
  return localFolder() / (fileId + kRecordExtension);
}

std::optional<KTShareFile> KTShareApp::ingestFile(const std::filesystem::path& localUrl,
                                                  const std::optional<KTShareAppProxyParameters>& proxy) {
  // With proxy parameters the proxy file is copied, but the copy's extension and the record's
  // fileName still come from localUrl.
  const auto source = proxy && proxy->proxyFileUrl ? *proxy->proxyFileUrl : localUrl;
  const auto fileId = KTId::newId(idPrefix);
  const auto folder = localFolder();
  // The copy is named id plus the original extension, which is the name localUrl() rebuilds from
  // the stored ext.
  const auto destination = folder / (fileId + localUrl.extension().string());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // overwrite_existing replaces any file already at that name. A copy error returns before any
  // record is written.
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    std::cerr << "KTShareApp: " << source << " was not copied: " << error.message() << "\n";
    return std::nullopt;
  }
  KTShareFile file(fileId, destination);
  // originalUrl and fileName are overwritten after construction so they describe the caller's file
  // rather than the copy.
  file.file.originalUrl = proxy && proxy->originalFileUrl ? *proxy->originalFileUrl : localUrl;
  file.file.fileName = localUrl.filename().string();
  file.sharing.ingestDate = wholeMicroseconds(std::chrono::system_clock::now());
  file.status = KTShareFile::Status::ingested;
  // A copy without its record would be left behind, so it is removed.
  if (!file.save(recordUrl(fileId))) {
    std::filesystem::remove(destination, error);
    return std::nullopt;
  }
  return file;
}

std::optional<std::string> KTShareApp::ingestAndGetId(const std::filesystem::path& fileAtUrl, bool doUpload,
                                                      const B2::Progress& progress) {
  auto file = ingestFile(fileAtUrl);
  if (!file) return std::nullopt;
  // The upload outcome is discarded. The id is returned even if the upload failed; the failure is
  // kept in the file's status.
  if (doUpload) (void)upload(*file, progress);
  return file->id;
}

std::optional<KTShareFile> KTShareApp::ingestAndUpload(const std::filesystem::path& localUrl,
                                                       const std::optional<std::string>& inGroup,
                                                       const B2::Progress& progress) {
  auto file = ingestFile(localUrl);
  if (!file) return std::nullopt;
  file->sharing.groupId = inGroup;
  // A group implies the shared option. Without a group the option keeps its default.
  if (inGroup) file->sharing.options = KTShareFile::Options::shared;
  (void)upload(*file, progress);
  return file;
}

// Saves the local record at each status change: uploading before the transfer, then uploadError or
// sync. A missing local copy counts as a failed upload.
KTShareApp::KTShareUploadResult KTShareApp::upload(KTShareFile& file, const B2::Progress& progress) {
  const auto copy = localUrl(file.id);
  std::optional<B2::UploadResult> uploaded;
  if (copy) {
    file.status = KTShareFile::Status::uploading;
    (void)file.save(recordUrl(file.id));
    uploaded = KTFileUploader(b2Bucket).uploadFile(*copy, progress);
  }
  if (!uploaded) {
    file.status = KTShareFile::Status::uploadError;
    (void)file.save(recordUrl(file.id));
    return {};
  }
  file.sharing.b2FileId = uploaded->fileId;
  file.sharing.url = uploaded->downloadUrl;
  file.sharing.uploadDate = wholeMicroseconds(std::chrono::system_clock::now());
  file.status = KTShareFile::Status::sync;
  // The database save decides success. A B2 upload whose row cannot be saved is reported as
  // uploadError, but the link stays in the record.
  if (!file.saveToGPDB(id)) file.status = KTShareFile::Status::uploadError;
  (void)file.save(recordUrl(file.id));
  if (file.status != KTShareFile::Status::sync) return {};
  return {true, file.sharing.url, file.sharing.b2FileId};
}

std::optional<KTShareFile> KTShareApp::sync(const std::string& fileId) {
  const auto row = KTShareFile::getGPDBRecord(fileId);
  auto remote = row ? KTShareFile::parse(*row) : std::nullopt;
  // Without a usable database row, the local record is returned unchanged.
  if (!remote) return file(fileId);
  // The remote record overwrites the local one only when a local copy of the file exists.
  if (localUrl(fileId)) (void)remote->save(recordUrl(fileId));
  return remote;
}

std::vector<KTShareFile> KTShareApp::localFiles() const {
  std::vector<KTShareFile> files;
  std::error_code error;
  // A missing or unreadable folder yields an empty list through the error code instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(localFolder(), error)) {
    if (entry.path().extension() != kRecordExtension) continue;
    if (auto file = KTShareFile::from(entry.path())) files.push_back(std::move(*file));
  }
  // Sorted with the oldest ingest first.
  std::ranges::sort(files, {}, [](const KTShareFile& f) { return f.sharing.ingestDate; });
  return files;
}

std::optional<KTShareFile> KTShareApp::file(const std::string& withId) const {
  return KTShareFile::from(recordUrl(withId));
}

std::optional<KTShareFile> KTShareApp::file(const std::filesystem::path& inLocalUrl) const {
  // Only paths directly inside the app folder are accepted. The stem is taken as the file id, so
  // both the copy and its .SAMeta record resolve to the same file.
  if (inLocalUrl.parent_path() != localFolder()) return std::nullopt;
  return file(inLocalUrl.stem().string());
}

std::optional<std::string> KTShareApp::fileName(const std::string& forId) const {
  auto f = file(forId);
  return f ? std::optional<std::string>(f->file.fileName) : std::nullopt;
}

std::optional<std::filesystem::path> KTShareApp::localUrl(const std::string& forId) const {
  auto f = file(forId);
  if (!f) return std::nullopt;
  // Rebuilds the copy's name as id plus "." plus ext, matching how ingestFile named it.
  auto copy = localFolder() / (forId + (f->file.ext.empty() ? "" : "." + f->file.ext));
  return std::filesystem::exists(copy) ? std::optional(copy) : std::nullopt;
}

std::optional<std::string> KTShareApp::remoteUrl(const std::string& forId) const {
  auto f = file(forId);
  return f && !f->sharing.url.empty() ? std::optional<std::string>(f->sharing.url) : std::nullopt;
}

std::optional<std::filesystem::path> KTShareApp::url(const std::string& forId, bool downloadRemote) const {
  // An existing local copy is returned without any network access.
  if (auto copy = localUrl(forId)) return copy;
  const auto f = file(forId);
  if (!downloadRemote || !f || f->sharing.url.empty()) return std::nullopt;
  const auto copy = localFolder() / (forId + (f->file.ext.empty() ? "" : "." + f->file.ext));
  auto temporary = copy;
  temporary += ".part";
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // The body streams straight into the .part file, and onData reports a failed write back to the
    // session as false.
    const auto response = HttpSession::shared().perform(
        {.url = f->sharing.url,
         .onData =
             [&](const char* bytes, std::size_t size) {
               return static_cast<bool>(out.write(bytes, static_cast<std::streamsize>(size)));
             }},
        "KTShareApp.url");
    // The rename happens only after a 200 response and a successful flush, so an incomplete
    // download never appears under the final name.
    written = response && response->transportOk() && response->status == 200 && out.flush();
  }
  std::error_code error;
  if (written) std::filesystem::rename(temporary, copy, error);
  if (!written || error) {
    std::filesystem::remove(temporary, error);
    return std::nullopt;
  }
  return copy;
}

bool KTShareApp::delete_(const KTShareFile& f) {
  return delete_(f.id);
}

bool KTShareApp::delete_(const std::string& fileWithId) {
  const auto f = file(fileWithId);
  if (!f) return false;
  bool done = true;
  // Each step runs even after an earlier one fails, and done reports whether all of them
  // succeeded.
  if (!f->sharing.b2FileId.empty()) done = B2::asyncDelete(f->sharing.b2FileId).get() && done;
  // The database row is removed for a synced file or for any file that has a B2 id.
  if (f->status == KTShareFile::Status::sync || !f->sharing.b2FileId.empty()) {
    done = KTShareFile::removeFromGPDB(fileWithId) && done;
  }
  std::error_code error;
  if (auto copy = localUrl(fileWithId)) std::filesystem::remove(*copy, error);
  // Local files are removed whatever the remote results, and errors from removing them do not
  // affect the return value.
  std::filesystem::remove(recordUrl(fileWithId), error);
  return done;
}

}  // namespace ktv
