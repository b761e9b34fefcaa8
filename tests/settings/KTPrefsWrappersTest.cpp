/*
 * Tests for the settings property wrappers against a fresh standard store per test. KTDef values
 * are read from the store on each access and fall back to their default on a type mismatch.
 * KTPrefs values are kept as JSON text, and writes of text that is not UTF-8 are refused with a
 * printed message. The autosave variants' writes eventually reach the main database file, and
 * KTDefaultSettings saves and loads a whole struct under one key.
 */
#include <ktvantor/settings/KTDef.hpp>
#include <ktvantor/settings/KTDefaultSettings.hpp>
#include <ktvantor/settings/KTPrefs.hpp>
#include <ktvantor/settings/KTPrefsStorage.hpp>

#include "settings/SettingsTestSupport.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using ktv::KTAutosaveDef;
using ktv::KTAutosavePrefs;
using ktv::KTDef;
using ktv::KTPrefs;
using ktv::KTPrefsStorage;
using ktv::PlistValue;
using settingstest::SettingsTest;

namespace {

// A codable value: the to_json/from_json pair below lets KTPrefs turn it into JSON text and back,
// and the defaulted == lets EXPECT_EQ compare results.
struct Preset {
  std::string codec = "h264";
  int bitrate = 8000;
  friend bool operator==(const Preset&, const Preset&) = default;
};
void to_json(nlohmann::ordered_json& j, const Preset& p) {
  j = {{"codec", p.codec}, {"bitrate", p.bitrate}};
}
// at() throws on a missing key and get_to throws on a wrong type, so partial or mistyped JSON
// fails decoding rather than leaving fields half set.
void from_json(const nlohmann::ordered_json& j, Preset& p) {
  j.at("codec").get_to(p.codec);
  j.at("bitrate").get_to(p.bitrate);
}

// Derives from KTDefaultSettings with itself as the argument; the tests show save() and load()
// using the single key "KTSettableSettings".
struct AppSettings : ktv::KTDefaultSettings<AppSettings> {
  std::string theme = "dark";
  int quality = 3;
};
void to_json(nlohmann::ordered_json& j, const AppSettings& s) {
  j = {{"theme", s.theme}, {"quality", s.quality}};
}
void from_json(const nlohmann::ordered_json& j, AppSettings& s) {
  j.at("theme").get_to(s.theme);
  j.at("quality").get_to(s.quality);
}

// Each member binds a key to a default, so two Player objects read and write the same stored
// values.
struct Player {
  KTDef<double> volume{"player.volume", 0.8};
  KTDef<bool> loop{"player.loop", false};
  KTDef<std::optional<std::string>> lastClip{"player.lastClip", std::nullopt};
  KTDef<std::vector<std::string>> recent{"player.recent", {}};
  KTDef<std::map<std::string, int>> marks{"player.marks", {}};
  KTPrefs<Preset> preset{"player.preset", Preset{}};
};

// The value under `key` as the main database file alone holds it, without its write-ahead log.
std::optional<PlistValue> valueInMainFile(const fs::path& db, const std::string& key) {
  // Only the database file is copied into a separate folder, so a store opened on the copy sees
  // just the values already checkpointed into that file.
  ktvtest::TempDir copy;
  fs::copy_file(db, copy / "main.sqlite");
  return ktv::UserDefaults(copy / "main.sqlite").value(key);
}

}  // namespace

TEST_F(SettingsTest, DefReadsTheStoreEveryTimeAndFallsBackToItsDefault) {
  Player player;
  EXPECT_EQ(player.volume.wrappedValue(), 0.8);
  EXPECT_EQ(player.volume.key, "player.volume");
  // With no store given, the property uses the standard store, which the fixture points at the
  // test's own folder.
  EXPECT_EQ(player.volume.storage, store());

  player.volume = 0.25;
  EXPECT_EQ(static_cast<double>(player.volume), 0.25);
  EXPECT_EQ(store()->value("player.volume"), PlistValue(0.25));

  // No caching: a write through another path is seen at the next read.
  KTPrefsStorage::setValueDouble("player.volume", 0.5);
  EXPECT_EQ(player.volume.wrappedValue(), 0.5);
  Player other;
  EXPECT_EQ(other.volume.wrappedValue(), 0.5);

  // A stored value of another type gives the default.
  KTPrefsStorage::setValueString("player.volume", "loud");
  // The key now holds text, which is not a double, so the read gives the default 0.8 rather than
  // an error.
  EXPECT_EQ(player.volume.wrappedValue(), 0.8);

  // Booleans read what setValueBool stores.
  KTPrefsStorage::setValueBool("player.loop", true);
  EXPECT_TRUE(player.loop.wrappedValue());
  // An integer 2 is not read as a boolean, so the property falls back to its default false.
  KTPrefsStorage::setValueInt("player.loop", 2);
  EXPECT_FALSE(player.loop.wrappedValue());
}

