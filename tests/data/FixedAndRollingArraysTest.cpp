/*
 * Tests for three containers. KTFixedSizeArray has a fixed capacity, refuses appends past it, and
 * its data() is the full byte buffer. KTArray2d packs rows of elements little-endian, with a set
 * number of bytes per element, and reads them back; an "empty element" supplies any bytes that are
 * not stored. RollingArray keeps the last N float samples and reports their minimum and maximum,
 * skipping NaN. Sizes whose byte count would overflow are refused.
 */
#include "ktvantor/data/KTArray2d.hpp"
#include "ktvantor/data/KTFixedSizeArray.hpp"
#include "ktvantor/data/RollingArray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <utility>

namespace {

TEST(KTFixedSizeArray, StopsAtCapacity) {
  // Capacity 3 of 4-byte elements: data() always holds 3 × 4 = 12 bytes, whatever the count.
  ktv::KTFixedSizeArray<std::int32_t> a(3);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(a.dataSize(), 4u);
  EXPECT_EQ(a.data().size(), 12u);
  EXPECT_TRUE(a.append(1));
  EXPECT_TRUE(a.append(2));
  EXPECT_TRUE(a.append(3));
  // The fourth append is refused and returns false.
  EXPECT_FALSE(a.append(4));
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(a.data().size(), 12u);
  a[1] = 20;
  EXPECT_EQ(a[1], 20);
  EXPECT_EQ(a.array(), (std::vector<std::int32_t>{1, 20, 3}));
  // Index 3 is past the capacity of 3, so get() throws.
  EXPECT_THROW((void)a.get(3), std::out_of_range);
}

TEST(KTFixedSizeArray, FloatArrayFromElements) {
  // Built from elements, the array is already full: its size and count are both 2.
  ktv::KTFixedSizeFloatArray f(std::vector<float>{0.5f, -1.0f});
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f.count(), 2u);
  EXPECT_FALSE(f.append(3.0f));
  EXPECT_EQ(f.array(), (std::vector<float>{0.5f, -1.0f}));
  // With size 0 every append fails and every index throws.
  ktv::KTFixedSizeFloatArray empty(0);
  EXPECT_FALSE(empty.append(1.0f));
  EXPECT_THROW((void)empty[0], std::out_of_range);
}

// Sizes whose byte count overflows are refused instead of allocating a wrapped-around size.
TEST(KTFixedSizeArray, RefusesSizesWhoseBytesOverflow) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // (kMax / 4 + 2) × 4 bytes exceeds size_t, so the constructor throws rather than allocating.
  EXPECT_THROW(ktv::KTFixedSizeFloatArray(kMax / 4 + 2), std::length_error);
  EXPECT_THROW(ktv::KTFixedSizeArray<std::uint64_t>(kMax / 8 + 1), std::length_error);
  // A row size of (kMax / 2 + 1) × 2 bytes overflows, which KTArray2d rejects as invalid_argument.
  EXPECT_THROW((ktv::KTArray2d<std::uint16_t>(kMax / 2 + 1, 2)), std::invalid_argument);
  // Before the check this divided by a row size that had wrapped to 0.
  EXPECT_THROW((ktv::KTArray2d<std::uint16_t>(ktv::Data{1, 2}, 0, kMax / 2 + 1, 2)), std::invalid_argument);
  // One value above kMaxValues is refused.
  EXPECT_THROW(ktv::RollingArray(ktv::RollingArray::kMaxValues + 1), std::length_error);
  // One row of kMax / 2 + 1 bytes fits, but two such rows overflow, so data() throws once there
  // are two rows.
  ktv::KTArray2d<std::uint8_t> wide(1, kMax / 2 + 1);
  wide.append({1});
  wide.append({2});
  EXPECT_THROW((void)wide.data(), std::length_error);
}

