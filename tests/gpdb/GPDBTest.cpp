// The GPDB client: its wire texts, and every operation against the real `ktv-services` process on
// 127.0.0.1, on SQLite and on a throwaway PostgreSQL cluster.
#include "ktvantor/gpdb/GPDB.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/net/NetUtilsPost.hpp"
#include "ktvantor/text/Base64.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/Backends.hpp"

#include <gtest/gtest.h>

namespace {

// The backend is started with this secret and Config is given the same one, so requests validate
// unless a test changes it.
constexpr const char* kSecret = "qwertyuiopasdfghjk";

TEST(GPDBWire, BuildsTheTextsItSends) {
  // The field list has a fixed length, so a change to it fails this check.
  EXPECT_EQ(ktv::gpdb::kInsertFields.size(), 83u);
  EXPECT_EQ(ktv::GPDB::hashPassword(""), "ZDLmKMmuBVd2AfCiNjDfKLD0CLMzIBr1XOJaQWReW2H=");
  EXPECT_EQ(ktv::GPDB::hashPassword("pw"), "ZTQ5FMH3KXiqVck0KGDdVBWfCJX8AZB2OVJ5AKX3XAH=");
  EXPECT_EQ(ktv::GPDB::hashPassword("pw").size(), 44u);
  // validation("", secret) is the digest over the secret alone.
  EXPECT_EQ(ktv::gpdb::validation("", "abcdefghijklmnopqr"), "ZmJhZjZlY2Y2YWNiZTU0YWEzMzg1ODgxOGQzNTExOTc=");

  // condition renders each set criterion as "FIELD='value' " joined with "and". Numbers are
  // unquoted, single quotes are doubled, each part keeps a trailing space, and empty criteria give
  // "". For example, {id "x", str0 "y", num0 5} becomes "ID='x' and STR0='y' and NUM0=5 ".
  const std::pair<ktv::GPDB::Criteria, std::string> conditions[] = {
      {{}, ""},
      {{.id = "x"}, "ID='x' "},
      {{.id = "x", .str0 = "y", .num0 = 5}, "ID='x' and STR0='y' and NUM0=5 "},
      {{.str1 = "it's", .username = "u", .meta64 = "m"}, "STR1='it''s' and U='u' and META64='m' "},
  };
  for (const auto& [criteria, text] : conditions) EXPECT_EQ(ktv::GPDB::condition(criteria), text);

  ktv::GPDB::Changes changes;
  changes.str0 = "a'b";
  changes.num1 = -2;
  changes.date0 = ktv::Date(std::chrono::milliseconds(1'700'000'000'600));
  changes.meta64 = "m";
  // updateString joins the parts with ", " and adds no trailing space. The date of
  // 1,700,000,000,600 ms appears as 1700000001, so it is rounded to the nearest second rather than
  // cut off.
  EXPECT_EQ(ktv::GPDB::updateString(changes), "STR0='a''b', NUM1=-2, DATE0=1700000001, META64='m'");
  EXPECT_EQ(ktv::GPDB::updateString({}), "");
}

// Each test runs once per backend name. SetUp fetches or starts that backend and points Config at
// its port and secret. master_ takes the test name without its "/sqlite" or "/postgresql" suffix,
// so each test uses its own table in either backend.
class GPDBClient : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string error;
    bool skip = false;
    auto* b =
        ktvsvc::testing::backend(GetParam(), ktvtest::temporaryHome() / "gpdb-sqlite", kSecret, error, skip);
    // GTEST_SKIP in SetUp skips the test body when no PostgreSQL is available; any other missing
    // backend fails instead.
    if (skip) GTEST_SKIP() << "no PostgreSQL: " << error;
    ASSERT_TRUE(b) << error;
    ktv::Config::set("gpdb.host", "127.0.0.1");
    ktv::Config::set("gpdb.port", std::to_string(b->service->port()));
    ktv::Config::set("gpdb.secret", kSecret);
    master_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    master_ = master_.substr(0, master_.find('/'));
  }
  // Clearing overrides after each test stops a changed secret or port from reaching the next test.
  // The backends are stopped once, after the whole suite.
  void TearDown() override { ktv::Config::clearOverrides(); }
  static void TearDownTestSuite() { ktvsvc::testing::stopBackends(); }

  ktv::GPDB db(const std::string& app = "app", const std::string& user = "user",
               std::optional<std::string> cache = std::nullopt,
               std::optional<std::filesystem::path> local = std::nullopt) {
    return ktv::GPDB(app, user, master_, std::move(cache), std::move(local), true);
  }

  static std::vector<std::string> ids(const std::vector<ktv::GPDBRecord>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  std::string master_;
};

