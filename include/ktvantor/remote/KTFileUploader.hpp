// KTFileUploader: a one-call upload of a local file to one bucket of the object store (in parts
// when larger than one part); the result is the file's public download address. The synchronous
// form blocks (never call it on the HTTP delivery thread); the callback runs on a worker thread.
#pragma once

#include "ktvantor/remote/B2.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ktv {

class KTFileUploader {
 public:
  explicit KTFileUploader(B2::BucketAccessData bucket) : bucket(std::move(bucket)) {}

  // The download address, or nothing when the upload failed.
  [[nodiscard]] std::optional<std::string> upload(const std::filesystem::path& localUrl) const;
  void upload(const std::filesystem::path& localUrl,
              std::function<void(std::optional<std::string> remoteUrl)> callback) const;

  // The same with progress, giving the file id too (`downloadUrl` the address by name).
  [[nodiscard]] std::optional<B2::UploadResult> uploadFile(const std::filesystem::path& localUrl,
                                                           const B2::Progress& progress = {}) const;

  B2::BucketAccessData bucket;
};

}  // namespace ktv
