/*
 * Talks to the B2 storage service's HTTP API: it authorizes the account, makes API calls with the
 * token, uploads files whole or in parts, and lists and deletes buckets and files. One static
 * State, shared by every B2 object and thread, holds the credentials and the current authorization
 * behind a mutex. startAuthorization and waitForAuthorization use its `authorizing` flag and
 * condition variable so that one authorization request runs at a time and other callers wait for
 * its result. apiCall adds the token to each request and tries once more after a server failure or
 * a rejected token. The async and callback variants run the blocking calls on the global dispatch
 * queue.
 */
#include "ktvantor/remote/B2.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace ktv {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The timeout, in seconds, given to each HttpSession request here; the curl upload in uploadFile
// does not receive it.
constexpr double kTimeoutSeconds = 60;
// With 2 attempts, a retry or reauthorize outcome on the first attempt leads to exactly one more;
// the same outcome on the second attempt ends in nullopt.
constexpr int kAttempts = 2;  // a failure worth retrying is retried once

// accountId and applicationKey come from the constructor and take precedence over Config;
// authorization is empty until an authorization succeeds, and again after one fails, is dropped or
// reset() runs; authorizing is true while a caller of authorizeAccount owns the request, and
// waiters sleep on `changed`.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> accountId;
  std::optional<std::string> applicationKey;
  std::optional<AuthorizationData> authorization;
  bool authorizing = false;
};

// A function-local static, so it is built on first use with thread-safe initialisation and is the
// same instance for every caller.
State& state() {
  static State s;
  return s;
}

Data bytes(const std::string& text) {
  return Data(text.begin(), text.end());
}

// nullopt when the body is not text or not valid JSON; passing allow_exceptions=false makes parse
// return a discarded value instead of throwing.
std::optional<json> parsed(const HttpResponse& response) {
  const auto text = response.bodyText();
  if (!text) return std::nullopt;
  auto value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// An empty string when the key is missing or its value is not a string, so a number such as 5 also
// gives ""; callers treat empty as absent.
std::string member(const json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Statuses after which the same call is worth one more try: a server failure, or a token that
// expired (or is no longer known) and is replaced first.
enum class Outcome { ok, retry, reauthorize, fail };

// Checked in order: no response or a transport failure gives fail, 200 gives ok, any status of 500
// or more gives retry. A 401 gives reauthorize only with one of the two token codes. Everything
// else, including other 2xx codes, gives fail. Example: 503 gives retry; 401 with code
// "expired_auth_token" gives reauthorize; 401 with any other code gives fail.
Outcome outcomeOf(const std::optional<HttpResponse>& response) {
  if (!response || !response->transportOk()) return Outcome::fail;
  if (response->status == 200) return Outcome::ok;
  if (response->status >= 500) return Outcome::retry;
  if (response->status == 401) {
    const auto body = parsed(*response);
    const auto code = body ? member(*body, "code") : std::string();
    if (code == "expired_auth_token" || code == "bad_auth_token") return Outcome::reauthorize;
  }
  return Outcome::fail;
}

// Forgets the authorization whose token was `token` (a newer one stays).
void dropAuthorization(const std::string& token) {
  // The comparison happens under the lock, so a token that a concurrent reauthorization has
  // already replaced leaves the newer authorization in place.
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.authorization && s.authorization->authorizationToken == token) s.authorization.reset();
}

// An API call with the account token; the reply's JSON, or nothing.
std::optional<json> apiCall(const std::string& name, const std::string& body) {
  // Each attempt asks for the authorization again. After a reauthorize outcome the token has just
  // been dropped, so the second attempt authorizes afresh. Example: the first call gets 401
  // expired_auth_token, the second call runs with a new token, and a second 401 ends the loop.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto authorization = B2::waitForAuthorization();
    if (!authorization) return std::nullopt;
    // The raw token goes in the Authorization header with no scheme prefix; the API name is also
    // passed to perform as its second argument.
    auto response =
        HttpSession::shared().perform({.url = authorization->apiUrl + "/b2api/v2/" + name,
                                       .method = "POST",
                                       .headers = {{"Authorization", authorization->authorizationToken}},
                                       .body = {bytes(body)},
                                       .timeout = kTimeoutSeconds},
                                      name);
    switch (outcomeOf(response)) {
      case Outcome::ok:
        // A 200 whose body is not JSON still yields nullopt.
        return parsed(*response);
      case Outcome::reauthorize:
        dropAuthorization(authorization->authorizationToken);
        break;
      case Outcome::retry:
        break;
      case Outcome::fail:
        return std::nullopt;
    }
  }
  // Reached only when both attempts ended in retry or reauthorize.
  return std::nullopt;
}

