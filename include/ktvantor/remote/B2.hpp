// B2: a client of the cloud object store's native API (version 2 calls, the version 1 download by
// id) over the framework's HTTP session: authorization, upload addresses, one-request uploads
// (through the session or through the `openssl` and `curl` programs), uploads in parts, buckets,
// listings and deletion.
//
// State: the account credentials and, after authorization, the API address, account token and
// download address are shared by the whole process (class-level), guarded by a lock and written
// once per authorization. Credentials and the account API address come from ktv::Config
// ("b2.account-id", "b2.application-key", "b2.api-url", default "https://api.backblazeb2.com")
// unless `B2(accountId, applicationKey)` replaced them; "b2.download-url" may replace the download
// address the authorization gives. The key is never printed nor put on a command line.
//
// Threading: every operation may be called from any thread. Synchronous forms block the caller
// (never call them on the HTTP delivery thread); `async` forms return futures; callbacks run on a
// worker thread. Operations that need a token wait for the authorization (`waitForAuthorization`),
// printing "Warning: waitForAuthorization called on main thread!" when that wait starts on the
// main thread.
//
// Failure: nothing throws. Network, status and decoding failures give an empty result (nothing,
// false, a callback without a value). An API call or a part upload that meets a 5xx status or an
// expired token is tried once more (after a new authorization or a new upload address) before
// it fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ktv {

// What the authorization reply gave.
struct AuthorizationData {
  std::string accountId;
  std::string apiUrl;
  std::string authorizationToken;
  std::string downloadUrl;
  std::string minimumPartSize;
};

class B2 {
 public:
  // The part size of multipart uploads: 10 MiB.
  static constexpr std::int64_t uploadPartSize = 10485760;

  // A bucket; persisted with keys "id" and "name".
  struct BucketAccessData {
    std::string id;
    std::string name;
    friend bool operator==(const BucketAccessData&, const BucketAccessData&) = default;
  };
  struct UploadUrlResult {
    std::string uploadUrl;
    std::string authorizationToken;
  };
  struct UploadResult {
    std::string downloadUrl;  // of the file by id
    std::string fileId;
  };
  using Progress = std::function<void(double fraction)>;

  // Replaces the process's credentials (above the configuration) and starts a new authorization
  // in the background.
  B2(std::string accountId, std::string applicationKey);

  // Authorizes now (GET "/b2api/v2/b2_authorize_account", timeout 60 s); the data, or nothing.
  static std::optional<AuthorizationData> authorizeAccount();
  // Starts an authorization in the background unless one is running or done.
  static void startAuthorization();
  // The current authorization, waiting for (or starting) one; nothing when it failed.
  static std::optional<AuthorizationData> waitForAuthorization();
  // Forgets the authorization (tests; a changed configuration).
  static void reset();

  // {"bucketId": "<id>"}: one space after the colon, none elsewhere.
  [[nodiscard]] static std::string composeBucketId(const std::string& id);

  [[nodiscard]] static std::optional<UploadUrlResult> getUploadUrl(const std::string& bucketId);
  [[nodiscard]] static std::future<std::optional<UploadUrlResult>> asyncUploadUrl(std::string bucketId);

  // One-request upload through `openssl dgst -sha1` and `curl`; the file id, or nothing.
  static std::optional<std::string> uploadFile(const std::filesystem::path& path,
                                               const std::string& bucketId);
  static void uploadFileAsync(std::filesystem::path path, std::string bucketId,
                              std::function<void(std::optional<std::string> fileId)> terminationCallback);
  // One-request upload through the HTTP session; the file is streamed, not read whole.
  [[nodiscard]] static std::future<std::optional<UploadResult>> asyncUpload(std::filesystem::path localUrl,
                                                                            std::string bucketId,
                                                                            Progress progress = {});

  // The steps of an upload in parts.
  static std::optional<std::string> startMultipartUpload(const std::filesystem::path& localFileUrl,
                                                         const std::string& bucketId);
  static std::optional<UploadUrlResult> getUploadPartUrl(const std::string& fileId);
  // Sends part `part` (1-based, `uploadPartSize` bytes, the last shorter); its SHA-1 text.
  static std::optional<std::string> uploadPart(const std::filesystem::path& localFileUrl, int part,
                                               const std::string& fileId);
  // The whole upload in parts: at most two parts in memory (the next is read and hashed while one
  // is sent); `progressiveCallback` after each part;
  // `completionCallback` once with the file id or nothing. Runs on a worker thread.
  static void multiPartUpload(std::filesystem::path localFileUrl, std::string bucketId,
                              Progress progressiveCallback,
                              std::function<void(std::optional<std::string> fileId)> completionCallback);
  // The same, waiting for the result.
  static std::optional<std::string> multiPartUploadSync(const std::filesystem::path& localFileUrl,
                                                        const std::string& bucketId,
                                                        const Progress& progressiveCallback = {});

  // "allPublic" buckets; the bucket, or nothing.
  static std::optional<BucketAccessData> createBucket(const std::string& name);
  [[nodiscard]] static std::future<std::optional<BucketAccessData>> asyncCreateBucket(std::string name);
  static bool deleteBucket(const std::string& bucketId);
  static void listFileIdsInBucket(
      const std::string& bucketId,
      const std::function<void(std::optional<std::vector<std::string>>)>& callback);
  static void deleteAllFilesInBucket(const std::string& bucketId, const std::function<void(bool)>& callback);
  // Learns the name (b2_get_file_info), then deletes the version; true on success.
  [[nodiscard]] static std::future<bool> asyncDelete(std::string fileId);

  // The newest version of every name in the bucket, as (name, file id) in name order; nothing on
  // failure.
  static std::optional<std::vector<std::pair<std::string, std::string>>> listFiles(
      const std::string& bucketId);
  // Every bucket of the account; nothing on failure.
  static std::optional<std::vector<BucketAccessData>> listBuckets();
  // The id of the newest version of `name` in the bucket; nothing when absent or on failure.
  static std::optional<std::string> findFile(const std::string& bucketId, const std::string& name);

  // The download addresses of the current authorization.
  [[nodiscard]] static std::string downloadUrl(const std::string& bucketName, const std::string& fileName);
  [[nodiscard]] static std::string downloadUrlById(const std::string& fileId);
};

}  // namespace ktv
