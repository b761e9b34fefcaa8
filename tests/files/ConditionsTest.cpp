// Name rules of the folder watch and the stored forms of the watch types.
#include "ktvantor/files/Conditions.hpp"
#include "ktvantor/files/KTWatchFile.hpp"
#include "ktvantor/files/KTWatchFolder.hpp"

#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ktv::Condition;
using ktv::Conditions;
using ktv::KTWatchFile;
using ktv::KTWatchFolder;
using O = Condition::Operation;
using S = Condition::Subject;

namespace {

// One row: a condition built from a subject, an operation and a text, the path it is tested on,
// and the expected verdict.
struct ConditionCase {
  S subject;
  O operation;
  std::string text;
  std::string file;
  bool expected;
};

TEST(Conditions, EachOperationIgnoresLetterCase) {
  // The name subject is the file name without its extension, and the ext subject is the part after
  // the last dot; the text and the subject are compared without regard to letter case.
  const std::vector<ConditionCase> cases = {
      {S::name, O::startsWith, "Img", "/p/img_001.jpg", true},
      {S::name, O::startsWith, "Img", "/p/IMG_002.JPG", true},
      {S::name, O::startsWith, "Img", "/p/photo_img.jpg", false},
      {S::ext, O::is_, "jpg", "/p/a.JPG", true},
      {S::ext, O::is_, "jpg", "/p/a.jpeg", false},
      {S::name, O::contains, "_0", "/p/img_001.jpg", true},
      {S::name, O::contains, "jpg", "/p/img_001.jpg", false},  // the name leaves the extension out
      {S::name, O::endsWith, "01", "/p/img_001.jpg", true},
      {S::name, O::is_, "img_001", "/p/img_001.jpg", true},
      {S::ext, O::endsWith, "EG", "/p/a.jpeg", true},
      {S::ext, O::contains, "x", "/p/.bashrc", false},  // a leading dot starts no extension
      {S::name, O::doesntContain, "tmp", "/p/render.mov", true},
      {S::name, O::doesntContain, "tmp", "/p/TMP_render.mov", false},
      {S::name, O::doesntStartWith, "tmp", "/p/render_tmp.mov", true},
      {S::name, O::doesntEndWith, "tmp", "/p/render_tmp.mov", false},
      {S::ext, O::isNot, "mov", "/p/render.MOV", false},
      {S::ext, O::isNot, "mov", "/p/render.mp4", true},
      {S::name, O::contains, "ÉTÉ", "/p/Photo été 2024.jpg", true},  // Unicode lower-casing
  };
  for (const auto& c : cases) {
    // A fresh Condition for each row, so no row depends on an earlier one.
    const Condition condition(c.subject, c.operation, c.text);
    EXPECT_EQ(condition.satisfies(std::filesystem::path(c.file)), c.expected)
        << ktv::rawValue(c.subject) << " " << ktv::rawValue(c.operation) << " " << c.text << " on " << c.file;
  }
  // The stored text is lower-cased both on construction and by setText, so "XYZ", a name with no
  // extension, matches "xyz".
  Condition condition(S::name, O::is_, "ABC");
  EXPECT_EQ(condition.text(), "abc");
  condition.setText("XyZ");
  EXPECT_EQ(condition.text(), "xyz");
  EXPECT_TRUE(condition.satisfies("XYZ"));
}

TEST(Conditions, AllOrAtLeastOne) {
  // A default Conditions with an empty list accepts any path under both operators.
  Conditions conditions;
  for (const auto op : {Conditions::BooleanOperator::and_, Conditions::BooleanOperator::or_}) {
    conditions.booleanOperator = op;
    EXPECT_TRUE(conditions.satisfies(std::filesystem::path("/p/anything.txt")))
        << "an empty list accepts all";
  }
  // and_ needs both conditions and or_ needs at least one; each row gives the and_ verdict first
  // and the or_ verdict second.
  conditions.conditionsList = {Condition(S::name, O::startsWith, "img"), Condition(S::ext, O::is_, "jpg")};
  const std::vector<std::pair<std::string, std::pair<bool, bool>>> files = {
      {"/p/img_1.jpg", {true, true}},
      {"/p/img_1.png", {false, true}},
      {"/p/dsc_1.jpg", {false, true}},
      {"/p/dsc_1.png", {false, false}},
  };
  for (const auto& [file, expected] : files) {
    conditions.booleanOperator = Conditions::BooleanOperator::and_;
    EXPECT_EQ(conditions.satisfies(std::filesystem::path(file)), expected.first) << file;
    conditions.booleanOperator = Conditions::BooleanOperator::or_;
    EXPECT_EQ(conditions.satisfies(std::filesystem::path(file)), expected.second) << file;
  }
}

TEST(Conditions, EnumerationsKeepTheirRawValuesAndOrder) {
  std::vector<std::string> operations;
  // The operations come back in allCases order, with their spellings exactly as written.
  for (const auto op : ktv::allCases<O>()) operations.emplace_back(ktv::displayName(op));
  EXPECT_EQ(operations,
            (std::vector<std::string>{"Contains", "Starts with", "Ends with", "Is", "Doesn't Contain",
                                      "Doesen't Start with", "Doesen't End with", "Is not"}));
  EXPECT_EQ(ktv::rawValue(S::name), "File Name");
  EXPECT_EQ(ktv::rawValue(S::ext), "Extension");
  EXPECT_EQ(ktv::rawValue(Conditions::BooleanOperator::and_), "All Conditions");
  EXPECT_EQ(ktv::rawValue(Conditions::BooleanOperator::or_), "At Least One Condition");
  // The raw values are the strings stored in JSON, so fromRawValue matches only that exact text;
  // "Doesn't End with" does not parse.
  EXPECT_EQ(ktv::fromRawValue<O>("Doesen't End with"), O::doesntEndWith);
  EXPECT_EQ(ktv::fromRawValue<O>("Doesn't End with"), std::nullopt);
  EXPECT_EQ(ktv::fromRawValue<KTWatchFile::Status>("mustBeDeleted"), KTWatchFile::Status::mustBeDeleted);
}

TEST(Conditions, JsonKeysInOrderAndRoundTrip) {
  Conditions conditions;
  conditions.booleanOperator = Conditions::BooleanOperator::or_;
  conditions.conditionsList = {Condition(S::ext, O::doesntStartWith, "MO")};
  // The keys are written in the order id, conditionsList, booleanOperator; the ids are generated,
  // so the expected text splices them in from the objects, and text_ is already lower-cased to
  // "mo".
  const nlohmann::ordered_json json = conditions;
  const std::string& conditionId = conditions.conditionsList[0].id;
  EXPECT_EQ(json.dump(), R"({"id":")" + conditions.id + R"(","conditionsList":[{"id":")" + conditionId +
                             R"(","subject":"Extension","operation":"Doesen't Start with","text_":"mo"}],)"
                             R"("booleanOperator":"At Least One Condition"})");
  EXPECT_EQ(json.get<Conditions>(), conditions);

  auto bad = json;
  // An operation string that differs only in letter case is rejected with invalid_argument.
  bad["conditionsList"][0]["operation"] = "Starts With";
  EXPECT_THROW((void)bad.get<Conditions>(), std::invalid_argument);
}

