// File sharing between applications: a KTShareApp owns a local share folder and a bucket; files
// are ingested into the folder (a copy "<id>.<ext>" with its record "<id>.SAMeta" beside it),
// uploaded to the bucket and described by a KTShareFile row in table "KTShareFile" of the table
// service (appId "KTShare", userId "GPDBEVERYONE", masterTable "GPDB"): ID the file id, STR0 the
// application id, STR1 the group id ("" for none), STR2 the owner id, META64 base64 of the JSON.
// Groups are rows of table "KTShareGroup": ID, STR0 the name, META64 base64 of the JSON (which
// holds only the salted password digest).
//
// The share folders live below `share.root` of ktv::Config (default <Application Support>/KTShare),
// one per application at its `localFolderSubPath`.
//
// Values; the table calls block their caller (never call them on the HTTP delivery thread).
// Decoding an unknown status or option text throws nlohmann::json::exception.
#pragma once

#include "ktvantor/platform/Types.hpp"
#include "ktvantor/remote/B2.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

class GPDBRecord;

class KTShareFile {
 public:
  static constexpr const char* kGpdbTable = "KTShareFile";

  enum class Status : std::uint8_t {
    none,
    ingesting,
    ingested,
    uploading,
    uploadError,
    downloading,
    downloadError,
    sync,
    deleting
  };
  enum class Options : std::uint8_t { ownerOnly, shared, pushShared, userList };

  struct File {
    std::filesystem::path originalUrl;
    std::string fileName;
    std::string ext;
    [[nodiscard]] const std::filesystem::path& url() const { return originalUrl; }
    friend bool operator==(const File&, const File&) = default;
  };
  struct Sharing {
    std::string ownerId;
    std::optional<std::string> groupId;
    Options options = Options::ownerOnly;
    std::string url;  // download address
    std::string b2FileId;
    Date ingestDate{};
    Date uploadDate{};
    std::string password;
    std::string description;
    friend bool operator==(const Sharing&, const Sharing&) = default;
  };
  struct FileSpecs {
    std::int64_t size = 0;
    Date creationDate{};
    Date modificationDate{};
    std::string md5;
    friend bool operator==(const FileSpecs&, const FileSpecs&) = default;
  };

  KTShareFile() = default;
  // The record of an ingested copy: name, extension and specs read from the file.
  KTShareFile(std::string id, const std::filesystem::path& ingestedUrl);

  std::string id;
  File file;
  Sharing sharing;
  FileSpecs fileSpecs;
  Status status = Status::none;

  [[nodiscard]] std::string json() const;
  [[nodiscard]] static std::optional<KTShareFile> decode(const std::string& fromString);
  // Reads a record file; nothing when it is missing or does not decode.
  [[nodiscard]] static std::optional<KTShareFile> from(const std::filesystem::path& url);
  // Writes the record file (temporary name, then renamed); false on failure.
  bool save(const std::filesystem::path& to) const;
  // The text `filter`s search: file name, description and id.
  [[nodiscard]] std::string searchableText() const;

  // The table rows (see the file comment). Saving replaces the row with the same id.
  bool saveToGPDB(const std::string& appId) const;
  [[nodiscard]] static std::optional<GPDBRecord> getGPDBRecord(const std::string& withId);
  [[nodiscard]] static std::vector<GPDBRecord> getAllGPDBRecords(const std::string& forAppWithId);
  [[nodiscard]] static std::vector<GPDBRecord> getAllGPDBRecordsOfGroup(const std::string& ofGroupWithId);
  [[nodiscard]] static std::optional<KTShareFile> parse(const GPDBRecord& gpdbRecord);
  bool removeFromGPDB() const;
  static bool removeFromGPDB(const std::string& withId);

  friend bool operator==(const KTShareFile&, const KTShareFile&) = default;
};

[[nodiscard]] std::string_view rawValue(KTShareFile::Status status);
[[nodiscard]] std::string_view rawValue(KTShareFile::Options options);
void to_json(nlohmann::json& j, KTShareFile::Status v);
void from_json(const nlohmann::json& j, KTShareFile::Status& v);
void to_json(nlohmann::json& j, KTShareFile::Options v);
void from_json(const nlohmann::json& j, KTShareFile::Options& v);
void to_json(nlohmann::json& j, const KTShareFile& f);
void from_json(const nlohmann::json& j, KTShareFile& f);

// A group of members sharing files. `password` holds only a salted digest
// ("pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>"), never the password itself.
class KTShareGroup {
 public:
  static constexpr const char* kGpdbTable = "KTShareGroup";

  KTShareGroup() = default;
  // Stores the digest of `password` (an empty password stays empty: no password).
  KTShareGroup(std::string id, std::string name, const std::string& password, std::string description);

  std::string id;
  std::string name;
  std::string password;  // the salted digest
  std::string description;

