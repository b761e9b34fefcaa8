/*
 * Uploads files to a B2 bucket and turns the returned file id into an UploadResult that carries
 * the bucket's download URL for the file name. The blocking uploadFile waits on the B2 future. The
 * callback forms run that upload on the global dispatch queue with a copy of this object, so the
 * uploader does not need to outlive the call. uploadFileAndSaveCloudRecord also writes a row
 * describing the upload to the record table, and getDownloadUrl reads that row's URL back by id.
 */
#include "ktvantor/remote/KTResourceUploaderB2.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/text/KTId.hpp"

namespace ktv {

namespace {

constexpr const char* kRecordTable = "RU2.fileUplload";

GPDB recordDatabase() {
  return GPDB("RU2", std::string(GPDB::allUserId), "GPDB", std::nullopt, std::nullopt,
              Config::getBool("gpdb.nonsecure", false));
}

// A missing id gives a default-constructed UploadResult. Otherwise the URL is built from the
// bucket name and only the last path component of the file.
KTResourceUploaderB2::UploadResult resultFor(const std::optional<std::string>& fileId,
                                             const std::string& bucketName,
                                             const std::filesystem::path& path) {
  if (!fileId) return {};
  return {true, B2::downloadUrl(bucketName, path.filename().string()), *fileId};
}

}  // namespace

KTResourceUploaderB2::UploadResult KTResourceUploaderB2::uploadFile(
    const std::filesystem::path& atUrl) const {
  // get() blocks the calling thread until the B2 upload finishes. An empty result is turned into a
  // missing file id.
  const auto uploaded = B2::asyncUpload(atUrl, bucketId).get();
  return resultFor(uploaded ? std::optional<std::string>(uploaded->fileId) : std::nullopt, bucketName, atUrl);
}

void KTResourceUploaderB2::uploadFile(const std::filesystem::path& atUrl,
                                      std::function<void(UploadResult)> callback) const {
  // Capturing a copy of the uploader keeps bucketId and bucketName valid after the caller's object
  // is gone.
  DispatchQueue::global().async([self = *this, atUrl, callback = std::move(callback)] {
    auto result = self.uploadFile(atUrl);
    if (callback) callback(std::move(result));
  });
}

void KTResourceUploaderB2::multipartUpload(const std::filesystem::path& fileAtUrl,
                                           B2::Progress progressiveCallback,
                                           std::function<void(UploadResult)> callback) const {
  // The completion maps B2's file id the same way the single-part path does. bucketName is copied
  // into the lambda instead of capturing this.
  B2::multiPartUpload(fileAtUrl, bucketId, std::move(progressiveCallback),
                      [bucketName = bucketName, fileAtUrl, callback = std::move(callback)](auto fileId) {
                        if (callback) callback(resultFor(fileId, bucketName, fileAtUrl));
                      });
}

void KTResourceUploaderB2::uploadFileAndSaveCloudRecord(
    const std::filesystem::path& atUrl, std::function<void(std::optional<std::string>)> callback) const {
  DispatchQueue::global().async([self = *this, atUrl, callback = std::move(callback)] {
    const auto result = self.uploadFile(atUrl);
    std::optional<std::string> id;
    if (result.success) {
      std::error_code ec;
      // If the size cannot be read, it is stored as 0 rather than failing the record.
      const auto size = std::filesystem::file_size(atUrl, ec);
      GPDB::NewRecord row{.table = kRecordTable,
                          .id = KTId::newId(),
                          .str0 = result.fileId,
                          .str1 = self.bucketName,
                          .str2 = atUrl.filename().string(),
                          .num0 = ec ? 0 : static_cast<std::int64_t>(size),
                          .url = result.downloadUrl,
                          .date0 = std::chrono::system_clock::now()};
      // The new row id is passed on only if the insert succeeds. An upload that succeeds but whose
      // insert fails gives the callback an empty optional.
      if (recordDatabase().newRecord(row)) id = row.id;
    }
    if (callback) callback(std::move(id));
  });
}

std::optional<std::string> KTResourceUploaderB2::getDownloadUrl(const std::string& forItemWithId) {
  // The id goes between quotes with each quote doubled.
  std::string quoted;
  // For example, the id a'b produces the condition ID='a''b'.
  for (char c : forItemWithId) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  const auto rows = recordDatabase().select(kRecordTable, "ID='" + quoted + "' ");
  if (rows.empty()) return std::nullopt;
  // When several rows match, the first one returned is used.
  return rows.front().url;
}

}  // namespace ktv
