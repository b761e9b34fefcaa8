/*
 * Checks MurmurHash3 x64 128 against published values and the algorithm's own verification value,
 * then checks that feeding the hasher in pieces matches hashing all at once. File hashing is
 * compared with hashing the same bytes in memory, including read errors. Two segment schemes are
 * covered: smallHash hashes only the first and last segment of larger files, and parallelHash
 * concatenates every segment's hash in order. The rest covers safeInt64's saturating parse and the
 * numbers smallHashIntWSize64 makes from small hashes. Test data comes from mt19937 with fixed
 * seeds and is written to per-test temporary folders.
 */
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <vector>

namespace {

using ktv::Data;
using ktv::KTMurmurHash;
namespace fs = std::filesystem;

Data bytesOf(std::string_view s) {
  return Data(s.begin(), s.end());
}

// A fixed seed makes the same bytes every run; each byte is the low 8 bits of one generator
// output.
Data randomData(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Data d(size);
  for (auto& b : d) b = static_cast<std::uint8_t>(gen());
  return d;
}

// A failed ASSERT here ends only this helper, not the calling test.
void writeData(const fs::path& path, const Data& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good());
}

// Hashes a slice in place; offset + length must stay within data.
std::string hashOf(const Data& data, std::size_t offset, std::size_t length, std::uint32_t seed) {
  return KTMurmurHash::hash(std::span<const std::uint8_t>(data.data() + offset, length), seed);
}

// Values of the published MurmurHash3_x64_128 algorithm (the first one is the well-known
// 0xe34bbc7bbc071b6c / 0x7a433ca9c49a9347 of the fox sentence with seed 0).
TEST(KTMurmurHash, KnownValues) {
  std::string bytes31;
  for (int i = 0; i < 31; ++i) bytes31.push_back(static_cast<char>(i));
  const struct {
    std::string data;
    std::uint32_t seed;
    std::string expected;
  } cases[] = {
      {"The quick brown fox jumps over the lazy dog", 0, "16378391709484522348-8809951995912426311"},
      {"", 0, "0-0"},
      {"", 1, "5048724184180415669-5864299874987029891"},
      {"a", 0, "9607679276477937801-16624257681780017498"},
      {"abc", 0, "13012657714217449575-4297124817637354834"},
      {"abc", 42, "974194376405153750-8435366532673256752"},
      {"hello, world", 0, "3760413751763713166-5538508382530584909"},
      {"0123456789abcdef", 0, "5467490433528156583-9782763267945859290"},
      {"0123456789abcdefg", 0, "10246358950979434974-576729866477728494"},
      {"The quick brown fox jumps over the lazy dog", 0xffffffffU, "7573961055907389834-7241057065915954194"},
      {bytes31, 7, "303528245400696702-6529727485466763548"},
  };
  // The text form is h1 and h2 in decimal joined by a dash, which is why empty input with seed 0
  // gives "0-0".
  for (const auto& c : cases) {
    EXPECT_EQ(KTMurmurHash::hash(bytesOf(c.data), c.seed), c.expected)
        << c.data.size() << " bytes, seed " << c.seed;
  }
  const auto fox = KTMurmurHash::hash128(bytesOf("The quick brown fox jumps over the lazy dog"), 0);
  EXPECT_EQ(fox.h1, 0xe34bbc7bbc071b6cULL);
  EXPECT_EQ(fox.h2, 0x7a433ca9c49a9347ULL);
}

// The algorithm's own self-test: hash keys {}, {0}, {0,1}, ... {0..254} with seed 256 - length,
// hash the concatenated 16-byte results with seed 0; the first 4 bytes read 0x6384BA69.
TEST(KTMurmurHash, VerificationValueOfTheReferenceTestSuite) {
  // Round i hashes the first i bytes (0 to i-1) with seed 256 - i and appends h1 and then h2,
  // least significant byte first: 256 rounds of 16 bytes make 4096 bytes.
  Data key(256);
  Data all;
  for (int i = 0; i < 256; ++i) {
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    const auto h =
        KTMurmurHash::hash128(std::span<const std::uint8_t>(key.data(), static_cast<std::size_t>(i)),
                              static_cast<std::uint32_t>(256 - i));
    for (int b = 0; b < 8; ++b) all.push_back(static_cast<std::uint8_t>(h.h1 >> (8 * b)));
    for (int b = 0; b < 8; ++b) all.push_back(static_cast<std::uint8_t>(h.h2 >> (8 * b)));
  }
  const auto final = KTMurmurHash::hash128(all, 0);
  // The low 32 bits of h1 are the first four bytes of the result in little-endian order.
  EXPECT_EQ(static_cast<std::uint32_t>(final.h1 & 0xffffffffU), 0x6384BA69U);
}

