/*
 * Builds a random version-4 UUID string in upper-case hex from two 64-bit draws of a per-thread
 * Mersenne Twister seeded once from std::random_device.
 */
#include "ktvantor/platform/Uuid.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

namespace ktv {

std::string newUuidString() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t hi = engine();
  std::uint64_t lo = engine();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;              // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
  // 36 characters plus the terminating null that snprintf writes.
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace ktv
