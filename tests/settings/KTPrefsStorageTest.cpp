/*
 * Checks KTPrefsStorage's static accessors against the store SettingsTest provides. Typed values
 * must round-trip, and absent keys or values of another kind read as the caller's default.
 * Booleans are stored as 1 and 0, and codable types as compact JSON. Texts written with the
 * encryption flag are stored sealed and opened with a key file beside the store. PrintCapture
 * collects printed lines so tests can check that each failure is reported and no secret appears,
 * while the last tests damage, remove or race to create the key file.
 */
#include <ktvantor/settings/KTPrefsStorage.hpp>

#include "settings/SettingsTestSupport.hpp"

#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using ktv::KTPrefsStorage;
using ktv::PlistValue;
using settingstest::PrintCapture;
using settingstest::SettingsTest;

namespace {

// The defaulted == lets EXPECT_EQ compare decoded clips.
struct Clip {
  std::string name;
  int frames = 0;
  friend bool operator==(const Clip&, const Clip&) = default;
};
// The member order here is the order the stored JSON text shows.
void to_json(nlohmann::ordered_json& j, const Clip& c) {
  j = {{"name", c.name}, {"frames", c.frames}};
}
void from_json(const nlohmann::ordered_json& j, Clip& c) {
  j.at("name").get_to(c.name);
  j.at("frames").get_to(c.frames);
}

// Only decodable. Decoding a Clip's text fails because "ratio" is absent, so the default is
// returned.
struct Other {
  double ratio = 0;
};
void from_json(const nlohmann::ordered_json& j, Other& o) {
  j.at("ratio").get_to(o.ratio);
}

// Nanosecond resolution, so the round trip must keep the sub-second part.
ktv::Date someDate() {
  return ktv::Date(std::chrono::nanoseconds(1'765'432'100'123'456'789));
}

}  // namespace