// The file name as the upload header carries it: percent-encoded UTF-8 with the characters of a
// URL host left as they are, except "+" (the store reads it as a space).
std::string encodedFileName(const std::string& name) {
  return percentEncode(name, "!$&'()*,;=:[]");
}

// Uses the error_code overload, so a missing path or one with no regular-file size gives nullopt
// instead of an exception.
std::optional<std::int64_t> fileSize(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// Ceiling division by the part size, never below 1. With part size P: a size of 0 gives 1, P gives
// 1, and P+1 gives 2.
std::int64_t partCount(std::int64_t size) {
  return std::max<std::int64_t>(1, (size + B2::uploadPartSize - 1) / B2::uploadPartSize);
}

// The promise is held by shared_ptr so the queued task capturing it can be copied; the future
// becomes ready when work() returns on a global-queue thread.
template <typename T, typename Work>
std::future<T> onWorker(Work work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  DispatchQueue::global().async([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  return future;
}

}  // namespace

// Because the state is global, constructing any B2 replaces the credentials for all users and
// drops the current authorization. A new authorization then starts in the background.
B2::B2(std::string accountId, std::string applicationKey) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.accountId = std::move(accountId);
    s.applicationKey = std::move(applicationKey);
    s.authorization.reset();
  }
  startAuthorization();
}

// Credentials are copied under the lock, and the network call runs without it. The result is
// stored even when it is nullopt, which clears any earlier authorization, and waiters are
// notified. The `authorizing` flag is left to the callers.
std::optional<AuthorizationData> B2::authorizeAccount() {
  auto& s = state();
  std::string accountId, key;
  {
    std::lock_guard lock(s.mutex);
    // Without constructor credentials, Config is read, with "" as the default for each value.
    accountId = s.accountId ? *s.accountId : Config::get("b2.account-id", "");
    key = s.applicationKey ? *s.applicationKey : Config::get("b2.application-key", "");
  }
  const auto host = Config::get("b2.api-url", "https://api.backblazeb2.com");
  auto response = HttpSession::shared().perform(
      {.url = host + "/b2api/v2/b2_authorize_account",
       .headers = {{"Authorization", "Basic " + base64Encode(accountId + ":" + key)}},
       .timeout = kTimeoutSeconds},
      "B2.authorizeAccount");
  std::optional<AuthorizationData> data;
  if (response && response->transportOk() && response->status == 200) {
    if (const auto body = parsed(*response)) {
      AuthorizationData d;
      d.accountId = member(*body, "accountId");
      d.apiUrl = member(*body, "apiUrl");
      d.authorizationToken = member(*body, "authorizationToken");
      // A configured b2.download-url takes precedence over the server's downloadUrl; the reply's
      // value is only the default.
      d.downloadUrl = Config::get("b2.download-url", member(*body, "downloadUrl"));
      // The older name first, else the current one.
      const auto minimum = body->contains("minimumPartSize") ? body->at("minimumPartSize")
                                                             : body->value("absoluteMinimumPartSize", json());
      // The minimum part size is kept as text whether the reply gives a number or a string:
      // 5000000 becomes "5000000", and any other type gives "".
      d.minimumPartSize = minimum.is_number()   ? std::to_string(minimum.get<std::int64_t>())
                          : minimum.is_string() ? minimum.get<std::string>()
                                                : std::string();
      // A reply lacking apiUrl or the token counts as a failed authorization.
      if (!d.apiUrl.empty() && !d.authorizationToken.empty()) data = std::move(d);
    }
  }
  // The status is shown only when perform returned a response at all.
  if (!data)
    print("B2: authorization failed" +
          (response ? " (status " + std::to_string(response->status) + ")" : std::string()));
  std::lock_guard lock(s.mutex);
  s.authorization = data;
  s.changed.notify_all();
  return data;
}

