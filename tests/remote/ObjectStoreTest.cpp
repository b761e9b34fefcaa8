// The reference object store on the wire: the independent client's round trip, error objects,
// token kinds, digests, large-file rules, listings, downloads and injected faults.
#include "ObjectStoreProcess.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ChildProcess.hpp"

#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using ktvtest::ObjectStoreProcess;

// SHA-1 digest of data through ktv::digest, in the form sent in X-Bz-Content-Sha1 headers.
std::string sha1Hex(const std::string& data) {
  return ktv::digest(data, ktv::HashType::sha1);
}

// One HTTP reply. It has status 0 and a null body when the request did not complete. When the body
// is not JSON, body is the discarded value and raw still holds the text for failure messages.
struct Reply {
  int status = 0;
  json body;
  httplib::Headers headers;
  std::string raw;
};

// Each test starts with no injected failures and a fresh account token. The helpers send raw B2
// wire requests with httplib, so the store is checked without the project's own client.
class ObjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = &ObjectStoreProcess::shared();
    store_->setFaults("");
    auto auth = authorize(ObjectStoreProcess::kKey);
    ASSERT_EQ(auth.status, 200) << auth.raw;
    token_ = auth.body["authorizationToken"];
  }
  void TearDown() override { store_->setFaults(""); }

  // A new connection per request, with TCP_NODELAY so small requests go out without delay.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", store_->port());
    c.set_tcp_nodelay(true);
    return c;
  }

  static Reply reply(const httplib::Result& result) {
    if (!result) return {};
    // The third argument nullptr and false make parse return a discarded value instead of throwing
    // on non-JSON bodies.
    return {result->status, json::parse(result->body, nullptr, false), result->headers, result->body};
  }

  // The Basic credential is the base64 of "accountId:key".
  Reply authorize(const std::string& key) {
    return reply(client().Get(
        "/b2api/v2/b2_authorize_account",
        {{"Authorization",
          "Basic " + ktv::base64Encode(std::string(ObjectStoreProcess::kAccountId) + ":" + key)}}));
  }

  Reply call(const std::string& name, const json& body, const std::string& token = {}) {
    // An empty token means the fixture's account token; tests pass another one to check refusals.
    return reply(client().Post("/b2api/v2/" + name, {{"Authorization", token.empty() ? token_ : token}},
                               body.dump(), "application/json"));
  }

  std::string makeBucket(const std::string& name, const std::string& type = "allPrivate") {
    auto r =
        call("b2_create_bucket",
             {{"accountId", ObjectStoreProcess::kAccountId}, {"bucketName", name}, {"bucketType", type}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("bucketId", "");
  }

  // Posts `data` to an upload address (the path of `url`) with the headers given.
  Reply post(const std::string& url, httplib::Headers headers, const std::string& data) {
    const auto path = url.substr(url.find("/b2api/"));
    return reply(client().Post(path, headers, data, "b2/x-auto"));
  }

  // Gets a fresh upload address and its own token, then posts to it. sha1 defaults to the digest
  // of data; passing another lets a test send a mismatch.
  Reply upload(const std::string& bucketId, const std::string& name, const std::string& data,
               const std::string& sha1 = {}) {
    auto address = call("b2_get_upload_url", {{"bucketId", bucketId}});
    return post(address.body["uploadUrl"],
                {{"Authorization", address.body["authorizationToken"]},
                 {"X-Bz-File-Name", name},
                 {"X-Bz-Content-Sha1", sha1.empty() ? sha1Hex(data) : sha1}},
                data);
  }

  // Returns the names from a single b2_list_file_names call with extra request fields, so only the
  // first page is read.
  std::vector<std::string> names(const std::string& bucketId, json request = json::object()) {
    request["bucketId"] = bucketId;
    auto r = call("b2_list_file_names", request);
    std::vector<std::string> out;
    for (const auto& f : r.body["files"]) out.push_back(f["fileName"]);
    return out;
  }

  ObjectStoreProcess* store_ = nullptr;
  std::string token_;
};

// Runs b2sdk_check.py with python3 against the store. The key goes through the environment, not
// the command line. The script must exit 0 and print "b2sdk: ok".
TEST_F(ObjectStore, IndependentClientRoundTrip) {
  ktvtest::TempDir work;
  auto python = ktvsvc::testing::ChildProcess::start(
      "/usr/bin/python3",
      {KTV_TEST_SOURCE_DIR "/remote/b2sdk_check.py", store_->url(), ObjectStoreProcess::kAccountId,
       work.path().string()},
      {.environment = {std::string("B2_CHECK_KEY=") + ObjectStoreProcess::kKey}});
  ASSERT_TRUE(python);
  const int code = python->wait();
  EXPECT_EQ(code, 0) << python->output();
  EXPECT_NE(python->output().find("b2sdk: ok"), std::string::npos) << python->output();
}

TEST_F(ObjectStore, RefusesWithTheWireErrorObjects) {
  const auto bucket = makeBucket("errors-bucket");
  auto address = call("b2_get_upload_url", {{"bucketId", bucket}});
  // The upload token is kept to show that it is refused for API calls.
  const std::string uploadToken = address.body["authorizationToken"];
  struct Case {
    const char* what;
    Reply reply;
    int status;
    const char* code;
  };
  // Every request is sent while the list is built, in order, before any check. Each refusal must
  // carry the same status in the HTTP line and in the JSON, a code and a message.
  const std::vector<Case> cases = {
      {"wrong key", authorize("K00wrong-application-key"), 401, "bad_auth_token"},
      {"no token", call("b2_list_buckets", {{"accountId", ObjectStoreProcess::kAccountId}}, "nothing"), 401,
       "bad_auth_token"},
      {"upload token for an API call",
       call("b2_list_buckets", {{"accountId", ObjectStoreProcess::kAccountId}}, uploadToken), 401,
       "bad_auth_token"},
      {"account token at an upload address",
       post(address.body["uploadUrl"],
            {{"Authorization", token_}, {"X-Bz-File-Name", "a"}, {"X-Bz-Content-Sha1", sha1Hex("x")}}, "x"),
       401, "bad_auth_token"},
      {"taken bucket name",
       call("b2_create_bucket", {{"accountId", ObjectStoreProcess::kAccountId},
                                 {"bucketName", "errors-bucket"},
                                 {"bucketType", "allPublic"}}),
       400, "duplicate_bucket_name"},
      {"bad bucket name",
       call("b2_create_bucket", {{"accountId", ObjectStoreProcess::kAccountId},
                                 {"bucketName", "b2-reserved"},
                                 {"bucketType", "allPublic"}}),
       400, "bad_request"},
      {"digest mismatch", upload(bucket, "bad.bin", "payload", sha1Hex("other")), 400, "bad_request"},
      {"unknown file", call("b2_get_file_info", {{"fileId", "4_zmissing"}}), 404, "not_found"},
      {"deleting an unknown version",
       call("b2_delete_file_version", {{"fileName", "x"}, {"fileId", "4_zmissing"}}), 400,
       "file_not_present"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.raw;
    EXPECT_EQ(c.reply.body.value("status", 0), c.status) << c.what;
    EXPECT_EQ(c.reply.body.value("code", ""), c.code) << c.what;
    EXPECT_TRUE(c.reply.body.contains("message")) << c.what;
  }
  // Index 6 is the "digest mismatch" case, the seventh in the list.
  EXPECT_EQ(cases[6].reply.body["message"], "Checksum did not match data received");
  // Nothing of the refused upload is visible, and the bucket stays deletable.
  EXPECT_TRUE(names(bucket).empty());
  EXPECT_EQ(
      call("b2_delete_bucket", {{"accountId", ObjectStoreProcess::kAccountId}, {"bucketId", bucket}}).status,
      200);
}

// Parts follow the store's minimum of 1000 bytes, which shared() configured. Finishing fails with
// a first part of 999 bytes, with a single part, or with digests out of order. Part 1 sent again
// replaces the earlier one, and an unfinished file is not listed.
TEST_F(ObjectStore, LargeFilesFollowThePartRules) {
  const auto bucket = makeBucket("large-bucket");
  auto start = call("b2_start_large_file",
                    {{"bucketId", bucket}, {"fileName", "big.bin"}, {"contentType", "b2/x-auto"}});
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(start.body["action"], "start");
  EXPECT_EQ(start.body["contentSha1"], "none");
  const std::string fileId = start.body["fileId"];
  const std::string small(ObjectStoreProcess::kMinimumPartSize - 1, 'a');
  const std::string full(ObjectStoreProcess::kMinimumPartSize, 'b');
  const std::string last = "tail";
  auto sendPart = [&](int number, const std::string& data) {
    auto address = call("b2_get_upload_part_url", {{"fileId", fileId}});
    return post(address.body["uploadUrl"],
                {{"Authorization", address.body["authorizationToken"]},
                 {"X-Bz-Part-Number", std::to_string(number)},
                 {"X-Bz-Content-Sha1", sha1Hex(data)}},
                data);
  };
  auto finish = [&](const std::vector<std::string>& sha1s) {
    return call("b2_finish_large_file", {{"fileId", fileId}, {"partSha1Array", sha1s}});
  };
  ASSERT_EQ(sendPart(1, small).status, 200);
  ASSERT_EQ(sendPart(2, last).status, 200);
  // "tail" is below the minimum too, but the final finish accepts it as the last part, so only the
  // short first part makes this one fail.
  EXPECT_EQ(finish({sha1Hex(small), sha1Hex(last)}).status, 400) << "a part below the minimum";
  ASSERT_EQ(sendPart(1, full).status, 200) << "a part sent again replaces it";
  EXPECT_EQ(finish({sha1Hex(full)}).status, 400) << "one part";
  EXPECT_EQ(finish({sha1Hex(last), sha1Hex(full)}).status, 400) << "digests out of order";
  EXPECT_TRUE(names(bucket).empty()) << "unfinished files are not listed";
  auto done = finish({sha1Hex(full), sha1Hex(last)});
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["action"], "upload");
  // 1000 + 4 = 1004 bytes.
  EXPECT_EQ(done.body["contentLength"], full.size() + last.size());
  auto whole = client().Get("/b2api/v1/b2_download_file_by_id?fileId=" + fileId, {{"Authorization", token_}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, full + last);
  // A range across the boundary of the parts.
  auto range = client().Get(
      "/file/large-bucket/big.bin",
      {{"Authorization", token_},
       {"Range", "bytes=" + std::to_string(full.size() - 2) + "-" + std::to_string(full.size() + 1)}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "bbta");
}

// Names are uploaded out of order, and a.txt twice; the listing is sorted with one entry per name.
// maxFileCount 2 gives a.txt and b.txt, with nextFileName c.txt as the start of the next page.
// startFileName is inclusive, a delimiter folds names under a folder into "dir/", and a prefix
// lists one folder level.
TEST_F(ObjectStore, ListsNewestVersionsInPagesAndFolders) {
  const auto bucket = makeBucket("listing-bucket", "allPublic");
  for (const auto* name : {"b.txt", "a.txt", "dir/one", "dir/two", "dir/sub/three", "c.txt"}) {
    ASSERT_EQ(upload(bucket, name, std::string("v1 ") + name).status, 200);
  }
  ASSERT_EQ(upload(bucket, "a.txt", "v2").status, 200);
  EXPECT_EQ(names(bucket),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "dir/one", "dir/sub/three", "dir/two"}));
  auto page = call("b2_list_file_names", {{"bucketId", bucket}, {"maxFileCount", 2}});
  EXPECT_EQ(page.body["files"].size(), 2u);
  EXPECT_EQ(page.body["nextFileName"], "c.txt");
  EXPECT_EQ(names(bucket, {{"startFileName", "c.txt"}, {"maxFileCount", 10}}),
            (std::vector<std::string>{"c.txt", "dir/one", "dir/sub/three", "dir/two"}));
  EXPECT_EQ(names(bucket, {{"delimiter", "/"}}),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "dir/"}));
  EXPECT_EQ(names(bucket, {{"prefix", "dir/"}, {"delimiter", "/"}}),
            (std::vector<std::string>{"dir/one", "dir/sub/", "dir/two"}));
  // The newest version is served; a public bucket needs no token; HEAD sends the headers only.
  auto get = client().Get("/file/listing-bucket/a.txt");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "v2");
  EXPECT_EQ(get->get_header_value("X-Bz-Content-Sha1"), sha1Hex("v2"));
  // The uploads used b2/x-auto, and the served type for the .txt name is text/plain.
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain");
  auto head = client().Head("/file/listing-bucket/dir/sub/three");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The HEAD's Content-Length is the size of "v1 dir/sub/three", 16 bytes, while the body stays
  // empty.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(std::string("v1 dir/sub/three").size()));
  EXPECT_TRUE(head->body.empty());
}