  void setPassword(const std::string& plain);
  // True when `plain` is the group's password (compared in constant time).
  [[nodiscard]] bool checkPassword(const std::string& plain) const;

  // Writes the row now (the answer), or with forceImmediately false queues the write on the
  // groups' serial queue "works.tarvo.KTShareGroup.gpdbQueue" and returns true.
  bool saveToGPDB(bool forceImmediately = true) const;
  // Waits until the queued writes have run.
  static void waitForQueuedWrites();
  [[nodiscard]] static std::optional<KTShareGroup> load(const std::string& withId);
  // The group's files in the table.
  [[nodiscard]] std::vector<KTShareFile> allFiles() const;

  friend bool operator==(const KTShareGroup&, const KTShareGroup&) = default;
};
void to_json(nlohmann::json& j, const KTShareGroup& g);
void from_json(const nlohmann::json& j, KTShareGroup& g);

class KTShareApp {
 public:
  struct Groups {
    std::optional<std::string> selected;
    std::vector<KTShareGroup> list;
    [[nodiscard]] std::optional<std::size_t> index(const KTShareGroup& of) const;
    [[nodiscard]] std::optional<std::size_t> index(const std::string& ofGroupWithId) const;
    friend bool operator==(const Groups&, const Groups&) = default;
  };
  struct KTShareAppProxyParameters {
    std::optional<std::filesystem::path> originalFileUrl;
    std::optional<std::filesystem::path> proxyFileUrl;
  };
  struct KTShareUploadResult {
    bool done = false;
    std::optional<std::string> downloadUrl;
    std::optional<std::string> b2FileId;
  };

  KTShareApp() = default;
  KTShareApp(std::string id, std::string displayName, std::string codeName, std::string idPrefix,
             std::string localFolderSubPath, std::string customUrl, B2::BucketAccessData b2Bucket,
             Date creationDate, Date modificationDate);

  std::string id;
  std::string displayName;
  std::string codeName;
  std::string idPrefix;
  std::string localFolderSubPath;
  std::string customUrl;
  B2::BucketAccessData b2Bucket;
  Date creationDate{};
  Date modificationDate{};
  Groups groups;
  bool settingsExpanded = false;
  std::string selectedTab;
  bool shouldBeDeleted = false;  // not persisted

  [[nodiscard]] std::string json() const;

  // `share.root` of ktv::Config, default <Application Support>/KTShare.
  [[nodiscard]] static std::filesystem::path shareRoot();
  // The application's share folder (below `share.root`).
  [[nodiscard]] std::filesystem::path localFolder() const;

  // Copies the file (or the proxy file) into the share folder under a new id and writes its
  // record beside it (status ingested); nothing when the copy or the record fails (nothing is left).
  std::optional<KTShareFile> ingestFile(const std::filesystem::path& localUrl,
                                        const std::optional<KTShareAppProxyParameters>& proxy = std::nullopt);
  std::optional<std::string> ingestAndGetId(const std::filesystem::path& fileAtUrl, bool upload,
                                            const B2::Progress& progress = {});
  std::optional<KTShareFile> ingestAndUpload(const std::filesystem::path& localUrl,
                                             const std::optional<std::string>& inGroup,
                                             const B2::Progress& progress = {});
  // Uploads the ingested copy to the bucket; on success the record (file and row) says sync with
  // the download address, on failure uploadError.
  KTShareUploadResult upload(KTShareFile& file, const B2::Progress& progress = {});
  // Replaces the local record with the table's row (when there is one); the record, or nothing.
  std::optional<KTShareFile> sync(const std::string& id);

  [[nodiscard]] std::vector<KTShareFile> localFiles() const;
  [[nodiscard]] std::optional<KTShareFile> file(const std::string& withId) const;
  [[nodiscard]] std::optional<KTShareFile> file(const std::filesystem::path& inLocalUrl) const;
  [[nodiscard]] std::optional<std::string> fileName(const std::string& forId) const;
  [[nodiscard]] std::optional<std::filesystem::path> localUrl(const std::string& forId) const;
  [[nodiscard]] std::optional<std::string> remoteUrl(const std::string& forId) const;
  // The local copy; when it is missing and `downloadRemote`, it is first downloaded from the
  // file's address (to a temporary name, renamed when complete). Nothing when there is no copy.
  [[nodiscard]] std::optional<std::filesystem::path> url(const std::string& forId, bool downloadRemote) const;
  // Removes the copy, its record, its row and its object in the bucket.
  bool delete_(const KTShareFile& file);
  bool delete_(const std::string& fileWithId);

  friend bool operator==(const KTShareApp&, const KTShareApp&) = default;

 private:
  [[nodiscard]] std::filesystem::path recordUrl(const std::string& id) const;
};
void to_json(nlohmann::json& j, const KTShareApp& a);
void from_json(const nlohmann::json& j, KTShareApp& a);

}  // namespace ktv