TEST_P(GPDBClient, InsertsSelectsUpdatesAndDeletes) {
  auto g = db();
  const auto date = ktv::Date(std::chrono::seconds(1'700'000'000));
  // Quotes, commas and SQL fragments must come back unchanged. The password is stored as
  // hashPassword("pw"), not as plain text.
  ASSERT_TRUE(g.newRecord({.table = "T",
                           .id = "a",
                           .str0 = "it's 'x'",
                           .str1 = "a, b (c) = d",
                           .str2 = "' or 1=1 --",
                           .str3 = "; drop table gpdb_rows",
                           .num0 = 7,
                           .num1 = -1,
                           .url = "u",
                           .meta64 = "bWV0YQ==",
                           .date0 = date,
                           .username = "bob",
                           .password = "pw"}));
  // Without an id the row gets a fresh one, so T now holds two rows.
  ASSERT_TRUE(g.newRecord({.table = "T", .str0 = "other"}));  // a fresh id

  const auto row = g.selectUnique({.table = "T", .id = "a"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str0, "it's 'x'");
  EXPECT_EQ(row->str1, "a, b (c) = d");
  EXPECT_EQ(row->str2, "' or 1=1 --");
  EXPECT_EQ(row->str3, "; drop table gpdb_rows");
  EXPECT_EQ(row->num0(), 7);
  EXPECT_EQ(row->num1(), -1);
  EXPECT_EQ(row->date0(), date);
  EXPECT_FALSE(row->date1s);
  EXPECT_EQ(row->meta64, "bWV0YQ==");
  EXPECT_EQ(row->username, "bob");
  EXPECT_EQ(row->password, ktv::GPDB::hashPassword("pw"));
  EXPECT_EQ(row->appId, "app");
  EXPECT_TRUE(row->passesRowCheck());
  EXPECT_EQ(g.select({.table = "T", .str0 = "it's 'x'"}).size(), 1u);
  EXPECT_EQ(g.select("T", "").size(), 2u);

  // The same id again updates the row instead of adding one.
  ASSERT_TRUE(g.newRecord({.table = "T", .id = "a", .str0 = "second", .num2 = 3}));
  auto rows = g.select({.table = "T", .id = "a"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str0, "second");
  EXPECT_EQ(rows[0].num2(), 3);
  EXPECT_TRUE(rows[0].passesRowCheck());

  ASSERT_TRUE(g.update("T", "a", std::nullopt, std::nullopt, {.str4 = "changed", .num0 = 9}));
  EXPECT_EQ(g.selectUnique({.table = "T", .id = "a"})->str4, "changed");
  // The condition is passed through as text; row "a" has 9 + 3 = 12 there.
  EXPECT_EQ(ids(g.select("T", "NUM0+NUM2>10")), std::vector<std::string>{"a"});
  EXPECT_EQ(g.selectDistinct("T", "STR0"), (std::vector<std::string>{"other", "second"}));

  ASSERT_TRUE(g.delete_("T", "a", std::nullopt, std::nullopt));
  EXPECT_EQ(g.select({.table = "T", .id = "a"}).size(), 0u);
  // An empty condition deletes all remaining rows of T for this application and user.
  ASSERT_TRUE(g.asyncDelete("T", "").get());
  EXPECT_TRUE(g.select("T", "").empty());
}

TEST_P(GPDBClient, AnIdWithSeveralRowsIsReplacedByOne) {
  auto g = db();
  // Two rows with one id, as other writers may leave them (the service does not keep ids unique).
  for (const char* str0 : {"1", "2"}) {
    // The insert request is built by hand, so two rows with the same id are posted. The validation
    // is computed over the Base64 values text with the secret, and the service answers "[]".
    ktv::gpdb::RowValues row;
    row.id = "dup";
    row.str[0] = str0;
    const auto values = ktv::base64Encode(ktv::gpdb::valuesText(row));
    const auto answer = ktv::NetUtilsPost::syncPost(
        ktv::KTURLParameters(g.endpoint(), {{"action", "insert"},
                                            {"appId", "app"},
                                            {"userId", "user"},
                                            {"table", "T"},
                                            {"dbtable", master_},
                                            {"fields", ktv::base64Encode(ktv::gpdb::kInsertFields)},
                                            {"values", values},
                                            {"validation", ktv::gpdb::validation(values, kSecret)}}));
    ASSERT_EQ(answer, "[]");
  }
  ASSERT_EQ(g.select({.table = "T", .id = "dup"}).size(), 2u);
  // Writing that id through the client leaves a single row holding the new value.
  ASSERT_TRUE(g.asyncNewRecord({.table = "T", .id = "dup", .str0 = "3"}).get());
  const auto rows = g.select({.table = "T", .id = "dup"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str0, "3");
}

TEST_P(GPDBClient, KeepsApplicationsAndUsersApart) {
  auto mine = db("app", "user");
  ASSERT_TRUE(mine.newRecord({.table = "T", .id = "m", .str0 = "mine"}));
  // Another application, another user, or the all-users id must see no rows. Their delete and
  // update with an empty condition still return true but change nothing, so the owner's row keeps
  // "mine".
  for (auto other : {db("app2", "user"), db("app", "user2"), db("app", std::string(ktv::GPDB::allUserId))}) {
    EXPECT_TRUE(other.select("T", "").empty());
    EXPECT_TRUE(other.delete_("T", ""));
    EXPECT_TRUE(other.update("T", "", {.str0 = "stolen"}));
  }
  const auto row = mine.selectUnique({.table = "T", .id = "m"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str0, "mine");
}

TEST_P(GPDBClient, AWrongSecretIsRefused) {
  auto g = db();
  ASSERT_TRUE(g.newRecord({.table = "T", .id = "k", .str0 = "kept"}));
  // With a wrong secret, writes return false, select gives an empty list, and an "error: " line is
  // printed. After the right secret is restored, only the original row is there.
  ktv::Config::set("gpdb.secret", "zzzzzzzzzzzzzzzzzz");
  ktvtest::PrintCapture printed;
  EXPECT_FALSE(g.newRecord({.table = "T", .str0 = "new"}));
  EXPECT_TRUE(g.select("T", "").empty());
  EXPECT_FALSE(g.update("T", "", {.str0 = "changed"}));
  EXPECT_FALSE(g.delete_("T", ""));
  const auto lines = printed.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("error: "); }),
            lines.end());
  ktv::Config::set("gpdb.secret", kSecret);
  const auto rows = g.select("T", "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str0, "kept");
}

TEST_P(GPDBClient, CachesSelectsAndWritesLocalCopiesInsideTheFolder) {
  ktvtest::TempDir local;
  // Selects with the third argument true are answered from the named cache, so after the update
  // they still return "before", while a plain select returns "after". meta64 is written as a file
  // named by table and id inside the local folder.
  auto g = db("app", "user", "gpdb-cache", local.path());
  ASSERT_TRUE(g.newRecord({.table = "T", .id = "c", .str0 = "before", .meta64 = "AAAA"}));
  EXPECT_EQ(g.select("T", "ID='c' ", true)[0].str0, "before");
  ASSERT_TRUE(g.update("T", "ID='c' ", {.str0 = "after"}));
  EXPECT_EQ(g.select("T", "ID='c' ", true)[0].str0, "before") << "served from the cache";
  EXPECT_EQ(g.select("T", "ID='c' ")[0].str0, "after");
  EXPECT_EQ(ktvtest::readFile(local / "T" / "c"), "AAAA");

  // Table and id names that contain ".." or "/" or are "." must not place files outside the
  // folder, and no stored path may hold a ".." part. That gives five regular files: "c" plus one
  // per name.
  for (const std::string name : {"../escape", "a/b", "..", "."}) {
    ASSERT_TRUE(g.newRecord({.table = name, .id = name, .meta64 = "x"}));
  }
  EXPECT_FALSE(std::filesystem::exists(local.path().parent_path() / "escape"));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(local.path())) {
    files += entry.is_regular_file();
    for (const auto& part : std::filesystem::relative(entry.path(), local.path())) EXPECT_NE(part, "..");
  }
  EXPECT_EQ(files, 5u);
}

TEST_P(GPDBClient, SyncFormsRefuseOnTheDeliveryThread) {
  auto g = db();
  std::promise<std::pair<bool, std::size_t>> result;
  // Inside the asyncPost callback, the synchronous forms must refuse: newRecord returns false, and
  // select returns nothing. The promise carries both results out of the callback.
  ktv::NetUtilsPost::asyncPost(ktv::KTURLParameters(g.endpoint(), std::vector<ktv::KTParameter>{}),
                               [&](std::optional<std::string>) {
                                 const bool inserted = g.newRecord({.table = "T", .str0 = "x"});
                                 result.set_value({inserted, g.select("T", "").size()});
                               });
  EXPECT_EQ(result.get_future().get(), std::make_pair(false, std::size_t{0}));
  // The asynchronous select then confirms that the refused insert wrote no row.
  EXPECT_TRUE(g.asyncSelect("T", "").get().empty()) << "nothing was written";
}

// The name generator gives test names ending in "/sqlite" or "/postgresql", which is the suffix
// SetUp strips off.
INSTANTIATE_TEST_SUITE_P(Storage, GPDBClient, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
