/*
 * Uploads a local file to the configured B2 bucket and returns its download address. Files larger
 * than B2::uploadPartSize go through a multi-part upload and all others through a single upload.
 * uploadFile and the synchronous upload block the caller, while the callback form runs the same
 * work on a utility queue.
 */
#include "ktvantor/remote/KTFileUploader.hpp"

#include "ktvantor/files/Files.hpp"
#include "ktvantor/platform/Dispatch.hpp"

namespace ktv {

std::optional<B2::UploadResult> KTFileUploader::uploadFile(const std::filesystem::path& localUrl,
                                                           const B2::Progress& progress) const {
  std::optional<std::string> fileId;
  // A size that cannot be read counts as 0, so that file takes the single-upload path.
  if (fu_getFileSize(localUrl, true).value_or(0) > B2::uploadPartSize) {
    fileId = B2::multiPartUploadSync(localUrl, bucket.id, progress);
  } else if (auto result = B2::asyncUpload(localUrl, bucket.id, progress).get()) {
    fileId = result->fileId;
  }
  if (!fileId) return std::nullopt;
  return B2::UploadResult{B2::downloadUrl(bucket.name, localUrl.filename().string()), *fileId};
}

std::optional<std::string> KTFileUploader::upload(const std::filesystem::path& localUrl) const {
  auto result = uploadFile(localUrl);
  return result ? std::optional<std::string>(std::move(result->downloadUrl)) : std::nullopt;
}

void KTFileUploader::upload(const std::filesystem::path& localUrl,
                            std::function<void(std::optional<std::string> remoteUrl)> callback) const {
  // The uploader is copied into the task, so the work does not depend on the caller's instance.
  // The callback runs on the queue's thread, not the caller's.
  DispatchQueue::global(QoS::utility).async([uploader = *this, localUrl, callback = std::move(callback)] {
    auto remoteUrl = uploader.upload(localUrl);
    if (callback) callback(std::move(remoteUrl));
  });
}

}  // namespace ktv