TEST_F(SettingsTest, TypedValuesRoundTripAndAbsentKeysGiveDefaults) {
  const ktv::Date fallbackDate{};
  EXPECT_EQ(KTPrefsStorage::getValueString("s", "def"), "def");
  EXPECT_EQ(KTPrefsStorage::getValueInt("i", -3), -3);
  EXPECT_EQ(KTPrefsStorage::getValueUInt64("u", 9), 9u);
  EXPECT_EQ(KTPrefsStorage::getValueDouble("d", 1.5), 1.5);
  EXPECT_EQ(KTPrefsStorage::getValueDate("t", fallbackDate), fallbackDate);
  EXPECT_FALSE(KTPrefsStorage::getValueURL("url"));
  EXPECT_EQ(KTPrefsStorage::getValueAny("any", PlistValue(7)), PlistValue(7));
  // With no default, an absent key gives an empty result.
  EXPECT_FALSE(KTPrefsStorage::getValueAny("any"));

  KTPrefsStorage::setValueString("s", "Grüße");
  // The extremes of both integer types check that nothing is truncated.
  KTPrefsStorage::setValueInt("i", std::numeric_limits<std::int64_t>::min());
  KTPrefsStorage::setValueUInt64("u", std::numeric_limits<std::uint64_t>::max());
  KTPrefsStorage::setValueDouble("d", 0.1);
  KTPrefsStorage::setValueDate("t", someDate());
  KTPrefsStorage::setValueURL("url", ktv::Url::fromFile("/media/My Clips"));
  const PlistValue any =
      PlistValue::Dictionary{{"list", PlistValue::Array{1, "a", false}}, {"bytes", ktv::Data{0, 9}}};
  KTPrefsStorage::setValueAny("any", any);

  EXPECT_EQ(KTPrefsStorage::getValueString("s", "def"), "Grüße");
  EXPECT_EQ(KTPrefsStorage::getValueInt("i", 0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(KTPrefsStorage::getValueUInt64("u", 0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(KTPrefsStorage::getValueDouble("d", 0), 0.1);
  EXPECT_EQ(KTPrefsStorage::getValueDate("t", fallbackDate), someDate());
  EXPECT_EQ(KTPrefsStorage::getValueURL("url")->filePath(), fs::path("/media/My Clips"));
  EXPECT_EQ(KTPrefsStorage::getValueAny("any"), any);

  // A value of another kind reads as the default.
  EXPECT_EQ(KTPrefsStorage::getValueInt("s", 5), 5);
  EXPECT_EQ(KTPrefsStorage::getValueString("i", "x"), "x");
  EXPECT_EQ(KTPrefsStorage::getValueDate("i", fallbackDate), fallbackDate);
  // A negative int64 is not reinterpreted as uint64.
  EXPECT_EQ(KTPrefsStorage::getValueUInt64("i", 4), 4u);  // negative
  EXPECT_EQ(KTPrefsStorage::getValueDouble("s", 2.5), 2.5);
  EXPECT_FALSE(KTPrefsStorage::getValueURL("s"));
}

TEST_F(SettingsTest, BooleansAreStoredAsOneAndZero) {
  KTPrefsStorage::setValueBool("on", true);
  KTPrefsStorage::setValueBool("off", false);
  EXPECT_EQ(store()->value("on"), PlistValue(1));
  EXPECT_EQ(store()->value("off"), PlistValue(0));
  KTPrefsStorage::setValueInt("two", 2);
  const struct {
    const char* key;
    bool def;
    bool expected;
  } cases[] = {
      {"on", false, true},    {"off", true, false},     {"two", true, false},
      {"absent", true, true}, {"absent", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.def ? " default true" : " default false"));
    EXPECT_EQ(KTPrefsStorage::getValueBool(c.key, c.def), c.expected);
  }
}

TEST_F(SettingsTest, AbsentUrlRemovesTheKeyAndRemoveKeyOfAbsentKeyChangesNothing) {
  KTPrefsStorage::setValueURL("server", ktv::Url{"https://example.invalid/api"});
  EXPECT_EQ(KTPrefsStorage::getValueURL("server"), ktv::Url{"https://example.invalid/api"});
  // Setting nullopt deletes the key instead of storing an empty value.
  KTPrefsStorage::setValueURL("server", std::nullopt);
  EXPECT_FALSE(store()->value("server"));

  KTPrefsStorage::setValueInt("kept", 1);
  const auto before = store()->dictionaryRepresentation();
  KTPrefsStorage::removeKey("never set");
  // Removing an absent key leaves the dictionary equal to before.
  EXPECT_EQ(store()->dictionaryRepresentation(), before);
  KTPrefsStorage::removeKey("kept");
  EXPECT_TRUE(store()->dictionaryRepresentation().empty());
}

TEST_F(SettingsTest, CodableValuesAreCompactJsonAndDecodeOnlyToTheirType) {
  const Clip clip{"intro", 240};
  KTPrefsStorage::setValue("clip", clip);
  // No spaces, with fields in to_json order.
  EXPECT_EQ(store()->string("clip"), R"({"name":"intro","frames":240})");
  EXPECT_EQ(KTPrefsStorage::getValue("clip", Clip{}), clip);
  EXPECT_EQ(KTPrefsStorage::getValue("clip", Other{0.5}).ratio, 0.5);  // another type: default
  // Valid JSON of the wrong type gives the default, as does broken JSON below.
  EXPECT_EQ(KTPrefsStorage::getValue<int>("clip", 3), 3);
  KTPrefsStorage::setValueString("broken", "{\"name\":");
  EXPECT_EQ(KTPrefsStorage::getValue("broken", Clip{"d", 1}), (Clip{"d", 1}));
  KTPrefsStorage::setValueInt("number", 5);  // not text
  EXPECT_EQ(KTPrefsStorage::getValue("number", 7), 7);
  KTPrefsStorage::setValue("list", std::vector<int>{1, 2});
  EXPECT_EQ(KTPrefsStorage::getValue("list", std::vector<int>{}), (std::vector<int>{1, 2}));
}

TEST_F(SettingsTest, EncryptedTextsRoundTripAndNeverStoreTheSecret) {
  PrintCapture printed;
  const std::string secrets[] = {"s3cr3t-password", "", "Grüße 🔑", std::string("nul\0inside", 10),
                                 std::string(5000, 'k')};
  int n = 0;
  for (const auto& secret : secrets) {
    SCOPED_TRACE(n);
    const std::string key = "secret" + std::to_string(n++);
    KTPrefsStorage::setValueString(key, secret, true);
    // Reading without the flag returns the stored sealed text, which must begin with the prefix
    // ktv1:.
    const std::string stored = KTPrefsStorage::getValueString(key, "", false);
    EXPECT_EQ(stored.rfind("ktv1:", 0), 0u);
    // Short secrets are skipped, since an empty or tiny text could occur by chance inside the
    // sealed text.
    if (secret.size() > 3) {
      EXPECT_EQ(stored.find(secret), std::string::npos);
    }
    EXPECT_EQ(KTPrefsStorage::getValueString(key, "default", true), secret);
  }
  // A random nonce per value: the same secret seals differently each time.
  KTPrefsStorage::setValueString("again", "s3cr3t-password", true);
  // Sealing the same secret twice gives different stored texts.
  EXPECT_NE(KTPrefsStorage::getValueString("again", ""), KTPrefsStorage::getValueString("secret0", ""));

  const fs::path keyFile = KTPrefsStorage::secretKeyFile();
  EXPECT_EQ(keyFile, store()->file().parent_path() / "secrets.key");
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  // The key file must be owner read/write only (0600) and exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  for (const auto& line : printed.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  // Success prints nothing at all.
  EXPECT_TRUE(printed.lines().empty());
}

TEST_F(SettingsTest, TamperedOrForeignTextsGiveTheDefault) {
  KTPrefsStorage::setValueString("token", "abc123", true);
  std::string sealed = KTPrefsStorage::getValueString("token", "");
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"flipped ciphertext byte",
       [&] {
         std::string s = sealed;
         const std::size_t i = s.size() / 2;
         // Flips the middle character between A and B, so it always changes yet stays base64.
         s[i] = s[i] == 'A' ? 'B' : 'A';
         return s;
       }()},
      {"truncated", sealed.substr(0, sealed.size() - 4)},
      {"not base64", "ktv1:***"},
      {"stored in the clear", "abc123"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrintCapture printed;
    // Written without the flag, so the damaged text is stored as given.
    KTPrefsStorage::setValueString("token", c.stored, false);
    EXPECT_EQ(KTPrefsStorage::getValueString("token", "fallback", true), "fallback");
    const auto lines = printed.lines();
    // Each failed open prints exactly one line, naming the key in quotes and never the plaintext.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"token\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("abc123"), std::string::npos) << lines[0];
  }

  // A text sealed under another user's key does not open either.
  KTPrefsStorage::setValueString("token", sealed, false);
  ASSERT_EQ(KTPrefsStorage::getValueString("token", "", true), "abc123");
  // With the key file gone, the old sealed text no longer opens. Reading creates no key, but a new
  // write does, and the old text still fails under the new key.
  fs::remove(KTPrefsStorage::secretKeyFile());
  PrintCapture printed;
  EXPECT_EQ(KTPrefsStorage::getValueString("token", "fallback", true), "fallback");
  EXPECT_FALSE(fs::exists(KTPrefsStorage::secretKeyFile())) << "reading never creates a key";
  KTPrefsStorage::setValueString("other", "x", true);  // a new key is made for new secrets
  EXPECT_EQ(KTPrefsStorage::getValueString("token", "fallback", true), "fallback");
  EXPECT_EQ(KTPrefsStorage::getValueString("other", "", true), "x");
}

TEST_F(SettingsTest, DamagedKeyFileStoresNoSecret) {
  // Five bytes instead of 32: sealed writes must be refused, reported, and leave the file as it
  // is.
  ktvtest::writeFile(KTPrefsStorage::secretKeyFile(), "short");
  PrintCapture printed;
  KTPrefsStorage::setValueString("password", "hunter2", true);
  EXPECT_FALSE(store()->value("password")) << "a secret is never stored in the clear";
  EXPECT_FALSE(printed.lines().empty());
  for (const auto& line : printed.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_EQ(ktvtest::readFile(KTPrefsStorage::secretKeyFile()), "short")
      << "an existing key file is not replaced";
}

// Eight threads start together with no key file, each sealing its own secret. All eight must read
// back, so all used one key, and no ".tmp-" files may remain beside it.
TEST_F(SettingsTest, RacingFirstUsesCreateOneKey) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove(KTPrefsStorage::secretKeyFile());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        KTPrefsStorage::setValueString("r" + std::to_string(t), "secret " + std::to_string(t), true);
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(KTPrefsStorage::getValueString("r" + std::to_string(t), "lost", true),
                "secret " + std::to_string(t));
    }
    int leftovers = 0;
    for (const auto& e : fs::directory_iterator(KTPrefsStorage::secretKeyFile().parent_path())) {
      leftovers += e.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(leftovers, 0);
  }
}
