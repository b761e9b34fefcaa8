// The remote file manager against the reference store and the table service of one ktv-services:
// the pipeline's statuses and results, the rows other managers load, a failed upload and its retry,
// and the record's JSON.
#include "ObjectStoreProcess.hpp"
#include "support/MainLoopFixture.hpp"
#include "support/TestEnvironment.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/process/KTShell.hpp"
#include "ktvantor/remote/KTFileUploader.hpp"
#include "ktvantor/remote/KTRemoteData.hpp"
#include "ktvantor/remote/KTRemoteFileManager.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using ktv::KTRemoteFile;
using ktv::KTRemoteFileManager;
using Status = KTRemoteFile::Status;
using json = nlohmann::json;

// Each Status encodes as an object with one key, its name, and an empty object as the value.
// Decoding throws on an unknown key, an empty object, two keys, or a bare string.
TEST(KTRemoteFileJson, StatusIsAnObjectWithOneKnownKey) {
  const std::vector<std::pair<Status, std::string>> cases{{Status::idle, R"({"idle":{}})"},
                                                          {Status::hashing, R"({"hashing":{}})"},
                                                          {Status::zipping, R"({"zipping":{}})"},
                                                          {Status::uploading, R"({"uploading":{}})"},
                                                          {Status::downloading, R"({"downloading":{}})"},
                                                          {Status::sync, R"({"sync":{}})"}};
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(json(status).dump(), text);
    EXPECT_EQ(json::parse(text).get<Status>(), status);
  }
  // displayString gives display text: idle shows "Waiting" and sync shows "Synced".
  EXPECT_EQ(KTRemoteFile::displayString(Status::idle), "Waiting");
  EXPECT_EQ(KTRemoteFile::displayString(Status::sync), "Synced");
  for (const auto* bad : {R"({"zip":{}})", R"({})", R"({"idle":{},"sync":{}})", R"("idle")"}) {
    EXPECT_THROW((void)json::parse(bad).get<Status>(), json::exception) << bad;
  }
}

