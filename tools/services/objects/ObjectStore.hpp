// The storage of the reference object store: buckets and file versions described in SQLite, the
// bytes of each file (or of each part of a large file) in a file named by its id under the data
// folder. Names chosen by clients never become paths.
//
// A body is received into a temporary file (`Incoming`), fsynced and only then renamed to its
// id and recorded, so an interrupted upload leaves nothing visible. Metadata changes are single
// SQLite transactions (WAL, synchronous). Thread-safe: every operation may run on many threads.
// Failures the client caused or may see throw `ApiError` with the status and code of the wire.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace ktvsvc::objects {

// An error answer: HTTP status, the wire's code ("bad_request", "not_found", ...) and a message.
struct ApiError : std::runtime_error {
  ApiError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

struct Bucket {
  std::string id;
  std::string name;
  std::string type;  // "allPublic" or "allPrivate"
};

// One file version, finished ("upload") or a large file being assembled ("start").
struct FileVersion {
  std::string id;
  std::string bucketId;
  std::string name;
  std::string contentType;
  std::int64_t length = 0;
  std::string sha1;                // "none" for large files
  std::optional<std::string> md5;  // small files only
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  std::int64_t timestamp = 0;  // milliseconds since 1970
  bool finished = false;
  int parts = 0;  // 0 for a file uploaded in one request
};

struct Part {
  int number = 0;
  std::int64_t length = 0;
  std::string sha1;
  std::string md5;
  std::int64_t timestamp = 0;
};

// A piece of a stored file's bytes, in order.
struct Segment {
  std::filesystem::path path;
  std::int64_t length = 0;
};

// A listing page: the entries and the name (or id) to start the next page at.
struct FileListing {
  std::vector<FileVersion> files;  // folders (with a delimiter) have an empty id
  std::optional<std::string> next;
};

class ObjectStore;

// A request body on its way to disk: written to a temporary file while its SHA-1 and MD5 are
// computed. Destroying it before `ObjectStore` took it removes the temporary file.
class Incoming {
 public:
  ~Incoming();
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  // Appends bytes; throws ApiError 500 when the disk refuses them.
  void write(const char* data, std::size_t size);
  [[nodiscard]] std::int64_t length() const { return length_; }
  // The lower-case hexadecimal digests of everything written; ends the hashing.
  [[nodiscard]] std::string sha1();
  [[nodiscard]] std::string md5();

 private:
  friend class ObjectStore;
  struct Digests;
  explicit Incoming(std::filesystem::path temporary);
  // Flushes to disk and renames to `target`; throws ApiError 500 on failure.
  void commit(const std::filesystem::path& target);

  std::filesystem::path temporary_;
  int fd_ = -1;
  std::int64_t length_ = 0;
  std::unique_ptr<Digests> digests_;
  std::optional<std::string> sha1_, md5_;
};

class ObjectStore {
 public:
  // Opens (creating) <folder>/objects.sqlite3 and <folder>/data; removes temporary files an
  // interrupted run left. Throws std::runtime_error when the folder or database is unusable.
  explicit ObjectStore(const std::filesystem::path& folder);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  [[nodiscard]] std::string description() const;

  [[nodiscard]] Bucket createBucket(const std::string& name, const std::string& type);
  // Only an empty bucket (no file versions, no large file in progress) can be deleted.
  [[nodiscard]] Bucket deleteBucket(const std::string& id);
  [[nodiscard]] std::vector<Bucket> buckets(const std::optional<std::string>& id,
                                            const std::optional<std::string>& name);
  [[nodiscard]] std::optional<Bucket> bucket(const std::string& id);
  [[nodiscard]] std::optional<Bucket> bucketNamed(const std::string& name);

  // A new temporary file for a request body.
  [[nodiscard]] std::unique_ptr<Incoming> receive();

  // Stores a finished small file; `file` gets its id, digests, length and timestamp.
  FileVersion addFile(FileVersion file, Incoming& body);
  [[nodiscard]] FileVersion startLargeFile(FileVersion file);
  // Stores (or replaces) part `number` of a large file in progress.
  [[nodiscard]] Part addPart(const std::string& fileId, int number, Incoming& body);
  // Checks the parts against `sha1s` and `minimumPartSize` and finishes the file.
  [[nodiscard]] FileVersion finishLargeFile(const std::string& fileId, const std::vector<std::string>& sha1s,
                                            std::int64_t minimumPartSize);
  [[nodiscard]] FileVersion cancelLargeFile(const std::string& fileId);

  // Finished or not; nothing for an unknown id.
  [[nodiscard]] std::optional<FileVersion> file(const std::string& id);
  // The newest finished version of a name.
  [[nodiscard]] std::optional<FileVersion> fileNamed(const std::string& bucketId, const std::string& name);
  [[nodiscard]] std::vector<Segment> segments(const FileVersion& file);
  // Removes a version (finished or not) and its bytes.
  void deleteVersion(const std::string& name, const std::string& id);

  // Newest finished version of each name, by name, from `start` on, under `prefix`; names with
  // `delimiter` after the prefix are folded into one "folder" entry.
  [[nodiscard]] FileListing listNames(const std::string& bucketId, const std::string& start,
                                      std::size_t maxCount, const std::string& prefix,
                                      const std::string& delimiter);
  // Large files in progress, by id from `startId` on.
  [[nodiscard]] FileListing listUnfinished(const std::string& bucketId, const std::string& startId,
                                           std::size_t maxCount, const std::string& prefix);
  [[nodiscard]] std::vector<Part> parts(const std::string& fileId, int startNumber, std::size_t maxCount);

 private:
  class Statement;
  void execute(const std::string& sql);
  [[nodiscard]] std::filesystem::path objectPath(const std::string& id) const;
  [[nodiscard]] std::filesystem::path partPath(const std::string& id, int number) const;
  FileVersion requireUnfinished(const std::string& fileId);

  std::filesystem::path folder_;
  std::filesystem::path data_;
  std::mutex mutex_;  // guards the connection
  sqlite3* db_ = nullptr;
};

// A random identifier of `bytes` random bytes as lower-case hexadecimal.
[[nodiscard]] std::string randomHex(std::size_t bytes);
[[nodiscard]] std::int64_t nowMillis();

}  // namespace ktvsvc::objects
