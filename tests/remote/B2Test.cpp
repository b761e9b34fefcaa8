// The object-store client against the reference store: buckets, uploads in one request (through
// the session and through openssl and curl), uploads in parts with their sizes and digests,
// listings, deletion, and the retry of a failed part or an expired token.
#include "ObjectStoreProcess.hpp"
#include "support/TestEnvironment.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/remote/B2.hpp"
#include "ktvantor/remote/KTResourceDownloader.hpp"
#include "ktvantor/remote/KTResourceUploaderB2.hpp"
#include "ktvantor/text/KTId.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <random>

namespace {

using ktv::B2;
using ktvtest::ObjectStoreProcess;
using json = nlohmann::json;

// The generator is seeded with the size, so a given size always yields the same bytes. Each byte
// is the low eight bits of one 64-bit draw.
void writeRandomFile(const std::filesystem::path& path, std::size_t size) {
  std::mt19937_64 random(size);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << data;
}

// SetUp points the client settings at the shared local store. Both SetUp and TearDown clear faults
// and call B2::reset, so an injected fault or client state from one test does not reach the next.
class B2Client : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = &ObjectStoreProcess::shared();
    store_->setFaults("");
    ktv::Config::set("b2.api-url", store_->url());
    ktv::Config::set("b2.account-id", ObjectStoreProcess::kAccountId);
    ktv::Config::set("b2.application-key", ObjectStoreProcess::kKey);
    B2::reset();
  }
  void TearDown() override {
    store_->setFaults("");
    B2::reset();
    ktv::Config::clearOverrides();
  }

  // A raw API call beside the client, to see what the store holds.
  json call(const std::string& name, const json& body) {
    // Uses the client's own token, so raw calls act on the same account. A failed request gives an
    // empty json value; a body that does not parse gives a discarded value.
    const auto auth = B2::waitForAuthorization();
    httplib::Client client("127.0.0.1", store_->port());
    auto result = client.Post("/b2api/v2/" + name, {{"Authorization", auth->authorizationToken}}, body.dump(),
                              "application/json");
    return result ? json::parse(result->body, nullptr, false) : json();
  }

  std::vector<std::string> fileNames(const std::string& bucketId) {
    std::vector<std::string> names;
    const auto listing = call("b2_list_file_names", {{"bucketId", bucketId}});
    for (const auto& f : listing["files"]) names.push_back(f["fileName"]);
    return names;
  }

  std::string download(const std::string& url) {
    auto response = ktv::HttpSession::shared().perform({.url = url}, "test");
    // A missing response (status shown as -1) or a non-200 status returns a "(failed url status)"
    // text instead of a body, so a failed comparison prints the address and status.
    return response && response->status == 200
               ? std::string(response->body.begin(), response->body.end())
               : "(failed " + url + " " + std::to_string(response ? response->status : -1) + ")";
  }

  ObjectStoreProcess* store_ = nullptr;
  ktvtest::TempDir dir_;
};

TEST(B2Text, ComposeBucketIdHasOneSpaceAfterTheColon) {
  // One space follows the colon, and a quote inside the id is escaped: a"b becomes a\"b.
  EXPECT_EQ(B2::composeBucketId("abc"), "{\"bucketId\": \"abc\"}");
  EXPECT_EQ(B2::composeBucketId("a\"b"), "{\"bucketId\": \"a\\\"b\"}");
}

