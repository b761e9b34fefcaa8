// Content fingerprints with MurmurHash3 (x64, 128-bit).
//
// Every operation here gives its result in one text form: the first 64-bit half of the hash in
// unsigned decimal, "-", the second half in unsigned decimal ("0-0" for empty data with seed 0).
// Both halves start at the 32-bit seed. The hash is not cryptographic: it tells contents apart,
// it does not protect them.
//
// Files are read in chunks of at most 1 MiB; no operation holds a whole file in memory.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ktv {

// The two 64-bit halves of a MurmurHash3 x64 128-bit hash.
struct Murmur128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;

  // "<h1>-<h2>" in unsigned decimal.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Murmur128&, const Murmur128&) = default;
};

// Incremental MurmurHash3 x64 128-bit: feeding the bytes in pieces of any size gives the same
// hash as feeding them at once. Not thread-safe; one object per stream of bytes.
class MurmurHash3x64 {
 public:
  explicit MurmurHash3x64(std::uint32_t seed = 0) noexcept : h1_(seed), h2_(seed) {}

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(const void* data, std::size_t size) noexcept {
    update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
  }
  // The hash of every byte fed so far. The object stays usable: more bytes may follow.
  [[nodiscard]] Murmur128 finish() const noexcept;

 private:
  std::uint64_t h1_;
  std::uint64_t h2_;
  std::uint64_t length_ = 0;
  std::uint8_t pending_[16] = {};
  std::size_t pendingSize_ = 0;
};

// MurmurHash fingerprints of data and files (static operations only).
//
// Segment-based file hashing views a file as consecutive segments of `segmentSize` bytes, the last
// one possibly shorter. Threading: every operation may be called from any thread; `parallelHash`
// spreads its segments over the global concurrent queue and never blocks the caller. Blocking:
// the file operations other than `parallelHash` read on the caller's thread.
class KTMurmurHash {
 public:
  KTMurmurHash() = delete;

  // The hash of the bytes.
  [[nodiscard]] static Murmur128 hash128(std::span<const std::uint8_t> data, std::uint32_t seed);
  [[nodiscard]] static std::string hash(std::span<const std::uint8_t> data, std::uint32_t seed);
  [[nodiscard]] static std::string hash(const Data& data, std::uint32_t seed) {
    return hash(std::span<const std::uint8_t>(data), seed);
  }

  // The hash of a file's whole contents (a path, never the text to hash). Throws
  // std::system_error when the file cannot be opened or a read fails (a folder, for example).
  [[nodiscard]] static std::string hash(const std::filesystem::path& url, std::uint32_t seed);

  // The hash text of every segment, computed concurrently on all cores and joined in segment
  // order with nothing between them. A segment that cannot be read is left out; an empty file
  // gives the empty text. No result when the file cannot be opened or `segmentSize` is 0.
  [[nodiscard]] static std::future<std::optional<std::string>> parallelHash(const std::filesystem::path& url,
                                                                            std::uint32_t seed,
                                                                            std::uint64_t segmentSize);

  // A cheap fingerprint of a large file. With fewer than 3 segments: the whole file's hash.
  // Otherwise the first segment's hash text immediately followed by the last segment's (the
  // segment that starts at segmentSize * (N - 1), shorter when the file size is not a multiple of
  // segmentSize); bytes in between do not count. No result when the file cannot be opened or read;
  // when the number of segments cannot be determined (size unknown, segmentSize 0) it prints
  // "n = nil" and gives no result.
  [[nodiscard]] static std::optional<std::string> smallHash(const std::filesystem::path& url,
                                                            std::uint32_t seed, std::uint64_t segmentSize);

  // `smallHash` as a number: the decimal digits of its text followed by the file size in bytes
  // (9999 when the size cannot be read), read as one decimal number modulo 9223372036854775783
  // (the largest prime below 2^63). A hash text has far more digits than a 64-bit integer holds;
  // the modulus keeps every digit counting (a saturating conversion would give the same number for
  // nearly every file), and a digit string that fits a signed 64-bit integer keeps its value.
  // Never negative. No result when `smallHash` gives none.
  [[nodiscard]] static std::optional<std::int64_t> smallHashIntWSize64(const std::filesystem::path& url,
                                                                       std::uint32_t seed,
                                                                       std::uint64_t segmentSize);
};

// The same as KTMurmurHash::smallHashIntWSize64, as an operation of file paths.
[[nodiscard]] std::optional<std::int64_t> smallHashIntWSize64(const std::filesystem::path& url,
                                                              std::uint32_t seed, std::uint64_t segmentSize);

// Converts a decimal text (surrounding white space allowed, an optional sign, then digits only) to
// a signed 64-bit integer. A value beyond the range saturates at INT64_MAX or INT64_MIN instead of
// overflowing; a text that is not such a number gives 0.
[[nodiscard]] std::int64_t safeInt64(std::string_view text) noexcept;

}  // namespace ktv
