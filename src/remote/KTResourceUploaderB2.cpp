#include "ktvantor/remote/KTResourceUploaderB2.hpp"

#include "ktvantor/platform/Dispatch.hpp"

namespace ktv {

namespace {

KTResourceUploaderB2::UploadResult resultFor(const std::optional<std::string>& fileId,
                                             const std::string& bucketName,
                                             const std::filesystem::path& path) {
  if (!fileId) return {};
  return {true, B2::downloadUrl(bucketName, path.filename().string()), *fileId};
}

}  // namespace

KTResourceUploaderB2::UploadResult KTResourceUploaderB2::uploadFile(
    const std::filesystem::path& atUrl) const {
  const auto uploaded = B2::asyncUpload(atUrl, bucketId).get();
  return resultFor(uploaded ? std::optional<std::string>(uploaded->fileId) : std::nullopt, bucketName, atUrl);
}

void KTResourceUploaderB2::uploadFile(const std::filesystem::path& atUrl,
                                      std::function<void(UploadResult)> callback) const {
  DispatchQueue::global().async([self = *this, atUrl, callback = std::move(callback)] {
    auto result = self.uploadFile(atUrl);
    if (callback) callback(std::move(result));
  });
}

void KTResourceUploaderB2::multipartUpload(const std::filesystem::path& fileAtUrl,
                                           B2::Progress progressiveCallback,
                                           std::function<void(UploadResult)> callback) const {
  B2::multiPartUpload(fileAtUrl, bucketId, std::move(progressiveCallback),
                      [bucketName = bucketName, fileAtUrl, callback = std::move(callback)](auto fileId) {
                        if (callback) callback(resultFor(fileId, bucketName, fileAtUrl));
                      });
}

}  // namespace ktv
