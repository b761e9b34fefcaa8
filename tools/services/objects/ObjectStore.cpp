/*
 * Stores object bodies as files under a data folder and keeps their metadata (buckets, file
 * versions, parts of large files) in one SQLite database beside it. A body arrives through
 * Incoming, which writes it to a temporary file under data/incoming while hashing SHA-1 and MD5,
 * then renames it into place on commit. Callers take a body from receive(), write all of it, then
 * hand it to addFile or addPart. A large file is a row with finished = 0 that collects part files
 * named after its id; finishLargeFile checks them and marks it finished. Each ObjectStore method
 * holds mutex_ around its SQLite work.
 */
#include "objects/ObjectStore.hpp"

#include "ktvantor/text/Base64.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace ktvsvc::objects {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// SQLite waits up to 30 seconds for a lock held by another connection before a statement fails as
// busy.
constexpr int kBusyTimeoutMs = 30'000;
// Part numbers accepted by addPart run from 1 to this value.
constexpr int kMaxParts = 10000;

// Storage failures become 500 internal_error ApiErrors, so callers report them like any other API
// error.
ApiError storageError(const std::string& what) {
  return ApiError(500, "internal_error", what);
}

// Syncing the directory makes a rename into it durable; if the folder cannot be opened, nothing is
// synced and nothing is reported.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Lower-case text of a B2 bucket name check: 6..63 of [A-Za-z0-9-], not starting "b2-".
bool isBucketName(const std::string& name) {
  // For example, "abc12" has 5 characters and is rejected.
  if (name.size() < 6 || name.size() > 63) return false;
  // OR-ing 0x20 folds 'B' to 'b', so "B2-files" is rejected as well as "b2-files".
  if (name.size() >= 3 && (name[0] | 0x20) == 'b' && name[1] == '2' && name[2] == '-') return false;
  for (char c : name) {
    // Only ASCII letters, digits and '-' pass, so "my_bucket" fails on the underscore.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Gives two hex characters per byte, so randomHex(12) yields a 24-character bucket id; throws a
// 500 if OpenSSL supplies no random bytes.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) throw storageError("no random bytes");
  return ktv::hexEncode(buffer);
}

// Wall-clock milliseconds since the epoch; used as upload timestamps, which order the versions of
// a name.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Incoming ----

struct Incoming::Digests {
  // Both contexts receive the same bytes, so one pass over a body yields both hashes; copying is
  // deleted because two copies would free the same contexts.
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  Digests() {
    EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  }
  ~Digests() {
    EVP_MD_CTX_free(sha1);
    EVP_MD_CTX_free(md5);
  }
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;
};

// O_EXCL makes a name collision throw instead of overwriting another body in progress; the file is
// readable only by its owner.
Incoming::Incoming(fs::path temporary)
    : temporary_(std::move(temporary)), digests_(std::make_unique<Digests>()) {
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw storageError("cannot create a temporary file: " + std::string(std::strerror(errno)));
}

// Until commit succeeds temporary_ still names the partial body, so an abandoned or failed upload
// leaves no file behind; commit clears it so the renamed file survives.
Incoming::~Incoming() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// Hashes and length count the bytes before they are written; the loop retries after EINTR and
// continues after short writes until all bytes are out.
void Incoming::write(const char* data, std::size_t size) {
  EVP_DigestUpdate(digests_->sha1, data, size);
  EVP_DigestUpdate(digests_->md5, data, size);
  length_ += static_cast<std::int64_t>(size);
  while (size > 0) {
    const auto written = ::write(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw storageError("cannot write: " + std::string(std::strerror(errno)));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

namespace {

// Finalizing ends the context, so each digest can be produced only once; this is why sha1() and
// md5() cache their text. SHA-1 gives 40 hex characters, MD5 gives 32.
std::string finalHex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  return ktv::hexEncode(std::span<const std::uint8_t>(digest, size));
}

}  // namespace

// The first call finalizes the digest, so it must come after the last write; later calls return
// the cached text.
std::string Incoming::sha1() {
  if (!sha1_) sha1_ = finalHex(digests_->sha1);
  return *sha1_;
}

std::string Incoming::md5() {
  if (!md5_) md5_ = finalHex(digests_->md5);
  return *md5_;
}

// Order matters: sync the data, close, rename atomically onto the target, clear temporary_ so the
// destructor keeps the file, then sync the folder so the rename persists. If the rename fails,
// temporary_ is kept and the destructor unlinks it.
void Incoming::commit(const fs::path& target) {
  if (::fsync(fd_) != 0) throw storageError("cannot sync: " + std::string(std::strerror(errno)));
  ::close(fd_);
  fd_ = -1;
  if (::rename(temporary_.c_str(), target.c_str()) != 0) {
    throw storageError("cannot rename: " + std::string(std::strerror(errno)));
  }
  temporary_.clear();
  syncFolder(target.parent_path());
}

// ---- SQLite statements ----

class ObjectStore::Statement {
 public:
  // Owns one prepared statement and finalizes it on destruction; a preparation error throws a 500
  // with SQLite's message.
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw storageError("SQLite: " + std::string(sqlite3_errmsg(db)));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // index_ is pre-incremented, so successive binds fill placeholders 1, 2, 3 in call order;
  // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries can be bound.
  Statement& bind(const std::string& text) {
    sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(std::int64_t value) {
    sqlite3_bind_int64(stmt_, ++index_, value);
    return *this;
  }
  Statement& bindNull() {
    sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }
  // True while a row is there.
  bool step() {
    // A row gives true, completion gives false, and any other result, such as busy after the
    // timeout or a constraint failure, throws a 500.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw storageError("SQLite: " + std::string(sqlite3_errmsg(db_)));
  }
  // For statements whose result rows are not needed.
  void run() { (void)step(); }
  [[nodiscard]] std::string text(int column) const {
    // A NULL column gives an empty string; the byte count is used so embedded zero bytes are kept.
    const auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  [[nodiscard]] bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  [[nodiscard]] std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  // Counts the rows changed by the most recent statement on the whole connection, which is this
  // one only while mutex_ is held.
  [[nodiscard]] int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

namespace {

// The column order must match the indexes 0 to 10 that readFile reads.
constexpr const char* kFileColumns =
    "id, bucket, name, content_type, length, sha1, md5, info, uploaded, finished, parts";

template <typename Statement>
FileVersion readFile(const Statement& s) {
  FileVersion f;
  f.id = s.text(0);
  f.bucketId = s.text(1);
  f.name = s.text(2);
  f.contentType = s.text(3);
  f.length = s.integer(4);
  f.sha1 = s.text(5);
  // Large files store NULL here, which leaves md5 empty.
  if (!s.isNull(6)) f.md5 = s.text(6);
  // Parsed without exceptions: unparsable or non-object info becomes an empty object.
  f.info = ordered_json::parse(s.text(7), nullptr, false);
  if (!f.info.is_object()) f.info = ordered_json::object();
  f.timestamp = s.integer(8);
  f.finished = s.integer(9) != 0;
  f.parts = static_cast<int>(s.integer(10));
  return f;
}

template <typename Statement>
Bucket readBucket(const Statement& s) {
  // Built from id, name and type, in the order the bucket queries select them.
  return {s.text(0), s.text(1), s.text(2)};
}

}  // namespace

// ---- ObjectStore ----

ObjectStore::ObjectStore(const fs::path& folder) : folder_(folder), data_(folder / "data") {
  std::error_code ec;
  // Creates data and data/incoming in one call.
  fs::create_directories(data_ / "incoming", ec);
  if (ec) throw std::runtime_error("cannot create " + data_.string() + ": " + ec.message());
  // Bodies an interrupted run was receiving.
  for (const auto& entry : fs::directory_iterator(data_ / "incoming", ec)) fs::remove(entry.path(), ec);
  const auto file = folder / "objects.sqlite3";
  // NOMUTEX leaves the connection unserialized by SQLite, so serialization depends on mutex_.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // db_ may still be null when allocation failed; sqlite3_close accepts a null handle.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open the SQLite database " + file.string() + ": " + message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    // WAL lets readers proceed alongside a writer; synchronous=FULL syncs every commit to disk.
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=FULL");
    execute(
        "CREATE TABLE IF NOT EXISTS buckets (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, type TEXT NOT "
        "NULL)");
    execute(
        "CREATE TABLE IF NOT EXISTS files (id TEXT PRIMARY KEY, bucket TEXT NOT NULL, name TEXT NOT NULL, "
        "content_type TEXT NOT NULL, length INTEGER NOT NULL, sha1 TEXT NOT NULL, md5 TEXT, info TEXT NOT "
        "NULL, uploaded INTEGER NOT NULL, finished INTEGER NOT NULL, parts INTEGER NOT NULL)");
    // Matches the lookups of fileNamed and listNames: bucket, finished, then name, then upload
    // time.
    execute("CREATE INDEX IF NOT EXISTS files_by_name ON files (bucket, finished, name, uploaded)");
    // Keyed by (file, number), so uploading a part number again replaces its row.
    execute(
        "CREATE TABLE IF NOT EXISTS parts (file TEXT NOT NULL, number INTEGER NOT NULL, length INTEGER NOT "
        "NULL, sha1 TEXT NOT NULL, md5 TEXT NOT NULL, uploaded INTEGER NOT NULL, PRIMARY KEY (file, "
        "number))");
  } catch (const ApiError& e) {
    sqlite3_close(db_);
    throw std::runtime_error(e.what());
  }
}

ObjectStore::~ObjectStore() {
  sqlite3_close(db_);
}

std::string ObjectStore::description() const {
  return "objects in " + data_.string() + ", metadata in SQLite " + (folder_ / "objects.sqlite3").string();
}

void ObjectStore::execute(const std::string& sql) {
  Statement(db_, sql).run();
}

// A small file's body lives at data/<id>.
fs::path ObjectStore::objectPath(const std::string& id) const {
  return data_ / id;
}

// Part 3 of a large file lives at data/<id>.3.
fs::path ObjectStore::partPath(const std::string& id, int number) const {
  return data_ / (id + "." + std::to_string(number));
}

// Name and type are validated before the lock is taken.
Bucket ObjectStore::createBucket(const std::string& name, const std::string& type) {
  if (!isBucketName(name)) throw ApiError(400, "bad_request", "Invalid bucketName: " + name);
  if (type != "allPublic" && type != "allPrivate") {
    throw ApiError(400, "bad_request", "Invalid bucketType: " + type);
  }
  Bucket bucket{randomHex(12), name, type};
  std::lock_guard lock(mutex_);
  // The unique name constraint together with DO NOTHING and a zero change count detects a
  // duplicate in the same statement that inserts.
  Statement s(db_, "INSERT INTO buckets (id, name, type) VALUES (?, ?, ?) ON CONFLICT (name) DO NOTHING");
  s.bind(bucket.id).bind(name).bind(type).run();
  if (s.changes() == 0) throw ApiError(400, "duplicate_bucket_name", "Bucket name is already in use.");
  return bucket;
}

Bucket ObjectStore::deleteBucket(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Existence and emptiness are checked under one lock; unfinished large files also keep a bucket
  // from being deleted, since the emptiness query has no finished filter.
  Statement find(db_, "SELECT id, name, type FROM buckets WHERE id = ?");
  find.bind(id);
  if (!find.step()) throw ApiError(400, "bad_bucket_id", "Bucket does not exist: " + id);
  Bucket bucket = readBucket(find);
  Statement used(db_, "SELECT 1 FROM files WHERE bucket = ? LIMIT 1");
  used.bind(id);
  if (used.step()) throw ApiError(400, "cannot_delete_non_empty_bucket", "Cannot delete non-empty bucket");
  Statement(db_, "DELETE FROM buckets WHERE id = ?").bind(id).run();
  return bucket;
}

std::vector<Bucket> ObjectStore::buckets(const std::optional<std::string>& id,
                                         const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  // Each optional appears twice in the SQL, so it is bound twice; NULL disables that filter. For
  // id "x" and no name the bindings are "x", "x", NULL, NULL.
  Statement s(db_,
              "SELECT id, name, type FROM buckets WHERE (? IS NULL OR id = ?) AND (? IS NULL OR name = ?) "
              "ORDER BY name");
  for (const auto* value : {&id, &name}) {
    for (int twice = 0; twice < 2; ++twice) {
      if (*value) {
        s.bind(**value);
      } else {
        s.bindNull();
      }
    }
  }
  std::vector<Bucket> out;
  while (s.step()) out.push_back(readBucket(s));
  return out;
}

std::optional<Bucket> ObjectStore::bucket(const std::string& id) {
  auto found = buckets(id, std::nullopt);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<Bucket> ObjectStore::bucketNamed(const std::string& name) {
  auto found = buckets(std::nullopt, name);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::unique_ptr<Incoming> ObjectStore::receive() {
  // The temporary name has 32 hex characters under data/incoming, which the constructor empties at
  // start.
  return std::unique_ptr<Incoming>(new Incoming(data_ / "incoming" / randomHex(16)));
}

FileVersion ObjectStore::addFile(FileVersion file, Incoming& body) {
  // Ids take the form "4_z" + bucket id + "_f" + 40 hex characters.
  file.id = "4_z" + file.bucketId + "_f" + randomHex(20);
  file.length = body.length();
  // Reading the hashes finalizes them, so the body must be completely written before addFile.
  file.sha1 = body.sha1();
  file.md5 = body.md5();
  file.finished = true;
  file.parts = 0;
  // The bytes are renamed into place before the row makes the version visible; if commit throws,
  // no row is added.
  body.commit(objectPath(file.id));
  std::lock_guard lock(mutex_);
  // Versions uploaded in the same millisecond are ordered by rowid in fileNamed and listNames.
  file.timestamp = nowMillis();
  Statement s(db_, std::string("INSERT INTO files (") + kFileColumns + ") VALUES (?,?,?,?,?,?,?,?,?,1,0)");
  s.bind(file.id)
      .bind(file.bucketId)
      .bind(file.name)
      .bind(file.contentType)
      .bind(file.length)
      .bind(file.sha1);
  s.bind(*file.md5).bind(file.info.dump()).bind(file.timestamp).run();
  return file;
}

FileVersion ObjectStore::startLargeFile(FileVersion file) {
  file.id = "4_z" + file.bucketId + "_f" + randomHex(20);
  // Length 0, sha1 "none" and a NULL md5 stand until the upload is finished.
  file.sha1 = "none";
  file.length = 0;
  file.finished = false;
  std::lock_guard lock(mutex_);
  file.timestamp = nowMillis();
  Statement s(db_,
              std::string("INSERT INTO files (") + kFileColumns + ") VALUES (?,?,?,?,0,'none',NULL,?,?,0,0)");
  s.bind(file.id).bind(file.bucketId).bind(file.name).bind(file.contentType).bind(file.info.dump());
  s.bind(file.timestamp).run();
  return file;
}

// Callers must hold mutex_; an unknown id and a finished file both give the same 400.
FileVersion ObjectStore::requireUnfinished(const std::string& fileId) {
  Statement s(db_, std::string("SELECT ") + kFileColumns + " FROM files WHERE id = ?");
  s.bind(fileId);
  if (!s.step()) throw ApiError(400, "bad_request", "No active upload for: " + fileId);
  FileVersion file = readFile(s);
  if (file.finished) throw ApiError(400, "bad_request", "No active upload for: " + fileId);
  return file;
}

Part ObjectStore::addPart(const std::string& fileId, int number, Incoming& body) {
  if (number < 1 || number > kMaxParts) throw ApiError(400, "bad_request", "Part number out of range");
  {
    // Rejects an unknown or finished file before its bytes are renamed into place.
    std::lock_guard lock(mutex_);
    (void)requireUnfinished(fileId);
  }
  Part part{number, body.length(), body.sha1(), body.md5(), 0};
  // The commit runs outside the lock so a slow sync does not block other calls; hence the second
  // check below.
  body.commit(partPath(fileId, number));
  std::lock_guard lock(mutex_);
  part.timestamp = nowMillis();
  // Checked again under the lock because a cancel or finish may have run during the commit.
  try {
    (void)requireUnfinished(fileId);
  } catch (const ApiError&) {
    // Cancelled or finished meanwhile: the bytes go too.
    fs::remove(partPath(fileId, number));
    throw;
  }
  // Re-uploading a part number replaces its metadata, just as the rename replaced its file.
  Statement s(
      db_,
      "INSERT INTO parts (file, number, length, sha1, md5, uploaded) VALUES (?,?,?,?,?,?) ON CONFLICT "
      "(file, number) DO UPDATE SET length = excluded.length, sha1 = excluded.sha1, md5 = excluded.md5, "
      "uploaded = excluded.uploaded");
  s.bind(fileId)
      .bind(std::int64_t{number})
      .bind(part.length)
      .bind(part.sha1)
      .bind(part.md5)
      .bind(part.timestamp);
  s.run();
  return part;
}

FileVersion ObjectStore::finishLargeFile(const std::string& fileId, const std::vector<std::string>& sha1s,
                                         std::int64_t minimumPartSize) {
  std::lock_guard lock(mutex_);
  FileVersion file = requireUnfinished(fileId);
  Statement s(db_, "SELECT number, length, sha1 FROM parts WHERE file = ? ORDER BY number");
  s.bind(fileId);
  std::vector<Part> stored;
  while (s.step()) stored.push_back({static_cast<int>(s.integer(0)), s.integer(1), s.text(2), {}, 0});
  // For sha1s [a, b, c] with stored parts 1, 2 and 3 of lengths 5000000, 5000000 and 1, every
  // check passes and the length is 10000001.
  if (sha1s.size() < 2) throw ApiError(400, "bad_request", "large files must have at least 2 parts");
  if (stored.size() != sha1s.size()) {
    throw ApiError(400, "bad_request", "Part count does not match the parts uploaded");
  }
  std::int64_t length = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& part = stored[i];
    // Numbers must run 1..n without gaps: stored parts 1, 2, 4 fail at i = 2 with "Missing part
    // number 3".
    if (part.number != static_cast<int>(i + 1)) {
      throw ApiError(400, "bad_request", "Missing part number " + std::to_string(i + 1));
    }
    if (part.sha1 != sha1s[i]) {
      throw ApiError(400, "bad_request", "Sha1 of part " + std::to_string(i + 1) + " does not match");
    }
    const bool last = i + 1 == stored.size();
    // Every part but the last must reach minimumPartSize; the last needs only one byte.
    if (last ? part.length < 1 : part.length < minimumPartSize) {
      throw ApiError(400, "bad_request",
                     "Part number " + std::to_string(part.number) + " is smaller than the minimum part size");
    }
    length += part.length;
  }
  file.finished = true;
  file.length = length;
  file.parts = static_cast<int>(stored.size());
  // The finished = 0 guard makes a repeated update change nothing.
  Statement update(db_, "UPDATE files SET finished = 1, length = ?, parts = ? WHERE id = ? AND finished = 0");
  update.bind(length).bind(std::int64_t{file.parts}).bind(fileId).run();
  return file;
}

FileVersion ObjectStore::cancelLargeFile(const std::string& fileId) {
  FileVersion file;
  {
    std::lock_guard lock(mutex_);
    file = requireUnfinished(fileId);
  }
  // deleteVersion takes the lock again and removes the rows and the part files.
  deleteVersion(file.name, file.id);
  return file;
}

std::optional<FileVersion> ObjectStore::file(const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, std::string("SELECT ") + kFileColumns + " FROM files WHERE id = ?");
  s.bind(id);
  if (!s.step()) return std::nullopt;
  return readFile(s);
}

// Returns the newest finished version; rowid breaks ties between equal timestamps.
std::optional<FileVersion> ObjectStore::fileNamed(const std::string& bucketId, const std::string& name) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              std::string("SELECT ") + kFileColumns +
                  " FROM files WHERE bucket = ? AND finished = 1 AND name = ? ORDER BY uploaded DESC, rowid "
                  "DESC LIMIT 1");
  s.bind(bucketId).bind(name);
  if (!s.step()) return std::nullopt;
  return readFile(s);
}

std::vector<Segment> ObjectStore::segments(const FileVersion& file) {
  // A small file is one segment, its object file, with no database access; a large file gives one
  // segment per part in number order, and their concatenation is the body.
  if (file.parts == 0) return {{objectPath(file.id), file.length}};
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT number, length FROM parts WHERE file = ? ORDER BY number");
  s.bind(file.id);
  std::vector<Segment> out;
  while (s.step()) out.push_back({partPath(file.id, static_cast<int>(s.integer(0))), s.integer(1)});
  return out;
}

void ObjectStore::deleteVersion(const std::string& name, const std::string& id) {
  std::vector<fs::path> doomed;
  {
    std::lock_guard lock(mutex_);
    // Both id and name must match, otherwise the call fails with file_not_present.
    Statement find(db_, "SELECT parts, finished FROM files WHERE id = ? AND name = ?");
    find.bind(id).bind(name);
    if (!find.step()) throw ApiError(400, "file_not_present", "File not present: " + name + " " + id);
    Statement parts(db_, "SELECT number FROM parts WHERE file = ?");
    parts.bind(id);
    while (parts.step()) doomed.push_back(partPath(id, static_cast<int>(parts.integer(0))));
    // Only finished small files have an object file; large files, finished or not, have part files
    // only.
    if (find.integer(0) == 0 && find.integer(1) != 0) doomed.push_back(objectPath(id));
    // IMMEDIATE takes the write lock at once, so both deletes apply together; any failure rolls
    // back both.
    execute("BEGIN IMMEDIATE");
    try {
      Statement(db_, "DELETE FROM parts WHERE file = ?").bind(id).run();
      Statement(db_, "DELETE FROM files WHERE id = ?").bind(id).run();
      execute("COMMIT");
    } catch (...) {
      execute("ROLLBACK");
      throw;
    }
  }
  // Downloads in progress keep their open files.
  std::error_code ec;
  // Files are removed after the commit, outside the lock; files already missing are ignored.
  for (const auto& path : doomed) fs::remove(path, ec);
}

FileListing ObjectStore::listNames(const std::string& bucketId, const std::string& start,
                                   std::size_t maxCount, const std::string& prefix,
                                   const std::string& delimiter) {
  FileListing listing;
  // Names before the prefix cannot match, so with start "" and prefix "photos/" the scan begins at
  // "photos/".
  std::string from = std::max(start, prefix);
  std::lock_guard lock(mutex_);
  // Collecting up to maxCount + 1 entries shows whether another page follows.
  while (listing.files.size() <= maxCount) {
    // Newest version first within a name; folders skip ahead by re-querying past them.
    Statement s(db_,
                std::string("SELECT ") + kFileColumns +
                    " FROM files WHERE bucket = ? AND finished = 1 AND name >= ? ORDER BY name, uploaded "
                    "DESC, rowid DESC");
    s.bind(bucketId).bind(from);
    std::string last;
    bool any = false;
    bool restart = false;
    while (listing.files.size() <= maxCount && s.step()) {
      FileVersion f = readFile(s);
      // Rows come newest first within a name, so later rows of the same name are older versions
      // and are skipped.
      if (any && f.name == last) continue;
      any = true;
      last = f.name;
      // Names are sorted, so after the first name outside the prefix no later name can match.
      if (!f.name.starts_with(prefix)) return listing;
      if (!delimiter.empty()) {
        // The delimiter is searched only after the prefix: prefix "a/", delimiter "/" and name
        // "a/b/c" give the folder "a/b/".
        const auto at = f.name.find(delimiter, prefix.size());
        if (at != std::string::npos) {
          FileVersion folder;
          folder.bucketId = bucketId;
          // A folder entry carries only the bucket and the name; every other field keeps its
          // default.
          folder.name = f.name.substr(0, at + delimiter.size());
          listing.files.push_back(std::move(folder));
          // Everything under the folder sorts before the folder name followed by U+10FFFF.
          from = listing.files.back().name + "\xf4\x8f\xbf\xbf";
          restart = true;
          break;
        }
      }
      listing.files.push_back(std::move(f));
    }
    // Without a folder the statement was exhausted or the limit reached, so the listing is
    // complete.
    if (!restart) break;
  }
  // The extra entry's name becomes the next start: with maxCount 2 and three entries collected,
  // next is the third name.
  if (listing.files.size() > maxCount) {
    listing.next = listing.files.back().name;
    listing.files.pop_back();
  }
  return listing;
}

FileListing ObjectStore::listUnfinished(const std::string& bucketId, const std::string& startId,
                                        std::size_t maxCount, const std::string& prefix) {
  std::lock_guard lock(mutex_);
  // Ordered by id; the prefix is applied in code, so non-matching rows are skipped while the scan
  // continues, and next is the id of the extra entry.
  Statement s(db_, std::string("SELECT ") + kFileColumns +
                       " FROM files WHERE bucket = ? AND finished = 0 AND id >= ? ORDER BY id");
  s.bind(bucketId).bind(startId);
  FileListing listing;
  while (listing.files.size() <= maxCount && s.step()) {
    FileVersion f = readFile(s);
    if (f.name.starts_with(prefix)) listing.files.push_back(std::move(f));
  }
  if (listing.files.size() > maxCount) {
    listing.next = listing.files.back().id;
    listing.files.pop_back();
  }
  return listing;
}

std::vector<Part> ObjectStore::parts(const std::string& fileId, int startNumber, std::size_t maxCount) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "SELECT number, length, sha1, md5, uploaded FROM parts WHERE file = ? AND number >= ? ORDER BY "
              "number LIMIT ?");
  // LIMIT maxCount + 1 returns one extra part, which is left in the result for the caller to take
  // as the next start.
  s.bind(fileId).bind(std::int64_t{startNumber}).bind(static_cast<std::int64_t>(maxCount + 1));
  std::vector<Part> out;
  while (s.step()) {
    out.push_back({static_cast<int>(s.integer(0)), s.integer(1), s.text(2), s.text(3), s.integer(4)});
  }
  return out;
}

}  // namespace ktvsvc::objects