TEST(KTArray2d, BytesRoundTrip) {
  // 3 elements per row, 2 bytes per element.
  ktv::KTArray2d<std::uint16_t> table(3, 2);
  EXPECT_TRUE(table.isEmpty());
  table.append({1, 2, 3});
  table.append({0x0102, 0xfffe, 0});
  EXPECT_EQ(table.count(), 2u);
  EXPECT_EQ(table[1], (std::vector<std::uint16_t>{0x0102, 0xfffe, 0}));
  const auto bytes = table.data();
  // Little-endian: 0x0102 is stored as 02 01 and 0xfffe as fe ff.
  EXPECT_EQ(bytes, (ktv::Data{1, 0, 2, 0, 3, 0, 2, 1, 0xfe, 0xff, 0, 0}));
  const ktv::KTArray2d<std::uint16_t> back(bytes, 0, 3, 2);
  EXPECT_EQ(back.elements(), table.elements());
  // A row of the wrong length throws, and so does row index 2 when only two rows exist.
  EXPECT_THROW(table.append({1, 2}), std::invalid_argument);
  EXPECT_THROW((void)table[2], std::out_of_range);
}

TEST(KTArray2d, NarrowAndWideElements) {
  // One byte per element: the low byte is written, the rest comes from the empty element.
  ktv::KTArray2d<std::uint32_t> narrow(2, 1);
  // Only the low byte of each element is stored: 0x44 and 0x55.
  narrow.append({0x11223344, 0x55});
  EXPECT_EQ(narrow.data(), (ktv::Data{0x44, 0x55}));
  const ktv::KTArray2d<std::uint32_t> readBack(narrow.data(), 0xAB000000, 2, 1);
  // The upper three bytes come from the empty element 0xAB000000.
  EXPECT_EQ(readBack.elements(), (std::vector<std::uint32_t>{0xAB000044, 0xAB000055}));
  // More bytes than the element: zero padding, never reading or writing past it.
  ktv::KTArray2d<std::uint8_t> wide(1, 4);
  wide.append({7});
  // A 1-byte element in 4 bytes leaves 3 bytes of zero padding.
  EXPECT_EQ(wide.data(), (ktv::Data{7, 0, 0, 0}));
  EXPECT_EQ((ktv::KTArray2d<std::uint8_t>(wide.data(), 0, 1, 4).elements()), std::vector<std::uint8_t>{7});
}

TEST(KTArray2d, RejectsBadShapes) {
  // Zero elements per row or zero bytes per element are rejected.
  EXPECT_THROW((ktv::KTArray2d<int>(0, 4)), std::invalid_argument);
  EXPECT_THROW((ktv::KTArray2d<int>(2, 0)), std::invalid_argument);
  // 3 bytes is not a multiple of the 2-byte row, and 4 bytes is not a multiple of the 6-byte row.
  EXPECT_THROW((ktv::KTArray2d<std::uint16_t>(ktv::Data{1, 2, 3}, 0, 1, 2)), std::invalid_argument);
  EXPECT_THROW((ktv::KTArray2d<std::uint16_t>(ktv::Data{1, 2, 3, 4}, 0, 3, 2)), std::invalid_argument);
  // Empty data gives an empty table instead of an error.
  EXPECT_TRUE((ktv::KTArray2d<std::uint16_t>(ktv::Data{}, 0, 3, 2).isEmpty()));
}

