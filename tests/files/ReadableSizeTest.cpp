// Readable sizes in the three forms, at every unit boundary.
#include "ktvantor/files/Files.hpp"

#include <gtest/gtest.h>

namespace {

struct SizeCase {
  std::int64_t bytes;
  const char* longForm;
  const char* shortForm;
  const char* superShortForm;
};

// Boundaries of each unit, the documented examples, and sizes where the short form's single
// precision and truncation differ from the long form's rounding (1999, 9999, 999999999).
const SizeCase kCases[] = {
    {0, "0 bytes", "0 B", "0b"},
    {-5, "-5 bytes", "-5 B", "-5b"},
    {1000, "1000 bytes", "1000 B", "1000b"},
    {1001, "1.0 kbytes", "1.0 kB", "1k"},
    {1100, "1.1 kbytes", "1.1 kB", "1k"},
    {1500, "1.5 kbytes", "1.5 kB", "1k"},
    {1999, "2.0 kbytes", "1.9 kB", "1k"},
    {4100, "4.1 kbytes", "4.1 kB", "4k"},
    {9999, "10.0 kbytes", "9.9 kB", "9k"},
    {10000, "10.0 kbytes", "10 kB", "10k"},
    {15000, "15.0 kbytes", "15 kB", "15k"},
    {999999, "1000.0 kbytes", "999 kB", "999k"},
    {1000000, "1000.0 kbytes", "1000 kB", "1000k"},
    {1000001, "1.0 Mbytes", "1.0 MB", "1M"},
    {9999999, "10.0 Mbytes", "9.9 MB", "9M"},
    {999999999, "1000.0 Mbytes", "1000 MB", "999M"},
    {1000000000, "1000.0 Mbytes", "1000 MB", "1000M"},
    {1000000001, "1.0 Gbytes", "1.0 GB", "1G"},
    {2500000000, "2.5 Gbytes", "2.5 GB", "2G"},
    {1000000000000, "1000.0 Gbytes", "1000 GB", "1000G"},
    {1000000000001, "1.00 Tbytes", "1.0 TB", "1T"},
    {1500000000000, "1.50 Tbytes", "1.5 TB", "1T"},
    {12345678901234, "12.35 Tbytes", "12 TB", "12T"},
};

TEST(ReadableSize, AllFormsAtEveryBoundary) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ktv::fu_getReadableFileSizeBySize(c.bytes), c.longForm);
    EXPECT_EQ(ktv::fu_getReadableFileSizeBySizeShort(c.bytes), c.shortForm);
    EXPECT_EQ(ktv::fu_getReadableFileSizeBySizeSuperShort(c.bytes), c.superShortForm);
  }
}

}  // namespace
