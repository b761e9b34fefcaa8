// KTResourceUploaderB2: uploads files to one bucket of the object store and gives their public
// download addresses. A value type; every operation may be called from any thread. The
// synchronous forms block (never on the HTTP delivery thread); callbacks run on a worker thread.
// Failures give `success` false (nothing is thrown).
#pragma once

#include "ktvantor/remote/B2.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ktv {

class KTResourceUploaderB2 {
 public:
  struct UploadResult {
    bool success = false;
    std::string downloadUrl;  // download host + "/file/" + bucket name + "/" + file name
    std::string fileId;
  };

  KTResourceUploaderB2(std::string bucketId, std::string bucketName)
      : bucketId(std::move(bucketId)), bucketName(std::move(bucketName)) {}

  // One-request upload of the file under its last path component.
  [[nodiscard]] UploadResult uploadFile(const std::filesystem::path& atUrl) const;
  void uploadFile(const std::filesystem::path& atUrl, std::function<void(UploadResult)> callback) const;
  // The upload in parts, with progress after each part.
  void multipartUpload(const std::filesystem::path& fileAtUrl, B2::Progress progressiveCallback,
                       std::function<void(UploadResult)> callback) const;

  // Uploads, then saves a row describing the upload in table "RU2.fileUplload" of the table
  // service (appId "RU2", userId "GPDBEVERYONE", masterTable "GPDB"; "gpdb.nonsecure" picks
  // http): ID a new identifier, STR0 the file id, STR1 the bucket name, STR2 the file name, NUM0
  // the size in bytes, URL the download address, DATE0 the time. The callback receives the row
  // id, or nothing when the upload or the row failed.
  void uploadFileAndSaveCloudRecord(const std::filesystem::path& atUrl,
                                    std::function<void(std::optional<std::string> id)> callback) const;
  // The download address stored in that row; nothing when there is no such row.
  [[nodiscard]] static std::optional<std::string> getDownloadUrl(const std::string& forItemWithId);

  std::string bucketId;
  std::string bucketName;
};

}  // namespace ktv