TEST_F(B2Client, UploadsListsAndDeletes) {
  const auto bucket = B2::asyncCreateBucket("client-bucket").get();
  ASSERT_TRUE(bucket);
  EXPECT_EQ(bucket->name, "client-bucket");
  // Creating a second bucket with a taken name gives an empty result.
  EXPECT_FALSE(B2::createBucket("client-bucket")) << "a taken name";

  // The space and the plus in the name must survive in both the upload's own URL and the one built
  // from bucket and file name.
  const auto spaced = dir_ / "with space+plus.txt";
  ktvtest::writeFile(spaced, "through the session");
  double lastProgress = 0;
  const auto uploaded = B2::asyncUpload(spaced, bucket->id, [&](double p) { lastProgress = p; }).get();
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(download(uploaded->downloadUrl), "through the session");
  EXPECT_EQ(download(B2::downloadUrl("client-bucket", "with space+plus.txt")), "through the session");
  EXPECT_DOUBLE_EQ(lastProgress, 1.0);

  const auto viaCurl = dir_ / "curl upload.bin";
  ktvtest::writeFile(viaCurl, "through curl");
  // uploadFile returns the file id. The store's info keeps the spaced name and records author
  // "unknown".
  const auto curlId = B2::uploadFile(viaCurl, bucket->id);
  ASSERT_TRUE(curlId);
  const auto info = call("b2_get_file_info", {{"fileId", *curlId}});
  EXPECT_EQ(info["fileName"], "curl upload.bin");
  EXPECT_EQ(info["fileInfo"]["author"], "unknown");
  // The listing is in name order: "curl upload.bin" sorts before "with space+plus.txt".
  EXPECT_EQ(fileNames(bucket->id), (std::vector<std::string>{"curl upload.bin", "with space+plus.txt"}));

  std::optional<std::vector<std::string>> ids;
  B2::listFileIdsInBucket(bucket->id, [&](auto found) { ids = std::move(found); });
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_TRUE(B2::asyncDelete(*curlId).get());
  // A second delete of the same id fails. A bucket that still holds a file cannot be deleted.
  EXPECT_FALSE(B2::asyncDelete(*curlId).get()) << "already gone";
  EXPECT_FALSE(B2::deleteBucket(bucket->id)) << "not empty";
  bool emptied = false;
  // The bucket is deleted only after the callback has reported that emptying it succeeded.
  B2::deleteAllFilesInBucket(bucket->id, [&](bool ok) { emptied = ok; });
  EXPECT_TRUE(emptied);
  EXPECT_TRUE(fileNames(bucket->id).empty());
  EXPECT_TRUE(B2::deleteBucket(bucket->id));
}

