// GPDBPrecalc: values shared between two caches of one application through the real table
// service on 127.0.0.1, the delayed second lookup of a miss, and rows that do not decode.
#include "gpdb/Note.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/gpdb/GPDBPrecalc.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using ktvtest::Note;
using Precalc = ktv::GPDBPrecalc<Note>;

struct PrecalcServiceFolder {
  static constexpr const char* name = "gpdbprecalc-service";
};
using GPDBPrecalcCloud = ktvtest::LoopbackServiceTest<PrecalcServiceFolder>;

TEST_F(GPDBPrecalcCloud, AValueSavedByOneInstanceIsReadByAnother) {
  Precalc writer("precalc.app");
  Precalc reader("precalc.app");
  const Note note{"k1", "quote \" and\nline break"};
  ASSERT_TRUE(writer.saveToCache("k1", note));
  EXPECT_EQ(writer.getUnit("k1"), note);
  EXPECT_EQ(reader.getUnit("k1"), note);
  // Later writes replace the row; the reader keeps its local copy until it forgets it.
  ASSERT_TRUE(writer.saveToCache("k1", Note{"k1", "second"}));
  EXPECT_EQ(reader.getUnit("k1"), note);
  reader.removeLocal("k1");
  EXPECT_EQ(reader.getUnit("k1"), (Note{"k1", "second"}));
  // Keys with quotes stay values, not SQL.
  ASSERT_TRUE(writer.saveToCache("it's", Note{"q", "x"}));
  EXPECT_EQ(reader.getUnit("it's"), (Note{"q", "x"}));
  EXPECT_FALSE(reader.getUnit("' or '1'='1").has_value());
}

TEST_F(GPDBPrecalcCloud, AMissIsLookedUpAgainAfterASecond) {
  Precalc reader("precalc.app");
  ktv::GPDB direct("precalc.app", std::string(ktv::GPDB::allUserId), "GPDB", std::nullopt, std::nullopt,
                   true);
  EXPECT_FALSE(reader.getUnit("late").has_value());
  EXPECT_FALSE(reader.getUnit("late2").has_value());
  // The rows appear after the misses; the second lookups bring both into the local store.
  Precalc writer("precalc.app");
  ASSERT_TRUE(writer.saveToCache("late", Note{"late", "one"}));
  ASSERT_TRUE(writer.saveToCache("late2", Note{"late2", "two"}));
  // Remove the rows once the retry has had its chance: only the local store can answer then.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(direct.delete_(Precalc::kGpdbTable, "ID='late' "));
  ASSERT_TRUE(direct.delete_(Precalc::kGpdbTable, "ID='late2' "));
  EXPECT_EQ(reader.getUnit("late"), (Note{"late", "one"}));
  EXPECT_EQ(reader.getUnit("late2"), (Note{"late2", "two"}));
}

TEST_F(GPDBPrecalcCloud, ARowThatDoesNotDecodeIsAMiss) {
  ktv::GPDB direct("precalc.app", std::string(ktv::GPDB::allUserId), "GPDB", std::nullopt, std::nullopt,
                   true);
  for (const auto* meta64 : {"not base64 !!", "bm90IGpzb24=", "eyJpZCI6MX0="}) {  // "not json", {"id":1}
    ASSERT_TRUE(
        direct.newRecord(ktv::GPDB::NewRecord{.table = Precalc::kGpdbTable, .id = "bad", .meta64 = meta64}));
    Precalc reader("precalc.app");
    EXPECT_FALSE(reader.getUnit("bad").has_value()) << meta64;
  }
}

}  // namespace