TEST(KTRemoteFileJson, RoundTripKeepsEveryField) {
  KTRemoteFile file;
  file.id = "id-1";
  file.ownerId = "owner";
  file.hash = "0123";
  file.status = Status::uploading;
  file.localUrl = "/tmp/a b/file.txt";
  file.name = "file.txt";
  // 5,000,000,000 is more than 32 bits can hold, so the size must survive as a 64-bit value.
  file.fileSize = 5'000'000'000;
  file.creationDate = ktv::Date(std::chrono::seconds(1'700'000'000));
  file.date0 = {14, 11, 2023};
  file.percentage = 42.5;
  file.iconData = ktv::Data{0, 255, 7};
  file.description = "holiday";
  file.fileNamesList = {"a", "b"};
  const auto encoded = json(file);
  EXPECT_FALSE(encoded.contains("zippedFileSize")) << "absent optionals are left out";
  // The date is stored as seconds counted from an offset of 978,307,200 seconds after the Unix
  // epoch: 1,700,000,000 − 978,307,200 = 721,692,800.
  EXPECT_EQ(encoded["creationDate"], 1'700'000'000 - 978'307'200);
  EXPECT_EQ(encoded["status"], json::parse(R"({"uploading":{}})"));
  // Decoding the encoding gives a record equal in every field, including the binary icon bytes 0
  // and 255.
  EXPECT_EQ(encoded.get<KTRemoteFile>(), file);
}

class RemoteFileManager : public ktvtest::MainLoopFixture {
 protected:
  // SetUp points the clients at the shared store and creates a bucket with an eight-character
  // random suffix, so buckets from separate runs never share a name.
  void SetUp() override {
    MainLoopFixture::SetUp();
    store_ = &ktvtest::ObjectStoreProcess::shared();
    store_->configureClients();
    ktv::B2::reset();
    auto bucket = ktv::B2::createBucket("remote-files-" + ktv::KTId::newId().substr(0, 8));
    ASSERT_TRUE(bucket);
    bucket_ = *bucket;
  }
  void TearDown() override {
    store_->setFaults("");
    ktv::B2::reset();
    ktv::Config::clearOverrides();
    MainLoopFixture::TearDown();
  }

  // Waits (at most a minute) until the record's pipeline has ended; its last state.
  static KTRemoteFile finished(const KTRemoteFileManager& manager, const std::string& id) {
    // Polls isBusy every 20 ms for up to a minute. If the id is gone, a default record comes back,
    // so the status checks fail instead of throwing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (manager.isBusy(id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return manager.getRemoteFile(id).value_or(KTRemoteFile{});
  }

  std::string download(const std::string& url) {
    auto response = ktv::HttpSession::shared().perform({.url = url}, "test");
    // Any failure gives an empty string.
    return response && response->status == 200 ? std::string(response->body.begin(), response->body.end())
                                               : "";
  }

  // The error_code overload makes a missing archive folder an empty list, not an exception. So "no
  // leftovers" also holds when no archive folder was ever made.
  static std::vector<std::filesystem::path> leftoverArchives(const std::string& owner) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(KTRemoteFileManager::archiveFolder(owner), error)) {
      found.push_back(entry.path());
    }
    return found;
  }

  ktvtest::ObjectStoreProcess* store_ = nullptr;
  ktv::B2::BucketAccessData bucket_;
  ktvtest::TempDir dir_;
};

TEST_F(RemoteFileManager, PipelineUploadsSavesAndOtherManagersLoadTheList) {
  const auto owner = "owner-" + ktv::KTId::newId();
  std::atomic<int> updates = 0;
  // Starts true and is cleared if any update runs off the main thread.
  std::atomic<bool> onMainThread = true;
  auto manager = KTRemoteFileManager::make(owner, bucket_, [&] {
    ++updates;
    if (!ktv::isMainThread()) onMainThread = false;
  });
  // The first table load must finish before the list is read. A new owner has no rows.
  manager->waitForTableCalls();
  EXPECT_TRUE(manager->remoteFileList().empty());

  const auto text = dir_ / "notes.txt";
  // 20,000 'x' bytes plus "end" make 20,003 bytes, which compress well.
  ktvtest::writeFile(text, std::string(20000, 'x') + "end");
  const auto zipped = dir_ / "Album.ZIP";
  ktvtest::writeFile(zipped, "PK-not-really-a-zip");
  std::vector<Status> seen;
  std::mutex seenMutex;
  // Records the first file's status each time it changes, skipping repeats. The mutex guards seen
  // against the reads later in the test.
  const auto first = manager->add(text, "my notes", {"notes.txt"}, [&] {
    const std::scoped_lock lock(seenMutex);
    if (auto f = manager->remoteFileList(); !f.empty() && (seen.empty() || seen.back() != f.front().status)) {
      seen.push_back(f.front().status);
    }
  });
  // add returns at once with status idle and the size read from disk.
  EXPECT_EQ(first.status, Status::idle);
  EXPECT_EQ(first.fileSize, 20003);
  // The .ZIP suffix is upper case, yet the file is uploaded as it is, so the suffix check ignores
  // case.
  const auto second = manager->add(zipped, "photos");

  const auto a = finished(*manager, first.id);
  const auto b = finished(*manager, second.id);
  ASSERT_EQ(a.status, Status::sync);
  ASSERT_EQ(b.status, Status::sync);
  // The hash is the MD5 of the original file. At sync the percentage is 100 and the zipped size is
  // below 20,003.
  EXPECT_EQ(a.hash, ktv::KTId::md5File(text));
  EXPECT_EQ(a.percentage, 100);
  ASSERT_TRUE(a.zippedFileSize);
  EXPECT_LT(*a.zippedFileSize, 20003);
  EXPECT_EQ(b.zippedFileSize, std::nullopt) << "a .zip file is uploaded as it is";
  EXPECT_EQ(download(b.remoteUrl.value_or("")), "PK-not-really-a-zip");
  // The archive holds the file without its folders.
  const auto archive = dir_ / "downloaded.zip";
  ktvtest::writeFile(archive, download(a.remoteUrl.value_or("")));
  // unzip -Z1 lists entry names only. The single entry is notes.txt, with no folder part.
  EXPECT_EQ(ktv::KTShell::bash(std::nullopt, "unzip", {"-Z1", archive.string()}), "notes.txt");
  EXPECT_TRUE(leftoverArchives(owner).empty());
  onMain([] {});  // the callbacks posted so far have run
  // At least five updates must have arrived, and none of them off the main thread.
  EXPECT_GE(updates.load(), 5);
  EXPECT_TRUE(onMainThread.load());
  {
    const std::scoped_lock lock(seenMutex);
    EXPECT_EQ(seen.back(), Status::sync);
  }

  // 20,003 + 19 bytes of "PK-not-really-a-zip". The zipped total counts only a, since b has no
  // zipped size.
  EXPECT_EQ(manager->totalSize(), 20003 + 19);
  EXPECT_EQ(manager->totalZippedSize(), *a.zippedFileSize);
  // Both files share one date.
  EXPECT_EQ(manager->dateList(), std::vector{a.date0});
  // The name filter ignores case, and an empty filter matches both files. A date on which neither
  // was added matches none.
  EXPECT_EQ(manager->filter("NOTES").size(), 1);
  EXPECT_EQ(manager->filter("").size(), 2);
  EXPECT_EQ(manager->filter("", ktv::Date0{1, 1, 2001}).size(), 0);
  // b sits at index 1, second in order of adding.
  EXPECT_EQ(manager->index(b), 1);

  // A row written without its base64 padding loads; one that does not decode is skipped.
  ktv::GPDB gpdb("KTRemoteFileManager", "GPDBEVERYONE", "GPDB", std::nullopt, std::nullopt, true);
  auto third = a;
  third.id = "unpadded";
  // '=' padding is stripped to test that loading accepts unpadded base64. "!!" does not decode, so
  // that row must be skipped, leaving exactly a, b and third.
  auto meta = ktv::base64Encode(json(third).dump());
  while (meta.ends_with('=')) meta.pop_back();
  ASSERT_TRUE(gpdb.newRecord({.table = "Files", .id = third.id, .str0 = owner, .meta64 = meta}));
  ASSERT_TRUE(gpdb.newRecord({.table = "Files", .id = "broken", .str0 = owner, .meta64 = "!!"}));

  auto other = KTRemoteFileManager::make(owner, bucket_);
  other->waitForTableCalls();
  auto loaded = other->remoteFileList();
  // Both lists are sorted by id, so the comparison does not depend on the order of loading.
  std::ranges::sort(loaded, {}, &KTRemoteFile::id);
  std::vector<KTRemoteFile> expected{a, b, third};
  std::ranges::sort(expected, {}, &KTRemoteFile::id);
  EXPECT_EQ(loaded, expected);

  // delete_ accepts either a record or an id. The local list drops the file at once, while the
  // table deletions are awaited before the other manager reloads. Only b is left.
  manager->delete_(a);
  manager->delete_("unpadded");
  EXPECT_EQ(manager->getRemoteFile(a.id), std::nullopt);
  manager->waitForTableCalls();
  other->reload();
  other->waitForTableCalls();
  ASSERT_EQ(other->remoteFileList().size(), 1);
  EXPECT_EQ(other->remoteFileList().front().id, b.id);
}

TEST_F(RemoteFileManager, FailedUploadStaysUploadingUntilRetried) {
  const auto owner = "owner-" + ktv::KTId::newId();
  // An observer must be able to tell the failed step from one still running: an update comes
  // after the pipeline has ended.
  std::atomic<KTRemoteFileManager*> observed = nullptr;
  std::atomic<bool> sawFailure = false;
  auto manager = KTRemoteFileManager::make(owner, bucket_, [&] {
    // observed is null until make has returned and again at the end, so an update arriving then
    // does nothing.
    const auto* m = observed.load();
    if (!m) return;
    for (const auto& file : m->remoteFileList()) {
      if (file.status == Status::uploading && !m->isBusy(file.id)) sawFailure = true;
    }
  });
  observed = manager.get();
  const auto path = dir_ / "report.txt";
  ktvtest::writeFile(path, "quarterly figures");
  // b2_upload_file fails twice, so the single retry fails too. The record stays in uploading with
  // no b2FileId.
  store_->setFaults("b2_upload_file=500x2");
  const auto added = manager->add(path);
  const auto failed = finished(*manager, added.id);
  EXPECT_EQ(failed.status, Status::uploading);
  // Polls for up to ten seconds for the observer's update.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sawFailure && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sawFailure) << "no update after the pipeline ended";
  EXPECT_EQ(failed.b2FileId, std::nullopt);
  EXPECT_TRUE(leftoverArchives(owner).empty()) << "the archive is removed on failure too";
  // The saved row must reach the table before a new manager loads it.
  manager->waitForTableCalls();
  auto reloaded = KTRemoteFileManager::make(manager->ownerId, bucket_);
  reloaded->waitForTableCalls();
  ASSERT_EQ(reloaded->remoteFileList().size(), 1);
  EXPECT_EQ(reloaded->remoteFileList().front().status, Status::uploading)
      << "the saved row says where it stopped";

  store_->setFaults("");
  // retry refuses an unknown id. For the real id it restarts the pipeline, which reaches sync now
  // that faults are cleared.
  EXPECT_FALSE(manager->retry("no-such-id"));
  ASSERT_TRUE(manager->retry(added.id));
  EXPECT_EQ(finished(*manager, added.id).status, Status::sync);
  // Cleared before the manager is destroyed, so a late update finds no manager to read.
  observed = nullptr;
  onMain([] {});  // an update in flight ends before the manager goes
}

// Values are kept per application and user: the same key holds different values for ann and bob.
// An apostrophe in a value is stored intact.
TEST_F(RemoteFileManager, RemoteDataKeepsValuesPerApplicationAndUser) {
  const auto app = "app-" + ktv::KTId::newId();
  ktv::KTRemoteData data(app, "ann");
  ktv::KTRemoteData other(app, "bob");
  EXPECT_EQ(data.getStringValue("colour"), std::nullopt);
  EXPECT_EQ(data.getStringValue("colour", "blue"), "blue");
  ASSERT_TRUE(data.setStringValue("colour", "it's red"));
  ASSERT_TRUE(data.setIntValue("count", -7));
  ASSERT_TRUE(other.setStringValue("colour", "green"));
  EXPECT_EQ(data.getStringValue("colour"), "it's red");
  EXPECT_EQ(other.getStringValue("colour"), "green");
  EXPECT_EQ(data.getIntValue("count"), -7);
  // getIntValue returns nullopt for a key that holds a string, and the default for a missing key.
  // Setting count again overwrites -7 with 8.
  EXPECT_EQ(data.getIntValue("colour"), std::nullopt) << "a string is not an integer";
  EXPECT_EQ(data.getIntValue("missing", 3), 3);
  ASSERT_TRUE(data.setIntValue("count", 8));
  EXPECT_EQ(data.getIntValue("count", 0), 8);
}

TEST_F(RemoteFileManager, FileUploaderGivesTheDownloadAddress) {
  const auto path = dir_ / "readme.txt";
  ktvtest::writeFile(path, "read me");
  const ktv::KTFileUploader uploader(bucket_);
  // upload returns the remote URL on success.
  const auto url = uploader.upload(path);
  ASSERT_TRUE(url);
  EXPECT_EQ(download(*url), "read me");
  std::promise<std::optional<std::string>> missing;
  // For a missing local file, the callback receives nullopt.
  uploader.upload(dir_ / "missing.txt", [&](auto remoteUrl) { missing.set_value(remoteUrl); });
  EXPECT_EQ(missing.get_future().get(), std::nullopt);
}

}  // namespace