TEST(RollingArray, KeepsTheLastSamplesAndTheirRange) {
  // An empty ring reports 0 for both its minimum and its maximum.
  ktv::RollingArray ring(3);
  EXPECT_EQ(ring.minValue(), 0);
  EXPECT_EQ(ring.maxValue(), 0);
  struct Step {
    float sample;
    std::vector<float> ordered;
    float min;
    float max;
  };
  // Capacity 3: adding 1 pushes out the oldest sample, 5. A NaN sample is held but left out of the
  // range, so {3, 2, NaN} has minimum 2 and maximum 3.
  const Step steps[] = {
      {5, {5}, 5, 5},           {-2, {5, -2}, -2, 5}, {7, {5, -2, 7}, -2, 7},
      {1, {-2, 7, 1}, -2, 7},   {3, {7, 1, 3}, 1, 7},  // the minimum left the ring
      {2, {1, 3, 2}, 1, 3},                            // so did the maximum
      {NAN, {3, 2, NAN}, 2, 3},
  };
  for (const auto& step : steps) {
    ring.add(step.sample);
    const auto ordered = ring.orderedValues();
    ASSERT_EQ(ordered.size(), step.ordered.size());
    for (std::size_t k = 0; k < ordered.size(); ++k) {
      if (std::isnan(step.ordered[k]))
        EXPECT_TRUE(std::isnan(ordered[k]));
      else
        EXPECT_EQ(ordered[k], step.ordered[k]) << "after " << step.sample;
    }
    EXPECT_EQ(ring.minValue(), step.min) << "after " << step.sample;
    EXPECT_EQ(ring.maxValue(), step.max) << "after " << step.sample;
  }
  EXPECT_EQ(ring.count(), 3u);
  // Seven samples in three slots leave the write position at 7 mod 3 = 1.
  EXPECT_EQ(ring.currentIndex(), 1u);
  ring.clear();
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_EQ(ring.maxValue(), 0);

  // Capacity 0 holds no samples at all.
  ktv::RollingArray none(0);
  none.add(1);
  EXPECT_EQ(none.count(), 0u);
}

TEST(RollingArray, RangeMatchesABruteForceModel) {
  // The range of the samples held, computed the slow way.
  const auto model = [](const std::vector<float>& held) {
    bool any = false;
    float lo = 0;
    float hi = 0;
    for (float v : held) {
      if (std::isnan(v)) continue;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
    return std::pair{lo, hi};
  };
  // A fixed seed makes the random signals repeat from run to run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-100, 100);
  const std::pair<const char*, std::function<float(int)>> signals[] = {
      {"random", [&](int) { return uniform(random); }},
      {"rising", [](int k) { return static_cast<float>(k); }},
      {"falling", [](int k) { return static_cast<float>(-k); }},
      {"sawtooth", [](int k) { return static_cast<float>(k % 13); }},
      {"few values", [&](int) { return static_cast<float>(random() % 3); }},
      {"with NaN", [&](int k) { return k % 4 == 0 ? NAN : uniform(random); }},
      {"mostly NaN", [&](int k) { return k % 9 == 0 ? static_cast<float>(k) : NAN; }},
  };
  // Capacity 1 is the smallest ring; 64 is far larger than the runs of the sawtooth and the
  // few-values signals.
  for (const std::size_t capacity : {1u, 2u, 5u, 64u}) {
    for (const auto& [name, signal] : signals) {
      ktv::RollingArray ring(capacity);
      for (int k = 0; k < 400; ++k) {
        ring.add(signal(k));
        // The range is checked against the model after every sample, not only at the end.
        const auto [lo, hi] = model(ring.orderedValues());
        ASSERT_EQ(ring.minValue(), lo) << name << ", capacity " << capacity << ", sample " << k;
        ASSERT_EQ(ring.maxValue(), hi) << name << ", capacity " << capacity << ", sample " << k;
      }
      // A copy goes on on its own.
      ktv::RollingArray copy = ring;
      copy.add(1000);
      EXPECT_EQ(copy.minValue(), model(copy.orderedValues()).first) << name;
      EXPECT_EQ(copy.maxValue(), 1000) << name;
      EXPECT_EQ(ring.minValue(), model(ring.orderedValues()).first) << name;
      // After clear() a single sample is both the minimum and the maximum.
      ring.clear();
      ring.add(-1);
      EXPECT_EQ(ring.minValue(), -1) << name;
      EXPECT_EQ(ring.maxValue(), -1) << name;
    }
  }
}

}  // namespace