// Does nothing while an authorization runs or one is already held. The flag is set before
// queueing, so a concurrent waitForAuthorization waits for this request instead of starting a
// second one.
void B2::startAuthorization() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.authorizing || s.authorization) return;
    s.authorizing = true;
  }
  // authorizeAccount's own notify leaves `authorizing` true, so waiters whose predicate is
  // !authorizing only wake for good at the notify below.
  DispatchQueue::global().async([] {
    (void)authorizeAccount();
    auto& st = state();
    std::lock_guard lock(st.mutex);
    st.authorizing = false;
    st.changed.notify_all();
  });
}

// A cached authorization returns at once. If another authorization is in flight, the caller waits
// and returns that result if it succeeded. If it failed, or none was running, the caller runs
// authorizeAccount itself on this thread, with the lock released during the network call, so
// failing credentials cost one request per caller.
std::optional<AuthorizationData> B2::waitForAuthorization() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.authorization) return s.authorization;
  if (isMainThread()) print("Warning: waitForAuthorization called on main thread!");
  if (s.authorizing) {
    s.changed.wait(lock, [&] { return !s.authorizing; });
    if (s.authorization) return s.authorization;
  }
  s.authorizing = true;
  lock.unlock();
  auto data = authorizeAccount();
  lock.lock();
  s.authorizing = false;
  s.changed.notify_all();
  return data;
}

// Waits out any authorization in flight, so its result cannot be stored after the clear. Later
// authorizations then fall back to the Config credentials.
void B2::reset() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.authorizing; });
  s.authorization.reset();
  s.accountId.reset();
  s.applicationKey.reset();
}

// dump() quotes and escapes the id: an id a"b gives {"bucketId": "a\"b"}.
std::string B2::composeBucketId(const std::string& id) {
  return "{\"bucketId\": " + json(id).dump() + "}";
}

// Missing fields come back as empty strings, and callers check the URL with httpUrlIsValid.
std::optional<B2::UploadUrlResult> B2::getUploadUrl(const std::string& bucketId) {
  const auto reply = apiCall("b2_get_upload_url", composeBucketId(bucketId));
  if (!reply) return std::nullopt;
  return UploadUrlResult{member(*reply, "uploadUrl"), member(*reply, "authorizationToken")};
}

std::future<std::optional<B2::UploadUrlResult>> B2::asyncUploadUrl(std::string bucketId) {
  return onWorker<std::optional<UploadUrlResult>>(
      [bucketId = std::move(bucketId)] { return getUploadUrl(bucketId); });
}

// Hashes the file with the openssl command and keeps the last 40 characters of the trimmed text,
// which is where openssl puts the hex digest after "SHA1(path)= ". Output shorter than 40
// characters means there is no digest.
std::optional<std::string> B2::uploadFile(const fs::path& path, const std::string& bucketId) {
  auto digest = KTShell::bash(std::nullopt, "openssl", {"dgst", "-sha1", path.string()});
  while (!digest.empty() && std::isspace(static_cast<unsigned char>(digest.back()))) digest.pop_back();
  if (digest.size() < 40) return std::nullopt;
  digest = digest.substr(digest.size() - 40);
  const auto address = getUploadUrl(bucketId);
  if (!address || !httpUrlIsValid(address->uploadUrl)) return std::nullopt;
  // The upload token reaches curl in a header file readable by this user only, not on its command line.
  const char* tmp = std::getenv("TMPDIR");
  // mkstemp replaces the XXXXXX in place, which is why the name is a writable char buffer rather
  // than the string.
  std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/ktv-b2-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::nullopt;
  const std::string header = "Authorization: " + address->authorizationToken + "\n";
  // A short write skips curl, so `output` stays empty and the parse below yields nullopt. Once
  // mkstemp has succeeded, the header file is unlinked on every path.
  const bool written = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
  ::close(fd);
  std::string output;
  if (written) {
    // curl's "-H @file" reads headers from the file, "--data-binary @path" sends the file's bytes
    // unchanged, and -s keeps progress text out of the JSON reply read from the output.
    output = KTShell::bash(
        std::nullopt, "curl",
        {"-s", "-H", std::string("@") + name.data(), "-H",
         "X-Bz-File-Name: " + encodedFileName(path.filename().string()), "-H", "Content-Type: b2/x-auto",
         "-H", "X-Bz-Content-Sha1: " + digest, "-H", "X-Bz-Info-Author: unknown", "--data-binary",
         "@" + path.string(), address->uploadUrl});
  }
  ::unlink(name.data());
  // Empty or non-JSON output is discarded, is not an object, and gives nullopt.
  const auto reply = json::parse(output, nullptr, false);
  if (!reply.is_object() || member(reply, "fileId").empty()) return std::nullopt;
  return member(reply, "fileId");
}

