// The stored form of synchronised-array items and the sync status texts.
#include "gpdb/Note.hpp"
#include "ktvantor/gpdb/GPDBArrayItem.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using ktvtest::Note;
using Item = ktv::GPDBArrayItem<Note>;

// For each of the five statuses, an item is converted to ordered_json and back. The keys must come
// out in a fixed order, and localOnly is true only for synced, so both of its values are covered.
// The text holds a quote and a newline, which tests escaping.
TEST(GPDBArrayItem, RoundTripsWithKeysInOrder) {
  const auto date = ktv::Date(std::chrono::milliseconds(1'700'000'000'250));
  for (auto status : {Item::Status::synced, Item::Status::mustUpload, Item::Status::uploading,
                      Item::Status::downloading, Item::Status::mustDelete}) {
    const Item item{date, Note{"n1", "a \"quoted\"\nline"}, status, status == Item::Status::synced};
    const nlohmann::ordered_json json = item;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"modificationDate", "object", "status", "localOnly"}));
    const auto back = json.get<Item>();
    EXPECT_EQ(back.object, item.object);
    EXPECT_EQ(back.status, status);
    EXPECT_EQ(back.localOnly, item.localOnly);
    // The date is compared after rounding to milliseconds, so only millisecond precision has to
    // survive the round trip.
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(back.modificationDate), date);
  }
  // The status is stored as its name, not as a number.
  EXPECT_EQ(nlohmann::ordered_json(Item{date, {}, Item::Status::mustDelete, false})["status"], "mustDelete");
}

// Each text breaks one rule. The first lacks modificationDate, the second has the unknown status
// "lost", the third has an object without text, and the fourth has a date given as a string. A
// different exception type escapes and fails the test; no exception at all reaches ADD_FAILURE.
TEST(GPDBArrayItem, BadItemsRaiseDecodingErrorWithItsReason) {
  const std::vector<std::string> bad = {
      R"({"object":{"id":"a","text":""},"status":"synced","localOnly":false})",
      R"({"modificationDate":1,"object":{"id":"a","text":""},"status":"lost","localOnly":false})",
      R"({"modificationDate":1,"object":{"id":"a"},"status":"synced","localOnly":false})",
      R"({"modificationDate":"x","object":{"id":"a","text":""},"status":"synced","localOnly":false})",
  };
  for (const auto& text : bad) {
    try {
      (void)nlohmann::ordered_json::parse(text).get<Item>();
      ADD_FAILURE() << text;
    } catch (const Item::DecodingError& e) {
      EXPECT_FALSE(e.errorDescription.empty()) << text;
    }
  }
}

TEST(KTDBSyncStatus, RawValues) {
  using ktv::KTDBSyncStatus;
  for (auto [status, text] :
       {std::pair{KTDBSyncStatus::notSynced, "notSynced"}, std::pair{KTDBSyncStatus::syncing, "syncing"},
        std::pair{KTDBSyncStatus::synced, "synced"}}) {
    EXPECT_EQ(ktv::rawValue(status), text);
    EXPECT_EQ(ktv::syncStatusFromRawValue(text), status);
    EXPECT_EQ(nlohmann::ordered_json(status).get<KTDBSyncStatus>(), status);
  }
  // The lookup is case-sensitive: "Synced" gives no value.
  EXPECT_FALSE(ktv::syncStatusFromRawValue("Synced"));
}

}  // namespace