// The name is sent percent-encoded in X-Bz-File-Name and stored decoded as "secret file.txt". Both
// downloads, by name and by id, give 401 without the account token and the content with it.
TEST_F(ObjectStore, PrivateBucketsNeedTheAccountToken) {
  const auto bucket = makeBucket("private-bucket");
  auto uploaded = upload(bucket, "secret%20file.txt", "hidden");
  ASSERT_EQ(uploaded.status, 200) << uploaded.raw;
  EXPECT_EQ(uploaded.body["fileName"], "secret file.txt");
  const std::string id = uploaded.body["fileId"];
  for (const std::string& path : std::vector<std::string>{"/file/private-bucket/secret%20file.txt",
                                                          "/b2api/v1/b2_download_file_by_id?fileId=" + id}) {
    auto refused = client().Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << path;
    auto allowed = client().Get(path, {{"Authorization", token_}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->body, "hidden") << path;
  }
}

// "503x2" fails two uploads and the third succeeds. "=500" without a count fails one listing call
// only, as the next names() shows.
TEST_F(ObjectStore, InjectedFaultsAndExpiredTokens) {
  const auto bucket = makeBucket("faults-bucket");
  store_->setFaults("b2_upload_file=503x2, b2_list_file_names=500");
  EXPECT_EQ(upload(bucket, "f", "x").status, 503);
  EXPECT_EQ(upload(bucket, "f", "x").body.value("code", ""), "service_unavailable");
  EXPECT_EQ(upload(bucket, "f", "x").status, 200) << "two failures only";
  EXPECT_EQ(call("b2_list_file_names", {{"bucketId", bucket}}).status, 500);
  EXPECT_EQ(names(bucket), std::vector<std::string>{"f"});

  // The upload address is taken before "expire" is set. After that, both the account token and the
  // upload token are answered with 401 expired_auth_token.
  auto address = call("b2_get_upload_url", {{"bucketId", bucket}});
  store_->setFaults("expire");
  auto expired = call("b2_list_buckets", {{"accountId", ObjectStoreProcess::kAccountId}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body.value("code", ""), "expired_auth_token");
  auto expiredUpload = post(address.body["uploadUrl"],
                            {{"Authorization", address.body["authorizationToken"]},
                             {"X-Bz-File-Name", "g"},
                             {"X-Bz-Content-Sha1", sha1Hex("y")}},
                            "y");
  EXPECT_EQ(expiredUpload.body.value("code", ""), "expired_auth_token");
  // A new authorization works again.
  SetUp();
  EXPECT_EQ(call("b2_list_buckets", {{"accountId", ObjectStoreProcess::kAccountId}}).status, 200);
}

}  // namespace
