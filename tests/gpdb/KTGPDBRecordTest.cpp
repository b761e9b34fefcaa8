// Mapped records and GPDBable objects against the real table service on 127.0.0.1.
#include "ktvantor/gpdb/KTGPDBRecord.hpp"
#include "support/LoopbackService.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Each call builds fresh settings whose map ties storage columns to field names; the condition
// test shows name landing in STR0 and age in NUM0. The tests below read and write people by those
// field names.
std::shared_ptr<ktv::KTGPDBRecordSettings> settings() {
  return std::make_shared<ktv::KTGPDBRecordSettings>(
      "app", "user", "people", "master",
      std::map<std::string, std::string>{
          {"str0", "name"}, {"num0", "age"}, {"date0", "born"}, {"str1", "city"}});
}

// Person reaches storage through the GPDBable base. kGpdbTable names its table, and gpdb() hands
// out one function-local GPDB, built on first use with the all-user id. The to_json/from_json pair
// below sets the stored form to the id and name keys.
struct Person : ktv::GPDBable<Person> {
  static constexpr std::string_view kGpdbTable = "Persons";
  static ktv::GPDB& gpdb() {
    static ktv::GPDB db("app", std::string(ktv::GPDB::allUserId), "master", std::nullopt, std::nullopt, true);
    return db;
  }
  std::string id;
  std::string name;
};
void to_json(nlohmann::ordered_json& j, const Person& p) {
  j = {{"id", p.id}, {"name", p.name}};
}
void from_json(const nlohmann::ordered_json& j, Person& p) {
  p.id = j.at("id").get<std::string>();
  p.name = j.at("name").get<std::string>();
}

struct RecordServiceFolder {
  static constexpr const char* name = "record-service";
};
using KTGPDBRecordTest = ktvtest::LoopbackServiceTest<RecordServiceFolder>;

TEST(KTGPDBMapper, ConditionFollowsTheKeyOrder) {
  auto s = settings();
  // With no fields, only the ID term is produced, ending in a single space.
  EXPECT_EQ(ktv::KTGPDBMapper::condition(*s, "p1", {}), "ID='p1' ");
  // The unmapped other field is dropped, the quote in O'Neil is doubled, and terms are joined by
  // and.
  EXPECT_EQ(
      ktv::KTGPDBMapper::condition(*s, "p1", {{"age", 40}, {"name", std::string("O'Neil")}, {"other", 1}}),
      "ID='p1' and STR0='O''Neil' and NUM0=40 ");
  // An empty id leaves out the ID term, and an int64 value prints like a plain int.
  EXPECT_EQ(ktv::KTGPDBMapper::condition(*s, "", {{"age", std::int64_t{7}}}), "NUM0=7 ");
}

TEST_F(KTGPDBRecordTest, MappedFieldsRoundTripAndMissingOnesAreEmpty) {
  auto s = settings();
  const auto born = ktv::gpdb::dateOf(1'000'000'000);
  ASSERT_TRUE(
      ktv::KTGPDBMapper::saveToGPDB(*s, "p1", {{"name", std::string("Ada")}, {"age", 36}, {"born", born}}));
  auto rows = ktv::KTGPDBMapper::select(*s, "p1");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(std::any_cast<std::string>(rows[0]["name"]), "Ada");
  EXPECT_EQ(std::any_cast<std::int64_t>(rows[0]["age"]), 36);
  EXPECT_EQ(std::any_cast<ktv::Date>(rows[0]["born"]), born);
  // city is mapped but was not saved, and reads back as an empty string rather than missing.
  EXPECT_EQ(std::any_cast<std::string>(rows[0]["city"]), "");
  EXPECT_EQ(ktv::KTGPDBMapper::select(*s, "", {{"name", std::string("Ada")}}).size(), 1U);

  // The loop below re-loads a second record every 20 ms, for up to 5 s, until age reads 85. This
  // keeps the checks from relying on each set call being stored by the time it returns.
  ktv::KTGPDBRecord record(s, "p2");
  record.set("name", std::string("Grace"));
  record.set("age", 85);
  ktv::KTGPDBRecord loaded(s, "p2");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(loaded.load() && std::any_cast<std::int64_t>(loaded.fields()["age"]) == 85) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ktv::KTGPDBMapper::select(*s, "p2").size(), 1U);
  EXPECT_EQ(std::any_cast<std::string>(loaded.fields()["name"]), "Grace");
  EXPECT_EQ(std::any_cast<std::int64_t>(loaded.fields()["age"]), 85);
}

TEST_F(KTGPDBRecordTest, GPDBableObjectsStoreThemselves) {
  Person a;
  a.id = "a";
  a.name = "quote ' and \"double\"";
  Person b;
  b.id = "b";
  b.name = "B";
  ASSERT_TRUE(a.saveToGPDB());
  ASSERT_TRUE(b.saveToGPDB());
  // Removing b leaves only a, whose name with both kinds of quote must come back unchanged.
  ASSERT_TRUE(b.removeFromGPDB());
  auto all = Person::getAllGPDBRecords();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].name, a.name);
  EXPECT_FALSE(Person::decode(std::string("not base64")));
}

}  // namespace