TEST(KTMurmurHash, IncrementalFeedingMatchesOneShotAndSeedsDiffer) {
  const Data data = randomData(200, 1);
  std::mt19937 gen(2);
  // Every length from 0 to 200, split into random pieces of 0 to 20 bytes, including empty ones,
  // so pieces straddle the 16-byte blocks in many ways.
  for (std::size_t length = 0; length <= data.size(); ++length) {
    const auto whole = KTMurmurHash::hash128(std::span<const std::uint8_t>(data.data(), length), 9);
    ktv::MurmurHash3x64 hasher(9);
    std::size_t pos = 0;
    while (pos < length) {
      const std::size_t piece = std::min<std::size_t>(length - pos, gen() % 21);
      hasher.update(data.data() + pos, piece);
      pos += piece;
    }
    ASSERT_EQ(hasher.finish(), whole) << "length " << length;
  }
  EXPECT_NE(KTMurmurHash::hash(bytesOf("same data"), 1), KTMurmurHash::hash(bytesOf("same data"), 2));
}

TEST(KTMurmurHash, FileHashEqualsDataHashAndReadErrorsThrow) {
  ktvtest::TempDir dir;
  // Larger than one read chunk and not a multiple of 16, so chunk and block edges differ.
  const Data data = randomData((std::size_t{3} << 20) + 5, 3);
  writeData(dir / "big.bin", data);
  writeData(dir / "empty.bin", {});
  EXPECT_EQ(KTMurmurHash::hash(dir / "big.bin", 77), KTMurmurHash::hash(data, 77));
  EXPECT_EQ(KTMurmurHash::hash(dir / "empty.bin", 0), "0-0");

  // A missing file throws system_error; a folder opens but fails on read with is_a_directory.
  EXPECT_THROW((void)KTMurmurHash::hash(dir / "missing.bin", 0), std::system_error);
  try {
    (void)KTMurmurHash::hash(dir.path(), 0);  // opening a folder works, reading it fails
    ADD_FAILURE() << "reading a folder did not throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
}

// With segments of 1000, sizes up to 2000 give the whole hash; 3500 has n = 4, so the last segment
// starts at 3000 and holds 500 bytes, and 2001 has a last segment of a single byte.
TEST(KTMurmurHash, SmallHashCoversFirstAndLastSegment) {
  ktvtest::TempDir dir;
  const std::uint64_t seg = 1000;
  const struct {
    std::size_t size;
    bool whole;  // fewer than 3 segments: the whole file's hash
  } cases[] = {{0, true},    {1, true},     {999, true},   {1000, true},  {1001, true},
               {2000, true}, {2001, false}, {3000, false}, {3500, false}, {10000, false}};
  for (const auto& c : cases) {
    const Data data = randomData(c.size, static_cast<unsigned>(c.size));
    const fs::path file = dir / ("f" + std::to_string(c.size));
    writeData(file, data);
    const auto got = KTMurmurHash::smallHash(file, 5, seg);
    ASSERT_TRUE(got.has_value()) << c.size;
    if (c.whole) {
      EXPECT_EQ(*got, KTMurmurHash::hash(data, 5)) << c.size;
    } else {
      // Rounds up: the number of segments, counting a short last one.
      const std::size_t n = (c.size + seg - 1) / seg;
      const std::size_t lastStart = seg * (n - 1);
      EXPECT_EQ(*got, hashOf(data, 0, seg, 5) + hashOf(data, lastStart, c.size - lastStart, 5)) << c.size;
    }
  }
}

// The expected value hashes each segment in order, with a short final one: 1001 bytes in segments
// of 1000 give two hashes, the second over 1 byte.
TEST(KTMurmurHash, ParallelHashIsTheSegmentHashesInOrder) {
  ktvtest::TempDir dir;
  const struct {
    std::size_t size;
    std::uint64_t seg;
  } cases[] = {{1, 1000},      {1000, 1000},         {1001, 1000},
               {100000, 4096}, {37 * 1000 + 11, 37}, {(2 << 20) + 3, 1 << 20}};
  for (const auto& c : cases) {
    const Data data = randomData(c.size, static_cast<unsigned>(c.size + 1));
    const fs::path file = dir / "p.bin";
    writeData(file, data);
    std::string expected;
    for (std::size_t off = 0; off < c.size; off += c.seg) {
      expected += hashOf(data, off, std::min<std::size_t>(c.seg, c.size - off), 11);
    }
    // get() waits for the result, which is nullopt on failure.
    auto got = KTMurmurHash::parallelHash(file, 11, c.seg).get();
    ASSERT_TRUE(got.has_value()) << c.size;
    EXPECT_EQ(*got, expected) << c.size << " bytes in segments of " << c.seg;
  }
}

TEST(KTMurmurHash, MiddleChangeLeavesSmallHashAndChangesParallelHash) {
  ktvtest::TempDir dir;
  Data data = randomData(50000, 4);
  writeData(dir / "a.bin", data);
  // Byte 25000 is inside the middle segment of the five 10000-byte segments, which smallHash never
  // reads but parallelHash does.
  data[25000] ^= 0xff;
  writeData(dir / "b.bin", data);
  EXPECT_EQ(KTMurmurHash::smallHash(dir / "a.bin", 0, 10000),
            KTMurmurHash::smallHash(dir / "b.bin", 0, 10000));
  EXPECT_NE(KTMurmurHash::parallelHash(dir / "a.bin", 0, 10000).get(),
            KTMurmurHash::parallelHash(dir / "b.bin", 0, 10000).get());
}

TEST(KTMurmurHash, SegmentHashingWithoutAResult) {
  ktvtest::TempDir dir;
  writeData(dir / "empty.bin", {});
  writeData(dir / "x.bin", bytesOf("xyz"));

  // An empty file has no segments and gives an empty string, while a missing file or a segment
  // size of 0 gives nullopt.
  EXPECT_EQ(KTMurmurHash::parallelHash(dir / "empty.bin", 0, 10).get(), std::optional<std::string>(""));
  EXPECT_EQ(KTMurmurHash::parallelHash(dir / "missing.bin", 0, 10).get(), std::nullopt);
  EXPECT_EQ(KTMurmurHash::parallelHash(dir / "x.bin", 0, 0).get(), std::nullopt);
  EXPECT_EQ(KTMurmurHash::smallHash(dir / "missing.bin", 0, 10), std::nullopt);
  EXPECT_EQ(KTMurmurHash::smallHash(dir.path(), 0, 10), std::nullopt);  // a folder cannot be read

  // With a segment size of 0, smallHash also prints exactly one line, captured here.
  ktvtest::PrintCapture capture;
  EXPECT_EQ(KTMurmurHash::smallHash(dir / "x.bin", 0, 0), std::nullopt);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"n = nil"});
}

