// File sharing: the records' JSON, the groups' password digests, and an application ingesting,
// uploading, listing, syncing and deleting files against the reference store and table service.
#include "ObjectStoreProcess.hpp"
#include "support/TestEnvironment.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/remote/KTShare.hpp"
#include "ktvantor/remote/KTShareStore.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using ktv::KTShareApp;
using ktv::KTShareFile;
using ktv::KTShareGroup;
using json = nlohmann::json;

// Statuses and options are written by their enum names, and the decoded record must equal the
// original. The application's shouldBeDeleted flag is left out of its JSON, so it reads back
// false.
TEST(KTShareJson, StatusesOptionsAndTheUnpersistedFlag) {
  KTShareFile file;
  file.id = "f1";
  file.file = {"/tmp/a.txt", "a.txt", "txt"};
  file.sharing.groupId = "g1";
  file.sharing.options = KTShareFile::Options::pushShared;
  // The timestamp has a microsecond part, 1'700'000'000'123'456 µs, and it is carried through the
  // JSON round trip below.
  file.sharing.ingestDate = ktv::Date(std::chrono::microseconds(1'700'000'000'123'456));
  file.fileSpecs.size = 12;
  file.status = KTShareFile::Status::uploadError;
  const auto encoded = json::parse(file.json());
  EXPECT_EQ(encoded["status"], "uploadError");
  EXPECT_EQ(encoded["sharing"]["options"], "pushShared");
  EXPECT_EQ(KTShareFile::decode(file.json()), file);

  EXPECT_EQ(json("pushShared").get<KTShareFile::Options>(), KTShareFile::Options::pushShared);
  // Option names are matched exactly, so the lower-case spelling of pushShared makes nlohmann's
  // get throw json::exception. "uploaded" is not a status name either.
  EXPECT_THROW((void)json("pushshared").get<KTShareFile::Options>(), json::exception);
  EXPECT_THROW((void)json("uploaded").get<KTShareFile::Status>(), json::exception);
  auto bad = encoded;
  bad["status"] = "done";
  // Unlike get<>, decode reports an unknown status such as "done" as nullopt instead of throwing.
  EXPECT_EQ(KTShareFile::decode(bad.dump()), std::nullopt);

  KTShareApp app("KTShare-App_1", "Photos", "photos", "PH", "photos", "https://example.invalid/x",
                 {"b1", "bucket"}, ktv::Date(std::chrono::seconds(1'000'000'000)),
                 ktv::Date(std::chrono::seconds(1'000'000'100)));
  app.groups.list.push_back(KTShareGroup("g1", "family", "", "us"));
  app.groups.selected = "g1";
  // The flag is set before encoding to show that it is not written. It is cleared on app
  // afterwards, so the decoded copy, which holds false, compares equal.
  app.shouldBeDeleted = true;
  const auto appJson = json::parse(app.json());
  EXPECT_FALSE(appJson.contains("shouldBeDeleted"));
  const auto back = appJson.get<KTShareApp>();
  EXPECT_FALSE(back.shouldBeDeleted);
  app.shouldBeDeleted = false;
  EXPECT_EQ(back, app);
  // The decoded group list keeps "g1" at position 0, and index finds it there.
  EXPECT_EQ(back.groups.index("g1"), 0);
}

// The group keeps a salted digest with the "pbkdf2-sha256$" prefix instead of the password. The
// same password gives different digests for two groups, and near-miss or empty inputs fail. A
// group made with an empty password accepts the empty string.
TEST(KTShareGroupPassword, OnlyASaltedDigestIsKept) {
  const KTShareGroup a("g1", "family", "s3cret!", "");
  const KTShareGroup b("g2", "friends", "s3cret!", "");
  EXPECT_EQ(a.password.find("s3cret"), std::string::npos);
  EXPECT_TRUE(a.password.starts_with("pbkdf2-sha256$"));
  EXPECT_NE(a.password, b.password) << "salted";
  EXPECT_TRUE(a.checkPassword("s3cret!"));
  EXPECT_FALSE(a.checkPassword("s3cret"));
  EXPECT_FALSE(a.checkPassword(""));
  EXPECT_TRUE(KTShareGroup("g3", "open", "", "").checkPassword(""));
  auto tampered = a;
  tampered.password = "plain";
  // A stored value that is not in the digest form does not match, even when the input equals it.
  EXPECT_FALSE(tampered.checkPassword("plain"));
}

// Points this process's clients at the shared store and roots share files under a fresh temporary
// folder. Each test gets an app bound to a new bucket. TearDown clears injected failures, the B2
// state and config overrides, so no setting carries into the next test.
class ShareApp : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = &ktvtest::ObjectStoreProcess::shared();
    store_->configureClients();
    ktv::Config::set("share.root", (dir_ / "share").string());
    ktv::B2::reset();
    // The store outlives single tests and refuses a taken bucket name, so each test builds a name
    // from 8 characters of a new id.
    const auto bucket = ktv::B2::createBucket("share-" + ktv::KTId::newId().substr(0, 8));
    ASSERT_TRUE(bucket);
    // The sub-path "../photos" points above share.root. The first test expects localFolder() to
    // stay at share/photos below the root.
    app_ = KTShareApp(ktv::KTId::newId("KTShare-App"), "Photos", "photos", "PH", "../photos", "", *bucket,
                      std::chrono::system_clock::now(), std::chrono::system_clock::now());
  }
  void TearDown() override {
    store_->setFaults("");
    ktv::B2::reset();
    ktv::Config::clearOverrides();
  }

  // Fetches with the shared HTTP session and returns the body only for status 200. A failed
  // request and a deleted object both read as "".
  static std::string download(const std::string& url) {
    auto response = ktv::HttpSession::shared().perform({.url = url}, "test");
    return response && response->status == 200 ? std::string(response->body.begin(), response->body.end())
                                               : "";
  }

  ktvtest::ObjectStoreProcess* store_ = nullptr;
  ktvtest::TempDir dir_;
  KTShareApp app_;
};

TEST_F(ShareApp, IngestUploadListSyncAndDelete) {
  EXPECT_EQ(app_.localFolder(), dir_ / "share" / "photos") << "the sub-path stays below the root";
  const auto source = dir_ / "beach.jpg";
  ktvtest::writeFile(source, "jpeg bytes");

  auto ingested = app_.ingestFile(source);
  ASSERT_TRUE(ingested);
  // The id begins with "PH_", built from the value "PH" passed to the app's constructor.
  EXPECT_TRUE(ingested->id.starts_with("PH_"));
  EXPECT_EQ(ingested->status, KTShareFile::Status::ingested);
  EXPECT_EQ(ingested->file.fileName, "beach.jpg");
  // 10 is the byte length of "jpeg bytes".
  EXPECT_EQ(ingested->fileSpecs.size, 10);
  EXPECT_EQ(ingested->fileSpecs.md5, ktv::KTId::md5("jpeg bytes"));
  // The local copy is named from the record id plus the source's extension, so beach.jpg becomes
  // <id>.jpg.
  const auto copy = app_.localFolder() / (ingested->id + ".jpg");
  EXPECT_EQ(ktvtest::readFile(copy), "jpeg bytes");
  EXPECT_EQ(KTShareFile::from(app_.localFolder() / (ingested->id + ".SAMeta")), ingested);
  // file() finds a record by its local path here and by its id further on.
  EXPECT_EQ(app_.file(copy), ingested);

  const auto result = app_.upload(*ingested);
  ASSERT_TRUE(result.done);
  EXPECT_EQ(download(result.downloadUrl.value_or("")), "jpeg bytes");
  EXPECT_EQ(app_.remoteUrl(ingested->id), result.downloadUrl);
  EXPECT_EQ(app_.file(ingested->id)->status, KTShareFile::Status::sync);
  const auto row = KTShareFile::getGPDBRecord(ingested->id);
  ASSERT_TRUE(row);
  // The row's str0 field holds the owning app's id.
  EXPECT_EQ(row->str0, app_.id);
  EXPECT_EQ(KTShareFile::parse(*row), ingested);

  // A file shared in a group; the group's row keeps only the digest.
  const KTShareGroup group("group-" + ktv::KTId::newId(), "family", "hunter2", "");
  ASSERT_TRUE(group.saveToGPDB(false));
  // Waits for queued group writes, so that load reads the row back.
  KTShareGroup::waitForQueuedWrites();
  const auto loaded = KTShareGroup::load(group.id);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->checkPassword("hunter2"));
  // Reads the group's row straight from the table service. Its base64-decoded meta64 must not
  // contain the plain password.
  const auto groupRow = ktv::GPDB("KTShare", "GPDBEVERYONE", "GPDB", std::nullopt, std::nullopt, true)
                            .selectUnique({.table = "KTShareGroup", .id = group.id});
  ASSERT_TRUE(groupRow && groupRow->meta64);
  EXPECT_EQ(ktv::base64Decode(*groupRow->meta64)->find("hunter2"), std::string::npos);
  // The same source is ingested again under the group and makes a second record. The app then has
  // two local files and two rows, while the group lists only this one.
  const auto second = app_.ingestAndUpload(source, group.id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, KTShareFile::Status::sync);
  ASSERT_EQ(group.allFiles().size(), 1);
  EXPECT_EQ(group.allFiles().front().id, second->id);
  EXPECT_EQ(app_.localFiles().size(), 2);
  EXPECT_EQ(KTShareFile::getAllGPDBRecords(app_.id).size(), 2);

  // sync brings the local record in line with the row.
  auto changed = *second;
  changed.sharing.description = "changed elsewhere";
  // The edited copy is saved straight to the row, so the local record is stale until sync reads
  // the row and rewrites it. file() then shows the new description.
  ASSERT_TRUE(changed.saveToGPDB(app_.id));
  EXPECT_EQ(app_.sync(second->id)->sharing.description, "changed elsewhere");
  EXPECT_EQ(app_.file(second->id)->sharing.description, "changed elsewhere");

  // A missing copy is downloaded again when asked.
  std::filesystem::remove(copy);
  // With the copy removed, url(id, false) gives nullopt, and url(id, true) downloads it again to
  // the same path.
  EXPECT_EQ(app_.url(ingested->id, false), std::nullopt);
  EXPECT_EQ(app_.url(ingested->id, true), copy);
  EXPECT_EQ(ktvtest::readFile(copy), "jpeg bytes");

  // delete_ removes the copy, the record, the row and the bucket object. The old download address
  // then yields "".
  ASSERT_TRUE(app_.delete_(*ingested));
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(app_.file(ingested->id), std::nullopt);
  EXPECT_EQ(KTShareFile::getGPDBRecord(ingested->id), std::nullopt);
  EXPECT_EQ(download(result.downloadUrl.value_or("")), "");
  // Only the group's file remains.
  EXPECT_EQ(app_.localFiles().size(), 1);
}

// "500x2" fails the next two b2_upload_file calls, so the upload fails. The record is left as
// uploadError and no row is written. Once the failures are cleared, the same record uploads, and a
// missing source makes ingestFile return nullopt.
TEST_F(ShareApp, FailedUploadSaysUploadErrorAndLeavesNoRow) {
  const auto source = dir_ / "notes.txt";
  ktvtest::writeFile(source, "text");
  auto file = app_.ingestFile(source);
  ASSERT_TRUE(file);
  store_->setFaults("b2_upload_file=500x2");
  EXPECT_FALSE(app_.upload(*file).done);
  EXPECT_EQ(app_.file(file->id)->status, KTShareFile::Status::uploadError);
  EXPECT_EQ(KTShareFile::getGPDBRecord(file->id), std::nullopt);
  store_->setFaults("");
  EXPECT_TRUE(app_.upload(*file).done) << "an upload error can be retried";
  EXPECT_EQ(app_.ingestFile(dir_ / "missing.txt"), std::nullopt);
}

// The store starts with no apps, and addApp gives an id with the "KTShare-App_" prefix.
// createBucket, after b2Authorize, fills that app's bucket id. A second make() loads the same
// list, so the list is saved, and removeApp clears the index, the remote files and the saved list.
TEST_F(ShareApp, StoreKeepsTheApplicationsAndListsTheCurrentOnesRemoteFiles) {
  auto store = ktv::KTShareStore::make();
  EXPECT_TRUE(store->appList().empty());
  const auto added = store->addApp();
  EXPECT_TRUE(added.id.starts_with("KTShare-App_"));
  ASSERT_TRUE(store->b2Authorize());
  ASSERT_TRUE(store->createBucket(added.id));
  const auto app = store->appList().at(0);
  EXPECT_FALSE(app.b2Bucket.id.empty());
  EXPECT_EQ(ktv::KTShareStore::make()->appList(), store->appList()) << "saved and loaded again";

  // The upload runs on a copy of the listed app. The store sees the file only through remoteFiles.
  auto copy = app;
  const auto source = dir_ / "clip.mov";
  ktvtest::writeFile(source, "movie");
  ASSERT_TRUE(copy.ingestAndUpload(source, std::nullopt));
  store->setCurrentAppid(app.id);
  // remoteFiles may still be empty right after setCurrentAppid, so the test polls every 20 ms for
  // up to 30 s instead of reading once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store->remoteFiles().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(store->remoteFiles().size(), 1);
  EXPECT_EQ(store->remoteFiles().front().file.fileName, "clip.mov");
  EXPECT_EQ(store->index(app.id), 0);

  store->removeApp(app.id);
  EXPECT_EQ(store->index(app.id), std::nullopt);
  EXPECT_TRUE(store->remoteFiles().empty());
  EXPECT_TRUE(ktv::KTShareStore::make()->appList().empty());
}

}  // namespace
