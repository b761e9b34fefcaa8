/*
 * Imitates a cloud object store's JSON API over httplib, keeping buckets, file versions and parts
 * in an ObjectStore and answering in that API's JSON shapes. install registers the routes, and
 * each route runs inside a wrapper that turns a thrown ApiError into a JSON error answer. A client
 * first authorizes with the account id and key from configuration and gets an account token. It
 * then asks for upload URLs whose tokens are scoped to one bucket or to one unfinished large file;
 * issue and check share the token map under mutex_. Uploads stream the body into the store and
 * check its SHA-1, downloads stream the stored segments back, and injectFault makes calls fail on
 * demand from the "objects.faults" setting.
 */
#include "objects/ObjectService.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/text/Base64.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace ktvsvc::objects {

using nlohmann::ordered_json;

namespace {

// Cap on the JSON body of a call, 1 MiB; the upload route streams its body and does not use this
// cap.
constexpr std::size_t kJsonBodyLimit = std::size_t{1} << 20;
constexpr std::size_t kMaxFileNameBytes = 1024;
// Most fileInfo members or X-Bz-Info headers that one file may carry.
constexpr std::size_t kMaxInfoHeaders = 10;
constexpr std::size_t kSha1HexLength = 40;

std::string dump(const ordered_json& json) {
  // Compact output; invalid UTF-8 inside a string is replaced instead of making the dump throw.
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Writes the error shape clients parse, with status, code and message, and sets the HTTP status to
// match.
void answerError(httplib::Response& response, const ApiError& error) {
  response.status = error.status;
  response.set_content(
      dump(ordered_json{{"status", error.status}, {"code", error.code}, {"message", error.what()}}),
      "application/json");
}

// Maps an injected fault's status to the code a client expects with it; any status not listed,
// such as 500 or 502, becomes internal_error.
std::string errorCodeFor(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 401:
      return "bad_auth_token";
    case 403:
      return "cap_exceeded";
    case 404:
      return "not_found";
    case 408:
      return "request_timeout";
    case 429:
      return "too_many_requests";
    case 503:
      return "service_unavailable";
    default:
      return "internal_error";
  }
}

// Also true for an empty text, so callers check the length separately.
bool isHexText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Percent-encodes all but the unreserved characters and "/".
std::string percentEncoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Every other byte, each byte of a multi-byte UTF-8 character included, becomes three
      // characters: a space gives "%20", the byte 0xC3 gives "%C3".
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// A file name the store accepts: 1..1024 bytes of UTF-8 without control characters.
bool isFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxFileNameBytes) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t extra = 0;
    // A control character ends the check at once, even inside an otherwise valid name.
    if (c < 0x20 || c == 0x7f) return false;
    if (c >= 0x80) {
      // Lead bytes 0xC0 and 0xC1 would encode characters that fit in one byte, so only 0xC2..0xDF
      // start two-byte forms; four-byte leads above 0xF4 are refused too. Example: "é" is C3 A9,
      // so extra is 1 and A9 passes the continuation test.
      if ((c & 0xe0) == 0xc0 && c >= 0xc2) {
        extra = 1;
      } else if ((c & 0xf0) == 0xe0) {
        extra = 2;
      } else if ((c & 0xf8) == 0xf0 && c <= 0xf4) {
        extra = 3;
      } else {
        return false;
      }
    }
    // All continuation bytes must lie inside the name, so a lead byte at the very end fails here.
    if (i + extra >= name.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      // Each continuation byte must have the bit form 10xxxxxx.
      if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) return false;
    }
    i += 1 + extra;
  }
  return true;
}

std::string contentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {"txt", "text/plain"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"js", "application/javascript"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
  };
  // Only a dot after the last slash starts an extension: "Photo.JPG" gives image/jpeg through the
  // lowercasing, while "v1.2/readme" has none and falls back to application/octet-stream.
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const auto found = kTypes.find(lower(name.substr(dot + 1)));
    if (found != kTypes.end()) return found->second;
  }
  return "application/octet-stream";
}

// Throws a 400 when the key is absent or not a string; the returned reference points into body and
// is valid only while body lives.
const std::string& stringMember(const ordered_json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    throw ApiError(400, "bad_request", std::string("required field ") + key + " is missing");
  }
  return it->get_ref<const std::string&>();
}

// Absent and null both mean not given; any other non-string value is refused.
std::optional<std::string> optionalString(const ordered_json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ApiError(400, "bad_request", std::string("field ") + key + " must be a string");
  return it->get<std::string>();
}