TEST_F(B2Client, MultipartUploadSendsTenMebibyteParts) {
  const auto bucket = B2::createBucket("multipart-bucket");
  ASSERT_TRUE(bucket);
  const auto path = dir_ / "large.bin";
  // 25 MiB is 26,214,400 bytes. In 10 MiB parts that is 10,485,760 + 10,485,760 + 5,242,880: three
  // parts, one progress call each, the last at 1.0.
  writeRandomFile(path, 25 * 1024 * 1024);
  std::vector<double> progress;
  const auto fileId = B2::multiPartUploadSync(path, bucket->id, [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(fileId);
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  const auto parts = call("b2_list_parts", {{"fileId", *fileId}})["parts"];
  ASSERT_EQ(parts.size(), 3u);
  const std::int64_t sizes[] = {10485760, 10485760, 5242880};
  for (int i = 0; i < 3; ++i) {
    // Part numbers start at 1.
    EXPECT_EQ(parts[i]["partNumber"], i + 1);
    EXPECT_EQ(parts[i]["contentLength"], sizes[i]);
  }
  const auto downloaded = download(B2::downloadUrlById(*fileId));
  // The downloaded SHA-1 matches the local file's, so the parts were joined in order.
  EXPECT_EQ(ktv::digest(downloaded, ktv::HashType::sha1), ktv::fileDigest(path, ktv::HashType::sha1));
  EXPECT_TRUE(B2::asyncDelete(*fileId).get());
}

TEST_F(B2Client, RetriesOnceThenGivesUpWithoutLeavingAnUnfinishedFile) {
  const auto bucket = B2::createBucket("retry-bucket");
  ASSERT_TRUE(bucket);
  const auto path = dir_ / "two-parts.bin";
  // uploadPartSize + 10 bytes makes two parts, the second only 10 bytes long.
  writeRandomFile(path, B2::uploadPartSize + 10);

  store_->setFaults("b2_upload_part=503");
  const auto retried = B2::multiPartUploadSync(path, bucket->id);
  EXPECT_TRUE(retried) << "one failure is retried";

  store_->setFaults("b2_upload_part=500x2");
  // Two failures of the same part end the upload. The store must then hold no unfinished large
  // file for the bucket.
  EXPECT_FALSE(B2::multiPartUploadSync(path, bucket->id))
      << "a second failure of the same part ends the upload";
  EXPECT_TRUE(call("b2_list_unfinished_large_files", {{"bucketId", bucket->id}})["files"].empty());

  // An expired account token: the call authorizes again and goes through.
  store_->setFaults("expire");
  EXPECT_TRUE(B2::asyncDelete(*retried).get());
  EXPECT_TRUE(B2::deleteBucket(bucket->id));
}

TEST_F(B2Client, ResourceUploaderAndDownloaderWithTheDiskCache) {
  const auto bucket = B2::createBucket("resource-bucket");
  ASSERT_TRUE(bucket);
  const ktv::KTResourceUploaderB2 uploader(bucket->id, bucket->name);
  const auto path = dir_ / "picture.png";
  // The data starts with the eight-byte PNG signature, so the image fetch accepts it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  ktvtest::writeFile(path, png);
  const auto result = uploader.uploadFile(path);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.downloadUrl, B2::downloadUrl("resource-bucket", "picture.png"));

  auto downloader = ktv::KTResourceDownloader::make();
  // The callback download is made blocking through a promise. Any failure comes back as nullopt.
  auto fetch = [&](const std::string& url, bool image) {
    std::promise<std::optional<ktv::Data>> promise;
    auto done = [&](std::optional<ktv::Data> data) { promise.set_value(std::move(data)); };
    if (image) {
      downloader->asyncDownloadImage(url, 10, true, done);
    } else {
      downloader->asyncDownload(url, 10, true, done);
    }
    auto data = promise.get_future().get();
    return data ? std::optional<std::string>(std::string(data->begin(), data->end())) : std::nullopt;
  };
  EXPECT_EQ(fetch(result.downloadUrl, true), png);
  // The first fetch leaves a copy in the disk cache at cachePath.
  EXPECT_TRUE(std::filesystem::exists(downloader->cachePath(result.downloadUrl)));
  // Served from the cache once the file is gone from the store.
  ASSERT_TRUE(B2::asyncDelete(result.fileId).get());
  // The file is now deleted from the store, so these bytes can only come from the cache.
  EXPECT_EQ(fetch(result.downloadUrl, false), png);
  // A lambda called on the spot writes a text file and passes its path.
  const auto text = B2::asyncUpload(
                        [&] {
                          ktvtest::writeFile(dir_ / "note.txt", "not an image");
                          return dir_ / "note.txt";
                        }(),
                        bucket->id)
                        .get();
  ASSERT_TRUE(text);
  // The image fetch rejects data that is not an image, and a missing file gives nullopt.
  EXPECT_EQ(fetch(text->downloadUrl, true), std::nullopt) << "not an image";
  EXPECT_EQ(fetch(B2::downloadUrl("resource-bucket", "missing"), false), std::nullopt);

  // The upload recorded in the table service of the same ktv-services.
  ktv::Config::set("gpdb.host", "127.0.0.1");
  // The table service is reached on the store's own port.
  ktv::Config::set("gpdb.port", std::to_string(store_->port()));
  ktv::Config::set("gpdb.secret", ObjectStoreProcess::kTableSecret);
  ktv::Config::set("gpdb.nonsecure", "true");
  std::promise<std::optional<std::string>> recorded;
  uploader.uploadFileAndSaveCloudRecord(path, [&](auto id) { recorded.set_value(std::move(id)); });
  const auto id = recorded.get_future().get();
  ASSERT_TRUE(id);
  // The record id maps back to the same download URL. An unknown id, even one holding an
  // apostrophe, gives nullopt.
  EXPECT_EQ(ktv::KTResourceUploaderB2::getDownloadUrl(*id), result.downloadUrl);
  EXPECT_EQ(ktv::KTResourceUploaderB2::getDownloadUrl("it's-not-there"), std::nullopt);
}

}  // namespace