TEST_F(SettingsTest, DefStoresOptionalsListsAndMaps) {
  Player player;
  EXPECT_EQ(player.lastClip.wrappedValue(), std::nullopt);
  player.lastClip = std::optional<std::string>("intro.mov");
  EXPECT_EQ(KTPrefsStorage::getValueString("player.lastClip", ""), "intro.mov");
  EXPECT_EQ(player.lastClip.wrappedValue(), "intro.mov");
  player.lastClip = std::optional<std::string>();
  // Assigning an empty optional removes the key instead of storing a null value.
  EXPECT_FALSE(store()->value("player.lastClip"));

  player.recent = std::vector<std::string>{"a.mov", "b.mov"};
  EXPECT_EQ(player.recent.wrappedValue(), (std::vector<std::string>{"a.mov", "b.mov"}));
  player.marks = std::map<std::string, int>{{"in", 10}, {"out", 99}};
  EXPECT_EQ(player.marks.wrappedValue(), (std::map<std::string, int>{{"in", 10}, {"out", 99}}));
  // A list holding a value of another type is not a list of texts.
  store()->set("player.recent", PlistValue::Array{"a.mov", 3});
  // One non-text element makes the whole list unreadable, so the result is the default empty list
  // rather than a partial list.
  EXPECT_TRUE(player.recent.wrappedValue().empty());

  // An integer that does not fit the property's type gives the default.
  KTDef<std::int8_t> small{"small", 7};
  // 300 lies outside the int8_t range of -128 to 127, so the read gives the default 7 instead of a
  // truncated value.
  store()->set("small", 300);
  EXPECT_EQ(small.wrappedValue(), 7);
}

TEST_F(SettingsTest, PrefsKeepCodableValuesAsJsonText) {
  Player player;
  EXPECT_EQ(player.preset.wrappedValue(), Preset{});
  player.preset = Preset{"prores", 120000};
  // ordered_json keeps the to_json member order, and the text is compact, with no spaces.
  EXPECT_EQ(store()->string("player.preset"), R"({"codec":"prores","bitrate":120000})");
  EXPECT_EQ(KTPrefsStorage::getValue("player.preset", Preset{}), (Preset{"prores", 120000}));
  // A numeric codec and a missing bitrate make from_json throw, and the wrapper returns Preset{}.
  KTPrefsStorage::setValueString("player.preset", "{\"codec\":1}");
  EXPECT_EQ(player.preset.wrappedValue(), Preset{});

  // A value with text that is not UTF-8 cannot be encoded: every writer keeps the stored value and
  // says so.
  const Preset bad{std::string("\xff\xfe", 2), 1};
  KTAutosavePrefs<Preset> autosaved{"autosaved.preset", Preset{}, 60};
  AppSettings settings;
  settings.theme = bad.codec;
  // Four write paths, one per key: each key is first set to "kept", and after the failed write it
  // must still hold "kept", with a printed line naming the key.
  const std::pair<std::string, std::function<void()>> writers[] = {
      {"player.preset", [&] { player.preset = bad; }},
      {"autosaved.preset", [&] { autosaved = bad; }},
      {"codable.preset", [&] { KTPrefsStorage::setValue("codable.preset", bad); }},
      {"KTSettableSettings", [&] { settings.save(); }},
  };
  for (const auto& [key, write] : writers) {
    SCOPED_TRACE(key);
    KTPrefsStorage::setValueString(key, "kept");
    settingstest::PrintCapture printed;
    write();
    EXPECT_EQ(store()->string(key), "kept");
    EXPECT_TRUE(printed.anyStartsWith("KTPrefsStorage: the value for key \"" + key))
        << ::testing::PrintToString(printed.lines());
  }
}

TEST_F(SettingsTest, AutosaveVariantsFoldWritesIntoTheMainFile) {
  KTAutosaveDef<std::string> title{"title", "untitled", 0.05};
  KTAutosavePrefs<Preset> preset{"preset", Preset{}, 0.05};
  EXPECT_EQ(title.autosaveInterval, 0.05);
  title = std::string("Holiday");
  preset = Preset{"vp9", 1};
  EXPECT_EQ(title.wrappedValue(), "Holiday");
  EXPECT_EQ(preset.wrappedValue(), (Preset{"vp9", 1}));
  // Writes land in the write-ahead log first; the timer checkpoints them into the database file.
  bool folded = false;
  // Polls up to 120 times at 25 ms each (about 3 s) until both values appear in the main file.
  for (int i = 0; i < 120 && !folded; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    folded = valueInMainFile(store()->file(), "title") == PlistValue("Holiday") &&
             valueInMainFile(store()->file(), "preset") == PlistValue(R"({"codec":"vp9","bitrate":1})");
  }
  EXPECT_TRUE(folded);
}

TEST_F(SettingsTest, DefaultSettingsSaveAndLoadUnderOneKey) {
  // Four failure cases: no key, empty text, truncated JSON and an integer; each makes load()
  // return nothing.
  EXPECT_FALSE(AppSettings::load());
  KTPrefsStorage::setValueString("KTSettableSettings", "");
  EXPECT_FALSE(AppSettings::load());
  KTPrefsStorage::setValueString("KTSettableSettings", "{\"theme\":");
  EXPECT_FALSE(AppSettings::load());
  KTPrefsStorage::setValueInt("KTSettableSettings", 4);
  EXPECT_FALSE(AppSettings::load());

  AppSettings s;
  s.theme = "light";
  s.quality = 5;
  s.save();
  // The whole struct is stored as one JSON text under the shared key.
  EXPECT_EQ(KTPrefsStorage::getValueString("KTSettableSettings", ""), R"({"theme":"light","quality":5})");
  const auto loaded = AppSettings::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->theme, "light");
  EXPECT_EQ(loaded->quality, 5);
}
