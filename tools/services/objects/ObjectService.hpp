// The reference object store: the cloud store's native API (version 2 calls, downloads by name
// and by id) on the shared HTTP server, one account.
//
// - "/b2api/v2/b2_authorize_account" with "Authorization: Basic base64(accountId:key)" gives an
//   account token and the API and download addresses (the address the client used).
// - "POST /b2api/v2/<call>" with a JSON body and the account token: buckets, upload addresses,
//   large files, listings, file information and deletion.
// - "POST /b2api/v2/b2_upload_file/<bucketId>" and ".../b2_upload_part/<fileId>": the upload
//   addresses, each with its own token bound to that bucket or large file. Bodies are checked
//   against "X-Bz-Content-Sha1" before anything becomes visible.
// - "GET|HEAD /file/<bucket>/<name>" and "/b2api/v1|v2/b2_download_file_by_id?fileId=": the
//   bytes with Range support; a private bucket needs the account token.
// Errors answer {"status", "code", "message"} with the same status. Tokens are random, expire
// after "objects.token-lifetime" seconds, and are checked on every call.
//
// Fault injection ("objects.faults", re-read at every call; a change takes effect at once):
// comma-separated items "<call>=<status>" or "<call>=<status>x<count>" fail the next count
// (default 1) calls named so ("b2_upload_part", "b2_download_file_by_name", ... or "*" for any)
// with that status; the item "expire" expires every token issued so far, once per change.
#pragma once

#include "ServiceModule.hpp"
#include "objects/ObjectStore.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace ktvsvc::objects {

struct ObjectSettings {
  std::string accountId;       // 12 hexadecimal characters; also the key id
  std::string applicationKey;  // secret
  std::int64_t minimumPartSize = 5'000'000;
  std::int64_t recommendedPartSize = 100'000'000;
  std::int64_t tokenLifetimeSeconds = 86'400;
  bool tls = false;
};

// Reads "b2.account-id", "b2.application-key", "objects.min-part-size",
// "objects.recommended-part-size" and "objects.token-lifetime"; nothing (with `error`) when the
// account is not configured or a value is wrong.
[[nodiscard]] std::optional<ObjectSettings> settingsFromConfig(bool tls, std::string& error);

class ObjectService final : public ServiceModule {
 public:
  ObjectService(std::unique_ptr<ObjectStore> store, ObjectSettings settings);
  ~ObjectService() override;

  [[nodiscard]] std::string name() const override { return "objects"; }
  void install(httplib::Server& server, std::size_t bodyLimit) override;
  [[nodiscard]] std::vector<std::string> clientSettings(const std::string& host, int port,
                                                        bool tls) const override;
  [[nodiscard]] std::string storage() const override { return store_->description(); }

 private:
  enum class TokenKind { account, upload, part };
  struct Token {
    TokenKind kind;
    std::string scope;  // the bucket of an upload token, the file of a part token
    std::int64_t expires;
    std::int64_t issued;
  };
  struct Fault {
    std::string call;
    int status;
    int remaining;
  };

  [[nodiscard]] std::string issue(TokenKind kind, const std::string& scope);
  // Throws ApiError 401 for a missing, unknown, expired or misplaced token.
  void check(const httplib::Request& request, TokenKind kind, const std::string& scope);
  // Throws the injected failure of the next call named `call`, if any.
  void injectFault(const std::string& call);

  void authorize(const httplib::Request& request, httplib::Response& response);
  [[nodiscard]] nlohmann::ordered_json call(const std::string& name, const httplib::Request& request,
                                            const nlohmann::ordered_json& body);
  void upload(const httplib::Request& request, httplib::Response& response, const std::string& kind,
              const std::string& target, const httplib::ContentReader& reader);
  void download(const httplib::Request& request, httplib::Response& response,
                const std::optional<FileVersion>& file, const std::string& call);
  [[nodiscard]] std::string baseUrl(const httplib::Request& request) const;
  [[nodiscard]] nlohmann::ordered_json fileJson(const FileVersion& file, const std::string& action) const;
  [[nodiscard]] nlohmann::ordered_json bucketJson(const Bucket& bucket) const;
  [[nodiscard]] Bucket requireBucket(const nlohmann::ordered_json& body);

  std::unique_ptr<ObjectStore> store_;
  ObjectSettings settings_;
  std::mutex mutex_;  // guards the tokens and the faults
  std::unordered_map<std::string, Token> tokens_;
  std::string faultText_;
  std::vector<Fault> faults_;
};

}  // namespace ktvsvc::objects