// Gives fallback when absent or null; otherwise the value must be an integer in 1..most, checked
// as int64 before the unsigned read so a negative value never wraps.
std::size_t countMember(const ordered_json& body, const char* key, std::size_t fallback, std::size_t most) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
      it->get<std::int64_t>() > static_cast<std::int64_t>(most)) {
    throw ApiError(400, "bad_request", std::string(key) + " out of range");
  }
  return it->get<std::size_t>();
}

// An absent or null fileInfo becomes an empty object; otherwise it may have at most ten members,
// each a string.
ordered_json infoMember(const ordered_json& body) {
  const auto it = body.find("fileInfo");
  if (it == body.end() || it->is_null()) return ordered_json::object();
  if (!it->is_object() || it->size() > kMaxInfoHeaders) throw ApiError(400, "bad_request", "bad fileInfo");
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) throw ApiError(400, "bad_request", "fileInfo values must be strings");
  }
  return *it;
}

// The weekday, date and time in UTC with a GMT suffix, through gmtime_r.
std::string httpDate() {
  const auto now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// The wrapper the JSON answers put around retention and legal hold; its value is always null here.
ordered_json authorizationData(bool readable) {
  return ordered_json{{"isClientAuthorizedToRead", readable}, {"value", nullptr}};
}

}  // namespace

// Both account and key are required; the first rule broken fills error and returns nothing.
std::optional<ObjectSettings> settingsFromConfig(bool tls, std::string& error) {
  ObjectSettings settings;
  settings.tls = tls;
  const auto account = ktv::Config::get("b2.account-id");
  const auto key = ktv::Config::get("b2.application-key");
  if (!account || !key) {
    error = "set b2.account-id and b2.application-key to serve objects";
    return std::nullopt;
  }
  // The account id must be exactly 12 hex digits, in either case.
  if (account->size() != 12 || !isHexText(*account)) {
    error = "b2.account-id must be 12 hexadecimal characters";
    return std::nullopt;
  }
  if (key->size() < 10) {
    error = "b2.application-key must have at least 10 characters";
    return std::nullopt;
  }
  settings.accountId = *account;
  settings.applicationKey = *key;
  // Each getInt falls back to the value already in settings, so an unset key keeps the
  // ObjectSettings default.
  settings.minimumPartSize = ktv::Config::getInt("objects.min-part-size", settings.minimumPartSize);
  settings.recommendedPartSize =
      ktv::Config::getInt("objects.recommended-part-size", settings.recommendedPartSize);
  settings.tokenLifetimeSeconds =
      ktv::Config::getInt("objects.token-lifetime", settings.tokenLifetimeSeconds);
  // Checked after all three are read, so a minimum configured above the recommended size is
  // refused instead of being reordered.
  if (settings.minimumPartSize < 1 || settings.recommendedPartSize < settings.minimumPartSize ||
      settings.tokenLifetimeSeconds < 1) {
    error =
        "objects.min-part-size, objects.recommended-part-size and objects.token-lifetime must be positive, "
        "the recommended part size at least the minimum";
    return std::nullopt;
  }
  return settings;
}

ObjectService::ObjectService(std::unique_ptr<ObjectStore> store, ObjectSettings settings)
    : store_(std::move(store)), settings_(std::move(settings)) {}

ObjectService::~ObjectService() = default;

