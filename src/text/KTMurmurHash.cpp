/*
 * Streaming 128-bit Murmur hashing of memory and files. Bytes reach MurmurHash3x64::update either
 * directly or through ReadOnlyFile reads: whole-file through hashToEnd, or by byte range through
 * hashRange and hashSegment. finish() then yields a Murmur128, printed as "h1-h2". A file can be
 * hashed whole, split into fixed segments hashed on several threads and joined in order, or
 * sampled by its first and last segment. A saturating decimal parser and read helpers that retry
 * interrupted and short reads sit alongside.
 */
#include "ktvantor/text/KTMurmurHash.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "text/HashFileReader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ktv {
namespace {

constexpr std::uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t kC2 = 0x4cf5ad432745937fULL;

// Reads eight bytes as little-endian on any host, so the hash does not depend on byte order;
// memcpy allows unaligned input.
inline std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline std::uint64_t mixK1(std::uint64_t k1) noexcept {
  k1 *= kC1;
  k1 = std::rotl(k1, 31);
  return k1 * kC2;
}

inline std::uint64_t mixK2(std::uint64_t k2) noexcept {
  k2 *= kC2;
  k2 = std::rotl(k2, 33);
  return k2 * kC1;
}

inline std::uint64_t fmix64(std::uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Mixes whole 16-byte blocks into the state.
inline void mixBlocks(std::uint64_t& h1, std::uint64_t& h2, const std::uint8_t* p,
                      std::size_t blocks) noexcept {
  // Works on local copies and stores them back once. Each 16-byte block feeds its first eight
  // bytes into the first lane and its next eight into the second.
  std::uint64_t a = h1;
  std::uint64_t b = h2;
  for (std::size_t i = 0; i < blocks; ++i, p += 16) {
    a ^= mixK1(load64(p));
    a = std::rotl(a, 27);
    a += b;
    a = a * 5 + 0x52dce729;
    b ^= mixK2(load64(p + 8));
    b = std::rotl(b, 31);
    b += a;
    b = b * 5 + 0x38495ab5;
  }
  h1 = a;
  h2 = b;
}

// Little-endian value of up to 8 bytes.
inline std::uint64_t loadPartial(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  // Builds from the last byte down, so the bytes 01 02 03 give 0x030201.
  for (std::size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

std::string digitsOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Hash of bytes [offset, offset + length) of the file, or nothing on a read error.
std::optional<Murmur128> hashSegment(const detail::ReadOnlyFile& file, std::uint64_t offset,
                                     std::uint64_t length, std::uint32_t seed,
                                     std::vector<std::uint8_t>& buffer) {
  MurmurHash3x64 hasher(seed);
  // Each segment gets a fresh hasher with the same seed, so its hash depends only on its own
  // bytes; the caller's buffer is reused across segments.
  if (!detail::hashRange(file, offset, length, hasher, buffer)) return std::nullopt;
  return hasher.finish();
}

// Hash of everything from the current position to the end of the file, or nothing on a read error.
std::optional<Murmur128> hashToEnd(const detail::ReadOnlyFile& file, std::uint32_t seed,
                                   int* error = nullptr) {
  MurmurHash3x64 hasher(seed);
  std::vector<std::uint8_t> buffer(detail::kHashChunkSize);
  for (;;) {
    const long long n = file.readNext(buffer);
    if (n < 0) {
      // errno is taken straight after the failing read, before any other call can change it.
      if (error != nullptr) *error = errno;
      return std::nullopt;
    }
    if (n == 0) return hasher.finish();
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::optional<std::string> parallelHashNow(const std::filesystem::path& url, std::uint32_t seed,
                                           std::uint64_t segmentSize) {
  const detail::ReadOnlyFile file(url);
  if (!file.isOpen() || segmentSize == 0) return std::nullopt;
  const auto size = file.size();
  if (!size) return std::nullopt;
  // Ceiling division: 10 MiB in 4 MiB segments gives 3, the last one 2 MiB long. An empty file
  // gives 0 segments and an empty string rather than nothing.
  const std::uint64_t count = *size / segmentSize + (*size % segmentSize != 0 ? 1 : 0);
  if (count == 0) return std::string();

  std::vector<std::optional<std::string>> texts(count);
  std::atomic<std::uint64_t> next{0};
  auto worker = [&] {
    std::vector<std::uint8_t> buffer;
    // fetch_add hands each index to exactly one worker. readAt never moves the shared descriptor's
    // position, so the workers do not interfere with each other.
    for (std::uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      const std::uint64_t offset = i * segmentSize;
      const std::uint64_t length = std::min(segmentSize, *size - offset);
      // A segment whose read fails leaves its slot empty and adds nothing to the joined text,
      // which follows index order with no separator.
      if (auto h = hashSegment(file, offset, length, seed, buffer)) texts[i] = h->text();
    }
  };
  const std::uint64_t cores = std::max(1U, std::thread::hardware_concurrency());
  const std::uint64_t workers = std::min(count, cores);
  DispatchGroup group;
  const auto queue = DispatchQueue::global(QoS::userInitiated);
  // The calling thread is one of the workers, so only workers - 1 are dispatched. The wait must
  // come before the return because worker captures locals by reference.
  for (std::uint64_t w = 1; w < workers; ++w) queue.async(group, worker);
  worker();
  group.wait();

  std::string out;
  for (const auto& t : texts) {
    if (t) out += *t;
  }
  return out;
}

}  // namespace

std::string Murmur128::text() const {
  return std::to_string(h1) + "-" + std::to_string(h2);
}

void MurmurHash3x64::update(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // length_ counts every byte passed, including those still pending, and is mixed in by finish().
  length_ += n;
  // First completes a block left partly filled by an earlier call. For example, 10 bytes then 10
  // bytes store 10, take 6 to finish one block and leave 4 pending, so the way input is split
  // never changes the hash.
  if (pendingSize_ > 0) {
    const std::size_t take = std::min(n, sizeof pending_ - pendingSize_);
    std::memcpy(pending_ + pendingSize_, p, take);
    pendingSize_ += take;
    p += take;
    n -= take;
    if (pendingSize_ < sizeof pending_) return;
    mixBlocks(h1_, h2_, pending_, 1);
    pendingSize_ = 0;
  }
  const std::size_t blocks = n / 16;
  mixBlocks(h1_, h2_, p, blocks);
  p += blocks * 16;
  n -= blocks * 16;
  if (n > 0) {
    std::memcpy(pending_, p, n);
    pendingSize_ = n;
  }
}

// Works on copies of the state, so finishing does not end the stream: more update() calls may
// follow and finish() may be called again.
Murmur128 MurmurHash3x64::finish() const noexcept {
  std::uint64_t h1 = h1_;
  std::uint64_t h2 = h2_;
  // Pending bytes 9 to 15 go into the second lane, and the first eight or fewer into the first
  // lane.
  if (pendingSize_ > 8) h2 ^= mixK2(loadPartial(pending_ + 8, pendingSize_ - 8));
  if (pendingSize_ > 0) h1 ^= mixK1(loadPartial(pending_, std::min<std::size_t>(pendingSize_, 8)));
  h1 ^= length_;
  h2 ^= length_;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

Murmur128 KTMurmurHash::hash128(std::span<const std::uint8_t> data, std::uint32_t seed) {
  MurmurHash3x64 hasher(seed);
  hasher.update(data);
  return hasher.finish();
}

std::string KTMurmurHash::hash(std::span<const std::uint8_t> data, std::uint32_t seed) {
  return hash128(data, seed).text();
}

std::string KTMurmurHash::hash(const std::filesystem::path& url, std::uint32_t seed) {
  const detail::ReadOnlyFile file(url);
  if (!file.isOpen()) {
    // Unlike the other file functions, a failure here throws std::system_error carrying the errno
    // of the open or the read.
    throw std::system_error(file.error(), std::generic_category(), "cannot open " + url.string());
  }
  int error = 0;
  const auto h = hashToEnd(file, seed, &error);
  if (!h) throw std::system_error(error, std::generic_category(), "cannot read " + url.string());
  return h->text();
}

std::future<std::optional<std::string>> KTMurmurHash::parallelHash(const std::filesystem::path& url,
                                                                   std::uint32_t seed,
                                                                   std::uint64_t segmentSize) {
  // The promise is held in a shared_ptr because the dispatched lambda must be copyable; url is
  // copied so the task does not depend on the caller's object.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  DispatchQueue::global(QoS::userInitiated).async([promise, url, seed, segmentSize] {
    std::optional<std::string> value;
    try {
      value = parallelHashNow(url, seed, segmentSize);
    } catch (...) {
      value = std::nullopt;  // out of memory for the segment table: no result
    }
    promise->set_value(std::move(value));
  });
  return result;
}

std::optional<std::string> KTMurmurHash::smallHash(const std::filesystem::path& url, std::uint32_t seed,
                                                   std::uint64_t segmentSize) {
  const detail::ReadOnlyFile file(url);
  if (!file.isOpen()) return std::nullopt;
  const auto size = file.size();
  // An open failure returns nothing without a message; an unreadable size or a zero segment size
  // also prints a note.
  if (!size || segmentSize == 0) {
    print("n = nil");
    return std::nullopt;
  }
  const std::uint64_t count = *size / segmentSize + (*size % segmentSize != 0 ? 1 : 0);
  // Fewer than three segments means the whole file is hashed. Otherwise only the first and last
  // segments are hashed and their texts joined without a separator. For example, size 10 with
  // segment 4 gives 3 segments, hashed at 0 and at 8, where hashRange stops after the 2 remaining
  // bytes.
  if (count < 3) {
    const auto h = hashToEnd(file, seed);
    if (!h) return std::nullopt;
    return h->text();
  }
  std::vector<std::uint8_t> buffer;
  const auto first = hashSegment(file, 0, segmentSize, seed, buffer);
  const auto last = hashSegment(file, segmentSize * (count - 1), segmentSize, seed, buffer);
  if (!first || !last) return std::nullopt;
  return first->text() + last->text();
}

std::optional<std::int64_t> KTMurmurHash::smallHashIntWSize64(const std::filesystem::path& url,
                                                              std::uint32_t seed, std::uint64_t segmentSize) {
  const auto text = smallHash(url, seed, segmentSize);
  if (!text) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(url, ec);
  // The digits read as a decimal number modulo the largest prime below 2^63: every digit counts,
  // and a number that fits a signed 64-bit integer keeps its value.
  constexpr std::uint64_t kModulus = 9223372036854775783ULL;
  // a + b modulo kModulus, for a and b below it (no overflow: both are below 2^63).
  auto add = [](std::uint64_t a, std::uint64_t b) { return a >= kModulus - b ? a - (kModulus - b) : a + b; };
  std::uint64_t number = 0;
  // The file size is appended as decimal digits, or "9999" when it cannot be read: the text
  // "12-34" with size 56 reads as 123456.
  for (const char digit : digitsOnly(*text) + (ec ? std::string("9999") : std::to_string(size))) {
    std::uint64_t times10 = 0;
    // Ten modular additions stand in for multiplying by 10, which could overflow 64 bits.
    for (int i = 0; i < 10; ++i) times10 = add(times10, number);
    number = add(times10, static_cast<std::uint64_t>(digit - '0'));
  }
  return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> smallHashIntWSize64(const std::filesystem::path& url, std::uint32_t seed,
                                                std::uint64_t segmentSize) {
  return KTMurmurHash::smallHashIntWSize64(url, seed, segmentSize);
}

std::int64_t safeInt64(std::string_view text) noexcept {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign or empty text gives 0, and so does any non-digit below, even one that comes after
  // saturation.
  if (text.empty()) return 0;
  // Accumulate towards the sign's end of the range so that INT64_MIN is reachable.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    const int digit = c - '0';
    if (negative) {
      // Division truncates towards zero, which makes this check exact at the edge. For
      // "-9223372036854775808", the last step has value -922337203685477580, equal to (kMin + 8) /
      // 10, so it goes on and reaches INT64_MIN.
      if (value < (kMin + digit) / 10) {
        value = kMin;
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    } else if (value > (kMax - digit) / 10) {
      // Out-of-range input clamps, so twenty nines give INT64_MAX.
      value = kMax;
      saturated = true;
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

namespace detail {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) {
  do {
    // Retries an open interrupted by a signal; O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) error_ = errno;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> ReadOnlyFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {
// Fills the buffer with calls of `read(destination, size, bytesDoneSoFar)`, retrying interrupted
// and short reads; stops early at the end of the file.
template <class Read>
long long readFully(std::span<std::uint8_t> buffer, Read read) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // The callee gets the number of bytes done so far, so positioned reads carry on after what
    // earlier passes read.
    const ssize_t n = read(buffer.data() + done, buffer.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A read of 0 bytes means end of file: the count so far is returned, possibly short of the
    // buffer size.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}
}  // namespace

long long ReadOnlyFile::readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  return readFully(buffer, [&](std::uint8_t* to, std::size_t size, std::size_t done) {
    // pread leaves the descriptor's position alone, so concurrent readAt calls on one ReadOnlyFile
    // are independent.
    return ::pread(fd_, to, size, static_cast<off_t>(offset + done));
  });
}

long long ReadOnlyFile::readNext(std::span<std::uint8_t> buffer) const {
  // read moves the descriptor's position, so successive readNext calls continue one after another.
  return readFully(buffer,
                   [&](std::uint8_t* to, std::size_t size, std::size_t) { return ::read(fd_, to, size); });
}

bool hashRange(const ReadOnlyFile& file, std::uint64_t offset, std::uint64_t length, MurmurHash3x64& hasher,
               std::vector<std::uint8_t>& buffer) {
  // Grows the buffer to at most one chunk and never shrinks it, so a buffer reused across segments
  // is allocated only at its largest needed size.
  if (buffer.size() < std::min<std::uint64_t>(length, kHashChunkSize)) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kHashChunkSize)));
  }
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const long long n = file.readAt(offset, std::span<std::uint8_t>(buffer.data(), want));
    if (n < 0) return false;
    if (n == 0) break;  // the file ended early
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  // A file that ends early still counts as success, with fewer bytes hashed than were asked for.
  return true;
}

}  // namespace detail
}  // namespace ktv