// Surrounding whitespace, a sign and leading zeros are accepted and out-of-range values clamp to
// max or min, but any text that is not a whole number gives 0, even when it starts with an
// overflowing number.
TEST(KTMurmurHash, SafeInt64SaturatesInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* text;
    std::int64_t expected;
  } cases[] = {
      {"0", 0},
      {"123", 123},
      {" 42\n", 42},
      {"+7", 7},
      {"-5", -5},
      {"000000000000000000000000012", 12},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999999999", kMin},
      {"", 0},
      {"-", 0},
      {"12a", 0},
      {"1 2", 0},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ktv::safeInt64(c.text), c.expected) << '"' << c.text << '"';
}

TEST(KTMurmurHash, SmallHashIntWSize64) {
  ktvtest::TempDir dir;
  writeData(dir / "empty.bin", {});
  writeData(dir / "x.bin", bytesOf("some content"));
  // "0-0" gives the digits "00", then the size "0": 0.
  EXPECT_EQ(ktv::smallHashIntWSize64(dir / "empty.bin", 0, 1000), 0);
  // A missing file gives nullopt rather than a number.
  EXPECT_EQ(KTMurmurHash::smallHashIntWSize64(dir / "missing.bin", 0, 1000), std::nullopt);
  // Distinct contents, sizes and segment layouts give distinct numbers.
  writeData(dir / "a.bin", bytesOf("a"));
  writeData(dir / "y.bin", bytesOf("some contenu"));
  writeData(dir / "long.bin", bytesOf(std::string(5000, 'z')));
  writeData(dir / "longer.bin", bytesOf(std::string(5001, 'z')));
  std::set<std::int64_t> numbers;
  // The five files differ in content, size or segment layout; none may give int64 max, the value
  // safeInt64 clamps to on overflow.
  for (const char* name : {"a.bin", "x.bin", "y.bin", "long.bin", "longer.bin"}) {
    const auto number = KTMurmurHash::smallHashIntWSize64(dir / name, 0, 1000);
    ASSERT_TRUE(number.has_value()) << name;
    EXPECT_GE(*number, 0) << name;
    EXPECT_NE(*number, std::numeric_limits<std::int64_t>::max()) << name;
    numbers.insert(*number);
  }
  EXPECT_EQ(numbers.size(), 5u);
  // The seed alone changes the number for the same file.
  EXPECT_NE(KTMurmurHash::smallHashIntWSize64(dir / "x.bin", 1, 1000),
            KTMurmurHash::smallHashIntWSize64(dir / "x.bin", 0, 1000));
}

}  // namespace