std::vector<std::string> ObjectService::clientSettings(const std::string& host, int port, bool tls) const {
  const bool v6 = host.find(':') != std::string::npos;
  return {"b2.api-url = " + std::string(tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
              std::to_string(port),
          "b2.account-id = " + settings_.accountId,
          "b2.application-key = (the account's key, from the service's configuration)"};
}

// Built from the request's Host header, so the URLs handed back use the name and port the client
// used.
std::string ObjectService::baseUrl(const httplib::Request& request) const {
  return std::string(settings_.tls ? "https://" : "http://") + request.get_header_value("Host");
}

// ---- tokens and faults ----

std::string ObjectService::issue(TokenKind kind, const std::string& scope) {
  const auto now = nowMillis();
  auto token = randomHex(24);
  std::lock_guard lock(mutex_);
  // Expired tokens are swept only once the map holds more than 1024 entries; below that they stay
  // and check refuses them by their time.
  if (tokens_.size() > 1024)
    std::erase_if(tokens_, [now](const auto& entry) { return entry.second.expires <= now; });
  // The lifetime is in seconds and times in milliseconds: a lifetime of 3600 adds 3,600,000.
  tokens_[token] = {kind, scope, now + settings_.tokenLifetimeSeconds * 1000, now};
  return token;
}

// The token must exist and be of the asked kind, and upload or part tokens must carry the URL
// target as their scope; account tokens ignore scope. An unknown token and a wrong kind or scope
// give the same 401, while a known but expired token gets expired_auth_token.
void ObjectService::check(const httplib::Request& request, TokenKind kind, const std::string& scope) {
  const auto given = request.get_header_value("Authorization");
  if (given.empty()) throw ApiError(401, "bad_auth_token", "Missing Authorization header");
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(given);
  if (found == tokens_.end() || found->second.kind != kind ||
      (kind != TokenKind::account && found->second.scope != scope)) {
    throw ApiError(401, "bad_auth_token", "Invalid authorization token");
  }
  if (found->second.expires <= nowMillis()) {
    throw ApiError(401, "expired_auth_token", "Authorization token has expired");
  }
}

// The setting is a comma list such as "*=503x2,expire": "call=status" or "call=statusxN" makes the
// next N matching calls fail with that status, N being 1 without "x", and "*" matches every call.
// It is parsed again only when the text changes, so remaining counts carry over between calls
// while the text stays the same.
void ObjectService::injectFault(const std::string& call) {
  const auto text = ktv::Config::get("objects.faults", "");
  std::lock_guard lock(mutex_);
  if (text != faultText_) {
    faultText_ = text;
    faults_.clear();
    std::size_t from = 0;
    // The "<=" also visits the empty item after a trailing comma or in an empty text; it has no
    // "=" and is skipped.
    while (from <= text.size()) {
      auto end = text.find(',', from);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(from, end - from);
      // Whitespace is removed inside items, so " * = 503 " parses the same as "*=503".
      std::erase_if(item, [](unsigned char c) { return std::isspace(c); });
      from = end + 1;
      // "expire" cuts every existing token's expiry to now, once, when the new text is read;
      // tokens issued later are untouched.
      if (item == "expire") {
        for (auto& [token, data] : tokens_) data.expires = std::min(data.expires, nowMillis());
        continue;
      }
      const auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      const auto times = item.find('x', eq);
      // atoi stops at the first non-digit, so "503x2" reads 503 and the text after the "x" reads
      // 2; the "x" search starts at the "=", so an "x" inside the call name is not mistaken for
      // the count.
      Fault fault{item.substr(0, eq), std::atoi(item.substr(eq + 1).c_str()),
                  times == std::string::npos ? 1 : std::atoi(item.substr(times + 1).c_str())};
      // A status outside 400..599 or a count below one drops the item without notice.
      if (fault.status >= 400 && fault.status <= 599 && fault.remaining > 0)
        faults_.push_back(std::move(fault));
    }
  }
  // Only the first matching fault with calls left fires, at most one per call; a 401 is reported
  // as an expired token so the client takes its reauthorization path.
  for (auto& fault : faults_) {
    if (fault.remaining > 0 && (fault.call == call || fault.call == "*")) {
      --fault.remaining;
      const auto code = fault.status == 401 ? std::string("expired_auth_token") : errorCodeFor(fault.status);
      throw ApiError(fault.status, code, "injected failure of " + call);
    }
  }
}

// ---- routes ----

void ObjectService::install(httplib::Server& server, std::size_t bodyLimit) {
  // Wraps each route: clears Accept-Encoding, runs the work, turns exceptions into JSON errors and
  // always adds a Date header.
  const auto guarded = [](const httplib::Request& request, httplib::Response& response,
                          const std::function<void()>& work) {
    // The store answers uncompressed, as the cloud store does: the server compresses when the
    // request accepts an encoding, and the request object is the server's own (not const).
    const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
    try {
      work();
    } catch (const ApiError& e) {
      answerError(response, e);
    } catch (const std::exception& e) {
      answerError(response, ApiError(500, "internal_error", e.what()));
    }
    // Clients compare it with their clock.
    response.set_header("Date", httpDate());
  };
  // Authorization answers GET on v1 or v2 here and, through the general route below, POST as well.
  const auto authorizeRoute = [this, guarded](const httplib::Request& request, httplib::Response& response) {
    guarded(request, response, [&] { authorize(request, response); });
  };
  server.Get(R"(/b2api/v[1-2]/b2_authorize_account)", authorizeRoute);

  // The first group is "file" or "part" and the second is the bucket id or large-file id the
  // upload token must be scoped to.
  server.Post(R"(/b2api/v2/b2_upload_(file|part)/([0-9A-Za-z_]+))",
              [this, guarded, bodyLimit](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& reader) {
                guarded(request, response, [&] {
                  const auto length = request.get_header_value("Content-Length");
                  // A missing length or any Transfer-Encoding header refuses the upload before any
                  // body data is read.
                  if (length.empty() || request.has_header("Transfer-Encoding")) {
                    throw ApiError(411, "missing_content_length", "Content-Length is required");
                  }
                  (void)bodyLimit;
                  upload(request, response, request.matches[1], request.matches[2], reader);
                });
                // An answer given before the body was read ends the connection.
                if (response.status >= 400) response.set_header("Connection", "close");
              });

  // Every other v2 call is a POST with a JSON body; the name captured after "/b2api/v2/" picks the
  // branch in call.
  server.Post(R"(/b2api/v2/(b2_[a-z_]+))",
              [this, guarded](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
                guarded(request, response, [&] {
                  std::string text;
                  const bool complete = reader([&](const char* data, std::size_t size) {
                    // Written as a subtraction so the sum cannot overflow; text never grows past
                    // the limit, so the difference is never negative. Returning false stops the
                    // read and makes reader report the body incomplete.
                    if (size > kJsonBodyLimit - text.size()) return false;
                    text.append(data, size);
                    return true;
                  });
                  if (!complete) throw ApiError(400, "bad_request", "request body too large or incomplete");
                  // An empty body counts as "{}"; with exceptions off, malformed JSON yields a
                  // discarded value that fails the object test below.
                  const auto body = ordered_json::parse(text.empty() ? "{}" : text, nullptr, false);
                  if (!body.is_object()) throw ApiError(400, "bad_request", "the body is not a JSON object");
                  const std::string name = request.matches[1];
                  if (name == "b2_authorize_account") {
                    authorize(request, response);
                    return;
                  }
                  // Faults come before the token check, so an injected failure fires even for a
                  // request without a valid token.
                  injectFault(name);
                  check(request, TokenKind::account, {});
                  const auto reply = call(name, request, body);
                  response.status = 200;
                  response.set_content(dump(reply), "application/json");
                });
              });

  // The file name may contain slashes, since the second group takes the rest of the path.
  server.Get(
      R"(/file/([^/]+)/(.+))", [this, guarded](const httplib::Request& request, httplib::Response& response) {
        guarded(request, response, [&] {
          injectFault("b2_download_file_by_name");
          const auto bucket = store_->bucketNamed(request.matches[1]);
          if (!bucket)
            throw ApiError(404, "not_found", "bucket " + std::string(request.matches[1]) + " does not exist");
          // A public bucket serves without a token; any other type needs a valid account token.
          if (bucket->type != "allPublic") check(request, TokenKind::account, {});
          const std::string name = request.matches[2];
          const auto file = store_->fileNamed(bucket->id, name);
          if (!file) throw ApiError(404, "not_found", "File with such name does not exist: " + name);
          download(request, response, file, "b2_download_file_by_name");
        });
      });
  server.Get(R"(/b2api/v[1-2]/b2_download_file_by_id)",
             [this, guarded](const httplib::Request& request, httplib::Response& response) {
               guarded(request, response, [&] {
                 injectFault("b2_download_file_by_id");
                 const auto id = request.get_param_value("fileId");
                 auto file = store_->file(id);
                 // An unfinished large file answers 404 just like an unknown id.
                 if (!file || !file->finished) throw ApiError(404, "not_found", "file not found: " + id);
                 const auto bucket = store_->bucket(file->bucketId);
                 // A file whose bucket can no longer be found also needs a token.
                 if (!bucket || bucket->type != "allPublic") check(request, TokenKind::account, {});
                 download(request, response, file, "b2_download_file_by_id");
               });
             });
}

void ObjectService::authorize(const httplib::Request& request, httplib::Response& response) {
  injectFault("b2_authorize_account");
  const auto header = request.get_header_value("Authorization");
  // Expects "Basic " and the base64 of "accountId:applicationKey"; any other scheme leaves decoded
  // empty and fails.
  const auto decoded = header.starts_with("Basic ") ? ktv::base64Decode(header.substr(6)) : std::nullopt;
  const auto expected = settings_.accountId + ":" + settings_.applicationKey;
  // Lengths are compared first, then CRYPTO_memcmp compares in a time that does not depend on
  // where the bytes differ.
  if (!decoded || decoded->size() != expected.size() ||
      CRYPTO_memcmp(decoded->data(), expected.data(), expected.size()) != 0) {
    throw ApiError(401, "bad_auth_token", "Invalid keyId or applicationKey");
  }
  const auto base = baseUrl(request);
  // Grants every capability with no bucket or prefix restriction, and the same base URL fills all
  // three URL fields.
  ordered_json reply{
      {"accountId", settings_.accountId},
      {"authorizationToken", issue(TokenKind::account, {})},
      {"apiUrl", base},
      {"downloadUrl", base},
      {"recommendedPartSize", settings_.recommendedPartSize},
      {"absoluteMinimumPartSize", settings_.minimumPartSize},
      {"minimumPartSize", settings_.minimumPartSize},
      {"allowed",
       {{"bucketId", nullptr},
        {"bucketName", nullptr},
        {"capabilities",
         {"listBuckets", "listAllBucketNames", "readBuckets", "writeBuckets", "deleteBuckets", "listFiles",
          "readFiles", "writeFiles", "deleteFiles"}},
        {"namePrefix", nullptr}}},
      {"s3ApiUrl", base},
  };
  response.status = 200;
  response.set_content(dump(reply), "application/json");
}

// A missing or unknown bucketId gives 400 bad_bucket_id, not 404.
Bucket ObjectService::requireBucket(const ordered_json& body) {
  const auto& id = stringMember(body, "bucketId");
  auto bucket = store_->bucket(id);
  if (!bucket) throw ApiError(400, "bad_bucket_id", "Invalid bucketId: " + id);
  return *bucket;
}

// No bucket info, rules, encryption or file lock are kept, so those fields are fixed and revision
// is always 1.
ordered_json ObjectService::bucketJson(const Bucket& bucket) const {
  return ordered_json{
      {"accountId", settings_.accountId},
      {"bucketId", bucket.id},
      {"bucketInfo", ordered_json::object()},
      {"bucketName", bucket.name},
      {"bucketType", bucket.type},
      {"corsRules", ordered_json::array()},
      {"defaultServerSideEncryption", {{"isClientAuthorizedToRead", true}, {"value", {{"mode", nullptr}}}}},
      {"fileLockConfiguration",
       {{"isClientAuthorizedToRead", true},
        {"value",
         {{"defaultRetention", {{"mode", nullptr}, {"period", nullptr}}}, {"isFileLockEnabled", false}}}}},
      {"lifecycleRules", ordered_json::array()},
      {"options", ordered_json::array()},
      {"revision", 1},
  };
}

// For a "folder" entry from a delimited listing the SHA-1, content type and file id are null;
// action is passed through as given.
ordered_json ObjectService::fileJson(const FileVersion& file, const std::string& action) const {
  const bool folder = action == "folder";
  return ordered_json{
      {"accountId", settings_.accountId},
      {"action", action},
      {"bucketId", file.bucketId},
      {"contentLength", file.length},
      {"contentSha1", folder ? ordered_json(nullptr) : ordered_json(file.sha1)},
      {"contentMd5", file.md5 ? ordered_json(*file.md5) : ordered_json(nullptr)},
      {"contentType", folder ? ordered_json(nullptr) : ordered_json(file.contentType)},
      {"fileId", folder ? ordered_json(nullptr) : ordered_json(file.id)},
      {"fileInfo", file.info},
      {"fileName", file.name},
      {"fileRetention", authorizationData(false)},
      {"legalHold", authorizationData(false)},
      {"serverSideEncryption", {{"mode", nullptr}}},
      {"uploadTimestamp", file.timestamp},
  };
}

ordered_json ObjectService::call(const std::string& name, const httplib::Request& request,
                                 const ordered_json& body) {
  (void)request;
  // Only the three bucket calls check accountId; the other calls rely on the account token alone.
  const auto accountMatches = [&] {
    if (stringMember(body, "accountId") != settings_.accountId) {
      throw ApiError(401, "unauthorized", "accountId does not match the authorization");
    }
  };
  if (name == "b2_create_bucket") {
    accountMatches();
    return bucketJson(
        store_->createBucket(stringMember(body, "bucketName"), stringMember(body, "bucketType")));
  }
  if (name == "b2_delete_bucket") {
    accountMatches();
    return bucketJson(store_->deleteBucket(stringMember(body, "bucketId")));
  }
  if (name == "b2_list_buckets") {
    accountMatches();
    ordered_json buckets = ordered_json::array();
    for (const auto& bucket :
         store_->buckets(optionalString(body, "bucketId"), optionalString(body, "bucketName"))) {
      buckets.push_back(bucketJson(bucket));
    }
    return ordered_json{{"buckets", buckets}};
  }
  // The upload token is scoped to the bucket id, which upload's check compares with the id in the
  // upload URL.
  if (name == "b2_get_upload_url") {
    const auto bucket = requireBucket(body);
    return ordered_json{{"bucketId", bucket.id},
                        {"uploadUrl", baseUrl(request) + "/b2api/v2/b2_upload_file/" + bucket.id},
                        {"authorizationToken", issue(TokenKind::upload, bucket.id)}};
  }
  if (name == "b2_start_large_file") {
    const auto bucket = requireBucket(body);
    FileVersion file;
    file.bucketId = bucket.id;
    file.name = stringMember(body, "fileName");
    if (!isFileName(file.name)) throw ApiError(400, "bad_request", "Invalid fileName");
    file.contentType = stringMember(body, "contentType");
    // "b2/x-auto" asks the service to guess the type from the file name's extension.
    if (file.contentType == "b2/x-auto") file.contentType = contentTypeFor(file.name);
    file.info = infoMember(body);
    return fileJson(store_->startLargeFile(std::move(file)), "start");
  }
  // Only a started, unfinished large file gets a part URL, and its token is scoped to that file
  // id.
  if (name == "b2_get_upload_part_url") {
    const auto& fileId = stringMember(body, "fileId");
    const auto file = store_->file(fileId);
    if (!file || file->finished) throw ApiError(400, "bad_request", "No active upload for: " + fileId);
    return ordered_json{{"fileId", fileId},
                        {"uploadUrl", baseUrl(request) + "/b2api/v2/b2_upload_part/" + fileId},
                        {"authorizationToken", issue(TokenKind::part, fileId)}};
  }
  if (name == "b2_finish_large_file") {
    const auto it = body.find("partSha1Array");
    if (it == body.end() || !it->is_array()) throw ApiError(400, "bad_request", "partSha1Array is required");
    std::vector<std::string> sha1s;
    for (const auto& sha1 : *it) {
      if (!sha1.is_string()) throw ApiError(400, "bad_request", "partSha1Array holds texts");
      // Digests are passed on lowercased, so uppercase hex from a client is accepted.
      sha1s.push_back(lower(sha1.get<std::string>()));
    }
    // minimumPartSize goes along so the store can hold the parts to it.
    return fileJson(store_->finishLargeFile(stringMember(body, "fileId"), sha1s, settings_.minimumPartSize),
                    "upload");
  }
  if (name == "b2_cancel_large_file") {
    const auto file = store_->cancelLargeFile(stringMember(body, "fileId"));
    return ordered_json{{"accountId", settings_.accountId},
                        {"bucketId", file.bucketId},
                        {"fileId", file.id},
                        {"fileName", file.name}};
  }
  if (name == "b2_list_parts") {
    const auto& fileId = stringMember(body, "fileId");
    // startPartNumber is 1..10000 with 1 by default; maxPartCount is 1..1000 with 100 by default.
    const auto start = countMember(body, "startPartNumber", 1, 10000);
    const auto count = countMember(body, "maxPartCount", 100, 1000);
    auto parts = store_->parts(fileId, static_cast<int>(start), count);
    ordered_json next = nullptr;
    // A list longer than count means more parts follow: the extra last part's number becomes
    // nextPartNumber and the part is dropped, so count 100 with 101 parts returns 100 and names
    // the 101st.
    if (parts.size() > count) {
      next = parts.back().number;
      parts.pop_back();
    }
    ordered_json list = ordered_json::array();
    for (const auto& part : parts) {
      list.push_back({{"fileId", fileId},
                      {"partNumber", part.number},
                      {"contentLength", part.length},
                      {"contentSha1", part.sha1},
                      {"contentMd5", part.md5},
                      {"uploadTimestamp", part.timestamp}});
    }
    return ordered_json{{"parts", list}, {"nextPartNumber", next}};
  }
  // Pages hold at most 100 unfinished files, 100 also being the default.
  if (name == "b2_list_unfinished_large_files") {
    const auto bucket = requireBucket(body);
    const auto listing = store_->listUnfinished(bucket.id, optionalString(body, "startFileId").value_or(""),
                                                countMember(body, "maxFileCount", 100, 100),
                                                optionalString(body, "namePrefix").value_or(""));
    ordered_json files = ordered_json::array();
    for (const auto& file : listing.files) files.push_back(fileJson(file, "start"));
    return ordered_json{{"files", files},
                        {"nextFileId", listing.next ? ordered_json(*listing.next) : ordered_json(nullptr)}};
  }
  if (name == "b2_list_file_names") {
    const auto bucket = requireBucket(body);
    const auto listing = store_->listNames(bucket.id, optionalString(body, "startFileName").value_or(""),
                                           countMember(body, "maxFileCount", 100, 10000),
                                           optionalString(body, "prefix").value_or(""),
                                           optionalString(body, "delimiter").value_or(""));
    ordered_json files = ordered_json::array();
    // Entries without an id are folders rolled up by a delimiter listing and get action "folder".
    for (const auto& file : listing.files)
      files.push_back(fileJson(file, file.id.empty() ? "folder" : "upload"));
    return ordered_json{{"files", files},
                        {"nextFileName", listing.next ? ordered_json(*listing.next) : ordered_json(nullptr)}};
  }
  if (name == "b2_get_file_info") {
    const auto& fileId = stringMember(body, "fileId");
    const auto file = store_->file(fileId);
    if (!file) throw ApiError(404, "not_found", "File not present: " + fileId);
    // An unfinished large file is reported with action "start".
    return fileJson(*file, file->finished ? "upload" : "start");
  }
  if (name == "b2_delete_file_version") {
    const auto& fileName = stringMember(body, "fileName");
    const auto& fileId = stringMember(body, "fileId");
    store_->deleteVersion(fileName, fileId);
    return ordered_json{{"fileId", fileId}, {"fileName", fileName}};
  }
  throw ApiError(400, "bad_request", "unsupported call " + name);
}

// Applies the fault and token checks first, then the digest header and the target, and only then
// reads the body, so a refused request does not reach store_->receive.
void ObjectService::upload(const httplib::Request& request, httplib::Response& response,
                           const std::string& kind, const std::string& target,
                           const httplib::ContentReader& reader) {
  const bool part = kind == "part";
  injectFault(part ? "b2_upload_part" : "b2_upload_file");
  check(request, part ? TokenKind::part : TokenKind::upload, target);

  const auto declared = lower(request.get_header_value("X-Bz-Content-Sha1"));
  // With "hex_digits_at_end" the 40-digit hex digest follows the data in the body.
  const bool atEnd = declared == "hex_digits_at_end";
  // "do_not_verify" and any "unverified:" value skip the digest check; every other value, the
  // at-end form included, is verified.
  const bool verify = declared != "do_not_verify" && !declared.starts_with("unverified:");
  // The empty test comes before the format test so a missing header gets its own message.
  if (declared.empty()) throw ApiError(400, "bad_request", "Missing header: X-Bz-Content-Sha1");
  if (verify && !atEnd && (declared.size() != kSha1HexLength || !isHexText(declared))) {
    throw ApiError(400, "bad_request", "Invalid X-Bz-Content-Sha1");
  }

  FileVersion file;
  int partNumber = 0;
  if (part) {
    // atoi gives 0 for a missing or non-numeric header, which the range check refuses.
    partNumber = std::atoi(request.get_header_value("X-Bz-Part-Number").c_str());
    if (partNumber < 1 || partNumber > 10000) throw ApiError(400, "bad_request", "Invalid X-Bz-Part-Number");
  } else {
    const auto bucket = store_->bucket(target);
    if (!bucket) throw ApiError(400, "bad_bucket_id", "Invalid bucketId: " + target);
    // The HTTP server hands header values over percent-decoded already ("%2B" arrives as "+"), so
    // a "+" is kept as a plus rather than read as a space.
    auto name = request.get_header_value("X-Bz-File-Name");
    if (!isFileName(name)) throw ApiError(400, "bad_request", "Invalid X-Bz-File-Name");
    file.bucketId = bucket->id;
    file.name = std::move(name);
    file.contentType = request.get_header_value("Content-Type");
    if (file.contentType.empty() || file.contentType == "b2/x-auto")
      file.contentType = contentTypeFor(file.name);
    // Keys are lowercased and stripped of the 10-character prefix, so "X-Bz-Info-Author" is stored
    // as "author"; a later header with the same key overwrites the earlier value.
    for (const auto& [header, value] : request.headers) {
      const auto key = lower(header);
      if (!key.starts_with("x-bz-info-")) continue;
      file.info[key.substr(10)] = value;
    }
    // Counted after collecting, so an eleventh header refuses the upload instead of being dropped.
    if (file.info.size() > kMaxInfoHeaders) throw ApiError(400, "bad_request", "too many X-Bz-Info headers");
  }

  // The body goes to a temporary file; with the digest at its end, the last 40 bytes are held back.
  auto incoming = store_->receive();
  std::string tail;
  const bool complete = reader([&](const char* data, std::size_t size) {
    if (!atEnd) {
      incoming->write(data, size);
      return true;
    }
    // Example: chunks of 30 and 30 bytes; after the first nothing is written, after the second the
    // tail holds 60, the first 20 are written and 40 stay.
    tail.append(data, size);
    if (tail.size() > kSha1HexLength) {
      const auto ready = tail.size() - kSha1HexLength;
      incoming->write(tail.data(), ready);
      tail.erase(0, ready);
    }
    return true;
  });
  // The reader reports a body cut short, and nothing is stored.
  if (!complete) throw ApiError(400, "bad_request", "the body ended early");
  // The held-back tail is the digest; a body shorter than 40 bytes leaves a shorter tail, which
  // the length test refuses.
  const auto expected = atEnd ? lower(tail) : declared;
  if (atEnd && (expected.size() != kSha1HexLength || !isHexText(expected))) {
    throw ApiError(400, "bad_request", "Invalid digest at the end of the body");
  }
  // The computed digest covers only the bytes written, never the held-back tail.
  if (verify && incoming->sha1() != expected)
    throw ApiError(400, "bad_request", "Checksum did not match data received");

  ordered_json reply;
  if (part) {
    // The part is stored under the large-file id from the URL and the number from
    // X-Bz-Part-Number.
    const auto stored = store_->addPart(target, partNumber, *incoming);
    reply = ordered_json{
        {"fileId", target},           {"partNumber", stored.number}, {"contentLength", stored.length},
        {"contentSha1", stored.sha1}, {"contentMd5", stored.md5},    {"uploadTimestamp", stored.timestamp}};
  } else {
    reply = fileJson(store_->addFile(std::move(file), *incoming), "upload");
  }
  response.status = 200;
  response.set_content(dump(reply), "application/json");
}

void ObjectService::download(const httplib::Request& request, httplib::Response& response,
                             const std::optional<FileVersion>& file, const std::string& call) {
  (void)request;
  (void)call;
  // The files are opened now: a deletion during the download does not cut it short.
  struct Open {
    std::vector<int> fds;
    std::vector<std::int64_t> lengths;
    ~Open() {
      for (int fd : fds) ::close(fd);
    }
  };
  // Shared with the content provider, so the descriptors stay open until httplib drops it and
  // ~Open closes them; if an open fails partway, those already opened close when the throw
  // releases this pointer.
  auto open = std::make_shared<Open>();
  for (const auto& segment : store_->segments(*file)) {
    const int fd = ::open(segment.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ApiError(404, "not_found", "file not found: " + file->id);
    open->fds.push_back(fd);
    open->lengths.push_back(segment.length);
  }
  response.set_header("X-Bz-File-Id", file->id);
  // Names and info values are percent-encoded with "/" kept, so spaces and non-ASCII bytes fit in
  // a header.
  response.set_header("X-Bz-File-Name", percentEncoded(file->name));
  response.set_header("X-Bz-Content-Sha1", file->sha1);
  response.set_header("X-Bz-Upload-Timestamp", std::to_string(file->timestamp));
  response.set_header("Accept-Ranges", "bytes");
  for (const auto& [key, value] : file->info.items()) {
    response.set_header("X-Bz-Info-" + key, percentEncoded(value.get<std::string>()));
  }
  // httplib calls the provider with offsets into the whole file, which is the concatenation of its
  // segments in order.
  response.set_content_provider(
      static_cast<std::size_t>(file->length), file->contentType,
      [open](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Finds the segment holding `offset` and sends from there, at most 256 KiB at a time.
        std::vector<char> buffer(std::min<std::size_t>(length, std::size_t{256} << 10));
        std::size_t segment = 0;
        auto start = static_cast<std::int64_t>(offset);
        // Skips whole segments: with lengths {100, 50} and offset 120, segment 0 is passed and
        // start becomes 20 in segment 1.
        while (segment < open->lengths.size() && start >= open->lengths[segment])
          start -= open->lengths[segment++];
        // An offset at or past the total length ends the response.
        if (segment == open->lengths.size()) return false;
        // A read never crosses a segment boundary; in the example above want is at most 30, and
        // the next call continues from the new offset.
        const auto want =
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), open->lengths[segment] - start);
        const auto got = ::pread(open->fds[segment], buffer.data(), static_cast<std::size_t>(want), start);
        // End of data or a read error stops the transfer.
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace ktvsvc::objects