// Nothing is returned; the callback, if any, runs on a global-queue thread with the file id or
// nullopt.
void B2::uploadFileAsync(fs::path path, std::string bucketId,
                         std::function<void(std::optional<std::string>)> terminationCallback) {
  DispatchQueue::global().async(
      [path = std::move(path), bucketId = std::move(bucketId), callback = std::move(terminationCallback)] {
        auto fileId = uploadFile(path, bucketId);
        if (callback) callback(std::move(fileId));
      });
}

// Every attempt gets a fresh upload URL and token. A reauthorize outcome is simply tried again
// here, because the upload token comes from getUploadUrl rather than the cached account
// authorization.
std::future<std::optional<B2::UploadResult>> B2::asyncUpload(fs::path localUrl, std::string bucketId,
                                                             Progress progress) {
  return onWorker<std::optional<UploadResult>>(
      [localUrl = std::move(localUrl), bucketId = std::move(bucketId),
       progress = std::move(progress)]() -> std::optional<UploadResult> {
        const auto digest = fileDigest(localUrl, HashType::sha1);
        const auto size = fileSize(localUrl);
        if (!digest || !size) return std::nullopt;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
          const auto address = getUploadUrl(bucketId);
          if (!address) return std::nullopt;
          if (!httpUrlIsValid(address->uploadUrl)) {
            print("Error: invalid or empty uploadUrl: " + address->uploadUrl);
            return std::nullopt;
          }
          HttpRequest request{.url = address->uploadUrl,
                              .method = "POST",
                              .headers = {{"Authorization", address->authorizationToken},
                                          {"X-Bz-File-Name", encodedFileName(localUrl.filename().string())},
                                          {"Content-Type", "b2/x-auto"},
                                          {"X-Bz-Content-Sha1", *digest}},
                              .body = {localUrl},
                              .timeout = kTimeoutSeconds};
          if (progress) {
            // Progress is bytes sent over the file size: 50 of 200 bytes reports 0.25, and an
            // empty file reports 1.0.
            request.onProgress = [progress, total = *size](std::int64_t sent, std::int64_t) {
              progress(total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 1.0);
            };
          }
          const auto response = HttpSession::shared().perform(std::move(request), "B2.asyncUpload");
          const auto outcome = outcomeOf(response);
          if (outcome == Outcome::ok) {
            const auto body = parsed(*response);
            if (!body || member(*body, "fileId").empty()) return std::nullopt;
            // downloadUrlById may block on waitForAuthorization before the result is returned.
            return UploadResult{downloadUrlById(member(*body, "fileId")), member(*body, "fileId")};
          }
          if (outcome == Outcome::fail) return std::nullopt;
        }
        return std::nullopt;
      });
}

// The name goes in a JSON body here, so it is not percent-encoded as in the upload header.
std::optional<std::string> B2::startMultipartUpload(const fs::path& localFileUrl,
                                                    const std::string& bucketId) {
  const json body{
      {"fileName", localFileUrl.filename().string()}, {"bucketId", bucketId}, {"contentType", "b2/x-auto"}};
  const auto reply = apiCall("b2_start_large_file", body.dump());
  if (!reply || member(*reply, "fileId").empty()) return std::nullopt;
  return member(*reply, "fileId");
}

