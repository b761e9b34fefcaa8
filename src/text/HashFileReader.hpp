// Reading files for the hashing operations: an owned descriptor, positioned reads that survive
// interruptions and short reads, and chunked hashing of byte ranges.
#pragma once

#include "ktvantor/text/KTMurmurHash.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace ktv::detail {

// Largest read the hashing operations make at once.
inline constexpr std::size_t kHashChunkSize = std::size_t{1} << 20;

// A file opened for reading; closed when the object goes away.
class ReadOnlyFile {
 public:
  // Opens the file; `error()` is the errno of a failed open (0 when open).
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] int error() const { return error_; }
  // The size in bytes, or nothing when it cannot be read.
  [[nodiscard]] std::optional<std::uint64_t> size() const;

  // Reads up to buffer.size() bytes at `offset`, retrying interrupted and short reads. Returns the
  // number of bytes read (fewer only at the end of the file), or -1 with errno set on an error.
  [[nodiscard]] long long readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // Reads the next bytes from the current position, like readAt.
  [[nodiscard]] long long readNext(std::span<std::uint8_t> buffer) const;

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Feeds bytes [offset, offset + length) of the file to `hasher` in chunks, using `buffer` as
// scratch space. Stops early at the end of the file. Returns false on a read error.
[[nodiscard]] bool hashRange(const ReadOnlyFile& file, std::uint64_t offset, std::uint64_t length,
                             MurmurHash3x64& hasher, std::vector<std::uint8_t>& buffer);

}  // namespace ktv::detail
