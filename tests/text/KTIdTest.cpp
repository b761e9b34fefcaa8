/*
 * Tests the digest and identifier helpers: known MD5 and SHA digests of texts, byte vectors and
 * files, digests computed by external programs for awkward file names, digit extraction, generated
 * ids, the Splhash scrambling table, and the JSON coding of KTUniqueId and KTIdManager. Digests of
 * files are checked against the same bytes hashed in memory. Uniqueness tests call the generators
 * from several threads at once through collectFromThreads and then compare the set size with the
 * number of values drawn.
 */
#include "ktvantor/text/KTId.hpp"
#include "ktvantor/text/KTIdManager.hpp"
#include "ktvantor/text/KTUniqueId.hpp"
#include "ktvantor/text/Splhash.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using ktv::Data;
using ktv::HashOutputType;
using ktv::HashType;
using ktv::KTId;
namespace fs = std::filesystem;

// Accepts only 0-9 and a-f, so uppercase hex fails; an empty string passes because all_of holds on
// an empty range.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies the text's bytes so the Data overloads can be checked against the string overloads on the
// same input.
Data bytesOf(std::string_view s) {
  return Data(s.begin(), s.end());
}

// Runs `perThread` on `threads` threads at once and returns every value they produced.
template <class F>
std::vector<std::string> collectFromThreads(int threads, int perThread, F make) {
  // Each thread appends only to its own vector, so no lock is needed; the vectors are merged after
  // every join.
  std::vector<std::vector<std::string>> parts(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) parts[static_cast<std::size_t>(t)].push_back(make());
    });
  }
  for (auto& th : pool) th.join();
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// FIPS 180 / RFC 1321 values.
TEST(KTIdDigest, KnownDigestsOfTexts) {
  // Each row is checked through both the string and the byte-vector overload of digest, so the two
  // must agree for every type and output form.
  const struct {
    std::string text;
    HashType type;
    HashOutputType output;
    std::string expected;
  } cases[] = {
      {"", HashType::md5, HashOutputType::hex, "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", HashType::md5, HashOutputType::hex, "900150983cd24fb0d6963f7d28e17f72"},
      {"abc", HashType::sha1, HashOutputType::hex, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abc", HashType::sha224, HashOutputType::hex,
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"abc", HashType::sha256, HashOutputType::hex,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", HashType::sha384, HashOutputType::hex,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"abc", HashType::sha512, HashOutputType::hex,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce8"
       "0e2a9ac94fa54ca49f"},
      {"abc", HashType::md5, HashOutputType::base64, "kAFQmDzST7DWlj99KOF/cg=="},
      {"", HashType::sha1, HashOutputType::base64, "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
      {"The quick brown fox jumps over the lazy dog", HashType::sha256, HashOutputType::base64,
       "16j7swfXgJRpypq8sAguT41WUeRtPNt2LQLQvzfJ5ZI="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ktv::digest(c.text, c.type, c.output), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(ktv::digest(bytesOf(c.text), c.type, c.output), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(KTId::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The two bytes of é in UTF-8 are hashed exactly as they are given.
  EXPECT_EQ(KTId::md5("h\xc3\xa9llo"), "be50e8478cf24ff3595bc7307fb91b50");  // UTF-8 bytes
  EXPECT_EQ(ktv::md5(bytesOf("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ktv::sha1(bytesOf("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ktv::sha256(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KTIdDigest, FileDigestsAndUnreadableFiles) {
  ktvtest::TempDir dir;
  // Random bytes from a fixed seed, so every run writes the same file.
  Data big((std::size_t{2} << 20) + 3);  // more than one read chunk
  std::mt19937 gen(1);
  for (auto& b : big) b = static_cast<std::uint8_t>(gen());
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  ktvtest::writeFile(dir / "abc.txt", "abc");
  const std::string bigPath = (dir / "big.bin").string();

  // Each file function must return the same digest as the bytes hashed in memory.
  EXPECT_EQ(KTId::md5File(dir / "big.bin"), ktv::md5(big));
  EXPECT_EQ(KTId::fileMd5(bigPath, false), ktv::md5(big));
  EXPECT_EQ(KTId::md5FileToString(bigPath), ktv::md5(big));
  EXPECT_EQ(ktv::fileDigest(dir / "big.bin", HashType::sha512), ktv::digest(big, HashType::sha512));
  EXPECT_EQ(ktv::fileDigest(dir / "abc.txt", HashType::md5, HashOutputType::base64),
            "kAFQmDzST7DWlj99KOF/cg==");

  // Both a missing path and a folder fail: functions returning optional give nullopt, and
  // functions returning string give an empty string.
  for (const fs::path& bad : {dir / "missing", dir.path()}) {
    EXPECT_EQ(KTId::md5File(bad), std::nullopt) << bad;
    EXPECT_EQ(KTId::fileMd5(bad.string(), false), "") << bad;
    EXPECT_EQ(KTId::md5FileToString(bad.string()), "") << bad;
    EXPECT_EQ(ktv::fileDigest(bad, HashType::sha1), std::nullopt) << bad;
  }
}

TEST(KTIdDigest, ProgramDigestsTakeAnyFileNameAsData) {
  ktvtest::TempDir dir;
  // Names that a shell or an option parser would misread.
  const fs::path names[] = {dir / "plain.txt", dir / "-starts-with-dash", dir / "sp ace; $(touch pwned) `x`",
                            dir / "back\\slash", dir / "new\nline"};
  for (const auto& path : names) {
    ktvtest::writeFile(path, "abc");
    EXPECT_EQ(KTId::calculateMD5WithCLI(path.string()), "900150983cd24fb0d6963f7d28e17f72") << path;
    EXPECT_EQ(KTId::fileMd5(path.string(), true), "900150983cd24fb0d6963f7d28e17f72") << path;
    EXPECT_EQ(KTId::getSha1OfFile(path.string()), "a9993e364706816aba3e25717850c26c9cd0d89d") << path;
  }
  // Neither the working directory nor the temporary folder has a file called pwned, so the command
  // text inside the name never ran.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // A failing program gives no digest rather than the tail of its error text.
  EXPECT_EQ(KTId::calculateMD5WithCLI((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(KTId::fileMd5((dir / "missing").string(), true), "");
  EXPECT_EQ(KTId::getSha1OfFile((dir / "missing").string()), "");
}

TEST(KTIdNumbers, DigitsAndFitting) {
  EXPECT_EQ(KTId::getNumbers("a1b2c3"), "123");
  EXPECT_EQ(KTId::getNumbers("no digits"), "");
  EXPECT_EQ(KTId::getNumbers("\xd9\xa3 7"), "7");  // only ASCII digits count

  // Short digit strings are padded with zeros on the left ("123" to 5 gives "00123"), long ones
  // keep their first l digits ("12345678" to 4 gives "1234"), absent text gives l zeros, and l of
  // zero or less gives "".
  const struct {
    std::optional<std::string_view> text;
    int l;
    std::string expected;
  } cases[] = {
      {"a1b2c3", 5, "00123"}, {"a1b2c3", 3, "123"}, {"12345678", 4, "1234"}, {std::nullopt, 3, "000"},
      {"xyz", 2, "00"},       {"123", 0, ""},       {"123", -2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KTId::getNumbersToLength(c.text, c.l), c.expected) << c.text.value_or("(none)") << " " << c.l;
  }
  // The padded "00123" converts to 123; twenty nines exceed int64 and saturate to its maximum
  // instead of wrapping.
  EXPECT_EQ(KTId::getNumbersToLengthN("a1b2c3", 5), 123);
  EXPECT_EQ(KTId::getNumbersToLengthN(std::nullopt, 4), 0);
  EXPECT_EQ(KTId::getNumbersToLengthN("99999999999999999999", 20), std::numeric_limits<std::int64_t>::max());

  // d41d8cd98f00b204e9800998ecf8427e
  EXPECT_EQ(ktv::md5Numbers(""), "418980020498009988427");
  // The 21 digits of the empty digest cut to 5 give "41898"; asking for 25 pads them with four
  // leading zeros.
  EXPECT_EQ(ktv::md5Numbers("", 5), "41898");
  EXPECT_EQ(ktv::md5Numbers("", 25), "0000418980020498009988427");
}

// With the counter, prefix and name are ignored: 24 hex characters of a base shared by all calls,
// then 8 characters holding a number that grows.
TEST(KTIdNewId, CounterIdsShareOneBaseAndCount) {
  const std::string a = KTId::newId("ignored", "ignored", true);
  const std::string b = KTId::newId("", "", true);
  ASSERT_EQ(a.size(), 32U);
  ASSERT_EQ(b.size(), 32U);
  EXPECT_TRUE(isLowerHex(a.substr(0, 24))) << a;
  // With the dashes removed, index 12 holds a UUID's version digit.
  EXPECT_EQ(a[12], '4') << "the base comes from a version 4 UUID: " << a;
  EXPECT_EQ(a.substr(0, 24), b.substr(0, 24));
  // a was made before b, so its numeric suffix must be the smaller one.
  EXPECT_LT(std::stoull(a.substr(24)), std::stoull(b.substr(24)));
}

TEST(KTIdNewId, DigestIdsCarryThePrefix) {
  const std::string shared = KTId::newId("KTShare-App", "file.mov");
  // "KTShare-App_" is 12 characters, which is why the hex part starts at index 12.
  ASSERT_EQ(shared.size(), std::string("KTShare-App_").size() + 32);
  EXPECT_EQ(shared.rfind("KTShare-App_", 0), 0U);
  EXPECT_TRUE(isLowerHex(shared.substr(12)));
  const std::string plain = KTId::newId();
  EXPECT_EQ(plain.size(), 32U);
  EXPECT_TRUE(isLowerHex(plain));
}

TEST(KTIdNewId, IdsAreDistinctAcrossThreads) {
  for (bool useCounter : {true, false}) {
    // 8000 ids from the same prefix and name in each mode, so their distinctness cannot come from
    // the inputs.
    const auto ids = collectFromThreads(4, 2000, [&] { return KTId::newId("p", "same", useCounter); });
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
        << "useCounter " << useCounter;
  }
}

// All 95 characters from space to tilde must move, stay printable and land on 95 different
// characters, so the table is a permutation with no character left in place.
TEST(Splhash, ScramblesEveryKeyboardCharacterAndRestoresAnyText) {
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) printable.push_back(c);
  const std::string scrambled = ktv::Splhash::getHash(printable);
  std::set<char> seen;
  for (std::size_t i = 0; i < printable.size(); ++i) {
    EXPECT_NE(scrambled[i], printable[i]) << "left in place: " << printable[i];
    EXPECT_TRUE(scrambled[i] >= ' ' && scrambled[i] <= '~');
    seen.insert(scrambled[i]);
  }
  EXPECT_EQ(seen.size(), printable.size()) << "the table is not a permutation";

  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
  // All 256 byte values, UTF-8 text and the empty string must come back unchanged after a round
  // trip; bytes outside the printable range pass through as they are, as the last check shows.
  for (const std::string& text : {everyByte, std::string("caf\xc3\xa9 \xe2\x82\xac 12\n"), std::string()}) {
    EXPECT_EQ(ktv::Splhash::getPlain(ktv::Splhash::getHash(text)), text);
    EXPECT_EQ(ktv::cleanSplhash(ktv::getSplhash(text)), text);
  }
  // Stored scrambled strings depend on the table never changing.
  EXPECT_EQ(ktv::getSplhash("Hello, World 42!"), "!o77uYQ_u&7eQCgE");
  EXPECT_EQ(ktv::getSplhash("\xc3\xa9\n"), "\xc3\xa9\n");
}

// ordered_json keeps insertion order, so the dump lists appId, projectId and idList in that order;
// a missing projectId makes decoding throw.
TEST(KTUniqueId, CodedWithItsKeysInOrder) {
  const ktv::KTUniqueId value("app", "project 1", {"a", "b"});
  const nlohmann::ordered_json j = value;
  EXPECT_EQ(j.dump(), R"({"appId":"app","projectId":"project 1","idList":["a","b"]})");
  EXPECT_EQ(j.get<ktv::KTUniqueId>(), value);
  EXPECT_THROW((void)nlohmann::ordered_json::parse(R"({"appId":"a","idList":[]})").get<ktv::KTUniqueId>(),
               nlohmann::json::exception);
}

// newId increments first and then returns, so a fresh manager gives 1 and JSON stores the last id
// handed out; restoring 41 continues at 42.
TEST(KTIdManager, ObjectCounterIsCodedAndGoesOnWhereItStopped) {
  ktv::KTIdManager manager;
  EXPECT_EQ(manager.newId(), 1U);
  EXPECT_EQ(manager.newId(), 2U);
  const nlohmann::ordered_json j = manager;
  EXPECT_EQ(j.dump(), R"({"currentId":2})");

  ktv::KTIdManager restored;
  nlohmann::ordered_json::parse(R"({"currentId":41})").get_to(restored);
  EXPECT_EQ(restored.newId(), 42U);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"currentId":"x"})").get_to(restored),
               nlohmann::json::exception);

  ktv::KTIdManager shared;
  // 4 threads times 1000 ids give 4000 distinct values and a final currentId of 4000, so no
  // increment is lost.
  const auto ids = collectFromThreads(4, 1000, [&] { return std::to_string(shared.newId()); });
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4000U);
  EXPECT_EQ(shared.currentId(), 4000U);
}

}  // namespace