std::optional<B2::UploadUrlResult> B2::getUploadPartUrl(const std::string& fileId) {
  const auto reply = apiCall("b2_get_upload_part_url", json{{"fileId", fileId}}.dump());
  if (!reply) return std::nullopt;
  return UploadUrlResult{member(*reply, "uploadUrl"), member(*reply, "authorizationToken")};
}

namespace {

// One part's bytes and SHA-1 text, read from the file.
struct PreparedPart {
  Data data;
  std::string sha1;
};

// Parts are numbered from 1, and the offset is (part-1) times the part size. With part size 100
// and a 250-byte file, part 3 is the 50 bytes at offset 200, and part 4 (offset 300) gives
// nullopt. Part 1 of an empty file is the one exception: it gives zero bytes. A short read, for
// example after the file shrank, gives nullopt.
std::optional<PreparedPart> readPart(const fs::path& path, int part) {
  const auto size = fileSize(path);
  if (!size || part < 1) return std::nullopt;
  const auto offset = static_cast<std::int64_t>(part - 1) * B2::uploadPartSize;
  if (offset >= *size && !(offset == 0 && *size == 0)) return std::nullopt;
  const auto length = std::min(B2::uploadPartSize, *size - offset);
  if (length < 0) return std::nullopt;
  PreparedPart prepared{Data(static_cast<std::size_t>(length)), {}};
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  if (!in.read(reinterpret_cast<char*>(prepared.data.data()), static_cast<std::streamsize>(length))) {
    return std::nullopt;
  }
  prepared.sha1 = sha1(prepared.data);
  return prepared;
}

// Sends a prepared part; a retry reads the part again (the bytes went to the session).
std::optional<std::string> sendPart(const fs::path& path, int part, const std::string& fileId,
                                    PreparedPart prepared) {
  // The digest is copied out because the data is moved into the request. A retry re-reads the part
  // and fails when the SHA-1 differs, so changed bytes are never sent under the first digest.
  const auto digest = prepared.sha1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      auto again = readPart(path, part);
      if (!again || again->sha1 != digest) return std::nullopt;
      prepared = std::move(*again);
    }
    const auto address = B2::getUploadPartUrl(fileId);
    if (!address || !httpUrlIsValid(address->uploadUrl)) return std::nullopt;
    const auto response =
        HttpSession::shared().perform({.url = address->uploadUrl,
                                       .method = "POST",
                                       .headers = {{"Authorization", address->authorizationToken},
                                                   {"X-Bz-Part-Number", std::to_string(part)},
                                                   {"X-Bz-Content-Sha1", digest}},
                                       .body = {std::move(prepared.data)},
                                       .timeout = kTimeoutSeconds},
                                      "B2.uploadPart");
    const auto outcome = outcomeOf(response);
    if (outcome == Outcome::ok) {
      const auto body = parsed(*response);
      // The server's contentSha1 must match the local digest, or the part counts as failed.
      if (!body || member(*body, "contentSha1") != digest) return std::nullopt;
      return digest;
    }
    if (outcome == Outcome::fail) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> B2::uploadPart(const fs::path& localFileUrl, int part, const std::string& fileId) {
  auto prepared = readPart(localFileUrl, part);
  if (!prepared) return std::nullopt;
  return sendPart(localFileUrl, part, fileId, std::move(*prepared));
}

// The parts are uploaded in order, and the SHA-1 of each is collected for b2_finish_large_file,
// which needs them in part order. On any part failure the large file is cancelled and nullopt is
// returned.
std::optional<std::string> B2::multiPartUploadSync(const fs::path& localFileUrl, const std::string& bucketId,
                                                   const Progress& progressiveCallback) {
  const auto size = fileSize(localFileUrl);
  if (!size) return std::nullopt;
  const auto parts = static_cast<int>(partCount(*size));
  // The store takes at least two parts: a smaller file goes in one request.
  if (parts < 2) {
    // asyncUpload is waited for at once; progress reports 1.0 only on success.
    auto result = asyncUpload(localFileUrl, bucketId).get();
    if (result && progressiveCallback) progressiveCallback(1.0);
    return result ? std::optional<std::string>(result->fileId) : std::nullopt;
  }
  const auto fileId = startMultipartUpload(localFileUrl, bucketId);
  if (!fileId) return std::nullopt;
  // The next part is read and hashed while the current one is sent: two parts in memory at most.
  const auto prepare = [&localFileUrl](int part) {
    return onWorker<std::optional<PreparedPart>>(
        [path = localFileUrl, part] { return readPart(path, part); });
  };
  json sha1s = json::array();
  auto next = prepare(1);
  // With 3 parts the progress values are 1/3, 2/3 and 1.0, each sent after its part is confirmed.
  for (int part = 1; part <= parts; ++part) {
    auto current = next.get();
    if (part < parts) next = prepare(part + 1);
    const auto digest = current ? sendPart(localFileUrl, part, *fileId, std::move(*current)) : std::nullopt;
    if (!digest) {
      // After the last part's get() the future holds no state, so valid() is false and nothing is
      // waited for; otherwise the pending read finishes before the cancel is sent.
      if (next.valid()) (void)next.get();
      // Nothing half-uploaded stays behind.
      (void)apiCall("b2_cancel_large_file", json{{"fileId", *fileId}}.dump());
      return std::nullopt;
    }
    sha1s.push_back(*digest);
    if (progressiveCallback) progressiveCallback(static_cast<double>(part) / static_cast<double>(parts));
  }
  // The reply's fileId is returned; an empty one counts as failure.
  const auto reply =
      apiCall("b2_finish_large_file", json{{"fileId", *fileId}, {"partSha1Array", sha1s}}.dump());
  if (!reply || member(*reply, "fileId").empty()) return std::nullopt;
  return member(*reply, "fileId");
}

// Runs multiPartUploadSync on the global queue; the progress and completion callbacks run on that
// worker thread.
void B2::multiPartUpload(fs::path localFileUrl, std::string bucketId, Progress progressiveCallback,
                         std::function<void(std::optional<std::string>)> completionCallback) {
  DispatchQueue::global().async([localFileUrl = std::move(localFileUrl), bucketId = std::move(bucketId),
                                 progress = std::move(progressiveCallback),
                                 completion = std::move(completionCallback)] {
    auto fileId = multiPartUploadSync(localFileUrl, bucketId, progress);
    if (completion) completion(std::move(fileId));
  });
}

// The bucket is always created as allPublic, with the accountId taken from the current
// authorization.
std::optional<B2::BucketAccessData> B2::createBucket(const std::string& name) {
  const auto authorization = waitForAuthorization();
  if (!authorization) return std::nullopt;
  const json body{{"accountId", authorization->accountId}, {"bucketName", name}, {"bucketType", "allPublic"}};
  const auto reply = apiCall("b2_create_bucket", body.dump());
  if (!reply || member(*reply, "bucketId").empty()) return std::nullopt;
  return BucketAccessData{member(*reply, "bucketId"), member(*reply, "bucketName")};
}

std::future<std::optional<B2::BucketAccessData>> B2::asyncCreateBucket(std::string name) {
  return onWorker<std::optional<BucketAccessData>>([name = std::move(name)] { return createBucket(name); });
}

// True when the API answered 200 with a JSON body.
bool B2::deleteBucket(const std::string& bucketId) {
  const auto authorization = waitForAuthorization();
  if (!authorization) return false;
  return apiCall("b2_delete_bucket",
                 json{{"accountId", authorization->accountId}, {"bucketId", bucketId}}.dump())
      .has_value();
}

// Entries come back as (fileName, fileId) pairs, and entries without an id are skipped. If any
// page fails, the whole result is nullopt and the pages already read are discarded.
std::optional<std::vector<std::pair<std::string, std::string>>> B2::listFiles(const std::string& bucketId) {
  std::vector<std::pair<std::string, std::string>> files;
  json request{{"bucketId", bucketId}};
  // Every page, not only the first.
  for (;;) {
    const auto reply = apiCall("b2_list_file_names", request.dump());
    if (!reply || !reply->contains("files") || !(*reply)["files"].is_array()) return std::nullopt;
    for (const auto& file : (*reply)["files"]) {
      if (!member(file, "fileId").empty())
        files.emplace_back(member(file, "fileName"), member(file, "fileId"));
    }
    // A nextFileName that is not a string, such as null or absent, marks the last page; otherwise
    // the next request starts from it.
    const auto next = reply->value("nextFileName", json());
    if (!next.is_string()) return files;
    request["startFileName"] = next;
  }
}

// The listing runs and the callback is called synchronously on this thread; with an empty callback
// the listing still happens.
void B2::listFileIdsInBucket(const std::string& bucketId,
                             const std::function<void(std::optional<std::vector<std::string>>)>& callback) {
  const auto files = listFiles(bucketId);
  if (!callback) return;
  if (!files) return callback(std::nullopt);
  std::vector<std::string> ids;
  for (const auto& file : *files) ids.push_back(file.second);
  callback(std::move(ids));
}

// Deletes one file at a time, waiting for each deletion; a failure makes the result false but the
// remaining files are still tried. The [&] capture is only used while this call runs.
void B2::deleteAllFilesInBucket(const std::string& bucketId, const std::function<void(bool)>& callback) {
  listFileIdsInBucket(bucketId, [&](std::optional<std::vector<std::string>> ids) {
    bool ok = ids.has_value();
    if (ids) {
      for (const auto& id : *ids) ok = asyncDelete(id).get() && ok;
    }
    if (callback) callback(ok);
  });
}

// The file name is looked up first because the delete call takes both the name and the id.
std::future<bool> B2::asyncDelete(std::string fileId) {
  return onWorker<bool>([fileId = std::move(fileId)] {
    const auto info = apiCall("b2_get_file_info", json{{"fileId", fileId}}.dump());
    if (!info || member(*info, "fileName").empty()) return false;
    return apiCall("b2_delete_file_version",
                   json{{"fileName", member(*info, "fileName")}, {"fileId", fileId}}.dump())
        .has_value();
  });
}

// A reply without a buckets array gives nullopt, and an empty array gives an empty list.
std::optional<std::vector<B2::BucketAccessData>> B2::listBuckets() {
  const auto authorization = waitForAuthorization();
  if (!authorization) return std::nullopt;
  const auto reply = apiCall("b2_list_buckets", json{{"accountId", authorization->accountId}}.dump());
  if (!reply || !reply->contains("buckets") || !(*reply)["buckets"].is_array()) return std::nullopt;
  std::vector<BucketAccessData> buckets;
  for (const auto& bucket : (*reply)["buckets"]) {
    buckets.push_back({member(bucket, "bucketId"), member(bucket, "bucketName")});
  }
  return buckets;
}

// Asks for one entry starting at `name` and compares its name, so when `name` is absent any other
// file returned gives nullopt.
std::optional<std::string> B2::findFile(const std::string& bucketId, const std::string& name) {
  const auto reply =
      apiCall("b2_list_file_names",
              json{{"bucketId", bucketId}, {"startFileName", name}, {"maxFileCount", 1}}.dump());
  if (!reply || !reply->contains("files") || !(*reply)["files"].is_array() || (*reply)["files"].empty()) {
    return std::nullopt;
  }
  const auto& file = (*reply)["files"][0];
  if (member(file, "fileName") != name) return std::nullopt;
  return member(file, "fileId");
}

// Blocks for the authorization. Without one, the result starts with "/file/", and "/" is passed to
// percentEncode alongside the file name.
std::string B2::downloadUrl(const std::string& bucketName, const std::string& fileName) {
  const auto authorization = waitForAuthorization();
  return (authorization ? authorization->downloadUrl : std::string()) + "/file/" + bucketName + "/" +
         percentEncode(fileName, "/");
}

// Builds the by-id download address on the authorization's downloadUrl; without an authorization
// the URL has no host.
std::string B2::downloadUrlById(const std::string& fileId) {
  const auto authorization = waitForAuthorization();
  return (authorization ? authorization->downloadUrl : std::string()) +
         "/b2api/v1/b2_download_file_by_id?fileId=" + percentEncode(fileId);
}

}  // namespace ktv