TEST(Conditions, WatchFolderJsonKeysInOrder) {
  ktvtest::TempDir dir;
  Conditions conditions;
  conditions.conditionsList = {Condition(S::name, O::contains, "x")};
  // Inactive: the round trip must not depend on polling.
  KTWatchFolder watch({.url = ktv::URL(dir.path()),
                       .pollingInterval = 2.5,
                       .searchInSubfolders = true,
                       .conditions = conditions,
                       .modificationDateInterval = 3,
                       .active = false,
                       .ignoreFilesAtLaunch = true});
  const auto json = watch.encode();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "pollingInterval", "searchInSubfolders",
                                            "searchInHiddenFolders", "conditions", "modificationDateInterval",
                                            "active", "ignoreFilesAtLaunch"}));
  // The folder is stored as a file URL of the directory path.
  EXPECT_EQ(json["url"], "file://" + dir.path().string());

  // The text is parsed again before decoding so that the round trip goes through the stored form,
  // and re-encoding gives the same JSON.
  KTWatchFolder decoded(nlohmann::ordered_json::parse(json.dump()));
  EXPECT_EQ(decoded.encode(), json);
  EXPECT_EQ(decoded.url().get(), ktv::URL(dir.path()));
  EXPECT_EQ(decoded.conditions().get(), conditions);

  auto idle = json;
  // A null url decodes to no url, a URL with another scheme throws invalid_argument, and a missing
  // required key such as active throws a json exception.
  idle["url"] = nullptr;
  EXPECT_FALSE(KTWatchFolder(idle).url().get().has_value());
  auto remote = json;
  remote["url"] = "https://example.invalid/folder";
  EXPECT_THROW(KTWatchFolder{remote}, std::invalid_argument);
  auto missing = json;
  missing.erase("active");
  EXPECT_THROW(KTWatchFolder{missing}, nlohmann::json::exception);
}

TEST(Conditions, WatchFileJsonKeysInOrder) {
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "a.txt", "12345");
  // create reads the file's metadata, so the size is the 5 bytes just written.
  const auto file = KTWatchFile::create(dir / "a.txt", KTWatchFile::Status::notified);
  EXPECT_EQ(file->metadata().size, 5);
  const nlohmann::ordered_json json = *file;
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "notifyIfSizeNull", "pollingInterval", "status",
                                            "metadata"}));
  EXPECT_EQ(json["status"], "notified");
  // No polling interval is passed here, and 60 is what gets written.
  EXPECT_EQ(json["pollingInterval"], 60.0);
  EXPECT_EQ(json["metadata"]["size"], 5);

  const auto decoded = KTWatchFile::decode(json);
  EXPECT_EQ(decoded->id(), file->id());
  EXPECT_EQ(decoded->url(), file->url());
  EXPECT_EQ(decoded->status(), KTWatchFile::Status::notified);
  // The modification date is stored as a double, so it comes back within a microsecond rather than
  // exactly equal.
  const auto drift = decoded->metadata().modificationDate - file->metadata().modificationDate;
  EXPECT_LT(std::chrono::abs(drift), std::chrono::microseconds(1));  // stored as a double
}

}  // namespace
