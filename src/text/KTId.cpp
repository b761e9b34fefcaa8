/*
 * Identifier and digest helpers. Digests of memory and files go through an OpenSSL message-digest
 * context wrapped by Digester, and file contents are read in kHashChunkSize pieces through
 * ReadOnlyFile. newId builds either a per-process random base plus a call counter, or an MD5 of
 * process facts, a random number, the caller's text and that counter. The counter is only touched
 * on ktidQueue. Integer ids come from a persistent IdCounter, and the number helpers keep only the
 * decimal digits of a text.
 */
#include "ktvantor/text/KTId.hpp"

#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTMurmurHash.hpp"
#include "text/HashFileReader.hpp"
#include "text/IdCounter.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace ktv {
namespace {

const EVP_MD* evpOf(HashType type) {
  switch (type) {
    case HashType::md5:
      return EVP_md5();
    case HashType::sha1:
      return EVP_sha1();
    case HashType::sha224:
      return EVP_sha224();
    case HashType::sha256:
      return EVP_sha256();
    case HashType::sha384:
      return EVP_sha384();
    case HashType::sha512:
      return EVP_sha512();
  }
  // Reached only for a value outside the listed enumerators; such a value hashes as MD5.
  return EVP_md5();
}

// A digest computation; update() may be called any number of times before text().
class Digester {
 public:
  explicit Digester(HashType type) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), evpOf(type), nullptr) != 1) {
      throw std::runtime_error("digest initialisation failed");
    }
  }
  void update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1)
      throw std::runtime_error("digest update failed");
  }
  // Every OpenSSL failure is thrown as std::runtime_error, so callers such as digest() propagate
  // it rather than return an empty text.
  std::string text(HashOutputType output) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &size) != 1)
      throw std::runtime_error("digest finalisation failed");
    const std::span<const std::uint8_t> bytes(md, size);
    return output == HashOutputType::hex ? hexEncode(bytes) : base64Encode(bytes);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Serialises file digests, one at a time.
const DispatchQueue& md5FileQueue() {
  static const DispatchQueue queue("works.tarvo.ktid.md5FileQueue");
  return queue;
}

// Guards the process-wide call counter of newId.
const DispatchQueue& ktidQueue() {
  static const DispatchQueue queue("ktid");
  return queue;
}

std::uint64_t g_callCounter = 0;  // only touched on ktidQueue()

std::uint64_t nextCallCount() {
  return ktidQueue().sync([] { return ++g_callCounter; });
}

std::mt19937_64& randomEngine() {
  // One engine per thread, seeded once from std::random_device, so no locking is needed.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Lowercase hex of a fresh random (version 4) UUID, without hyphens.
std::string randomUuidHex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // When OpenSSL cannot supply random bytes, the low byte of each engine draw is used instead.
    for (auto& b : bytes) b = static_cast<unsigned char>(randomEngine()());
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the random-UUID layout.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return hexEncode(bytes);
}

// "y-MM-dd H:m:ss.SSSS" in local time.
std::string dateText(Date when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto sinceSecond = when - std::chrono::system_clock::from_time_t(t);
  long fraction =
      static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(sinceSecond).count() / 100);
  fraction = std::clamp(fraction, 0L, 9999L);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %d:%d:%02d.%04ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  return buf;
}

// The path of the running program, less a trailing bundle extension.
std::string applicationPathText() {
  std::string path = folders::executablePath().string();
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "app") == 0) {
    // A path ending in "app" loses its last seven characters; a shorter one becomes empty.
    path.resize(path.size() >= 7 ? path.size() - 7 : 0);
  }
  return path;
}

std::optional<std::string> fileDigestNow(const std::filesystem::path& path, HashType type,
                                         HashOutputType output) {
  const detail::ReadOnlyFile file(path);
  if (!file.isOpen()) return std::nullopt;
  Digester digester(type);
  std::vector<std::uint8_t> buffer(detail::kHashChunkSize);
  for (;;) {
    const long long n = file.readNext(buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digester.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digester.text(output);
}

}  // namespace

std::string digest(std::span<const std::uint8_t> data, HashType type, HashOutputType output) {
  Digester digester(type);
  digester.update(data.data(), data.size());
  return digester.text(output);
}

std::string digest(std::string_view text, HashType type, HashOutputType output) {
  Digester digester(type);
  digester.update(text.data(), text.size());
  return digester.text(output);
}

std::optional<std::string> fileDigest(const std::filesystem::path& path, HashType type,
                                      HashOutputType output) {
  // Unlike KTId::md5File, this does not pass through md5FileQueue, so calls may run concurrently.
  return fileDigestNow(path, type, output);
}

std::string md5(const Data& data) {
  return digest(std::span<const std::uint8_t>(data), HashType::md5);
}
std::string sha1(const Data& data) {
  return digest(std::span<const std::uint8_t>(data), HashType::sha1);
}
std::string sha256(const Data& data) {
  return digest(std::span<const std::uint8_t>(data), HashType::sha256);
}

std::string md5Numbers(std::string_view text) {
  return KTId::getNumbers(KTId::md5(text));
}
std::string md5Numbers(std::string_view text, int to) {
  return KTId::getNumbersToLength(KTId::md5(text), to);
}

std::string KTId::newId(std::string_view prefix, std::string_view text, bool useCounter) {
  // The call counter advances on every call, in both branches.
  const std::uint64_t count = nextCallCount();
  if (useCounter) {
    // Made once per process from 24 hex digits of one random UUID. The counter is appended padded
    // to eight digits: count 42 gives base + "00000042", 32 characters in all. Counts above
    // 99,999,999 make longer ids.
    static const std::string base = randomUuidHex().substr(0, 24);
    char digits[32];
    std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(count));
    return base + digits;
  }
  // Date and path are fixed at the first counter-free call; only the random number, the text and
  // the count vary between calls.
  static const std::string firstCallDate = dateText(std::chrono::system_clock::now());
  static const std::string appPath = applicationPathText();
  std::uniform_int_distribution<long> below(0, 12345677);
  std::string source = firstCallDate;
  source += ' ';
  source += appPath;
  source += ' ';
  source += std::to_string(below(randomEngine()));
  source += " #ktv# ";
  source += text;
  source += ' ';
  source += std::to_string(count);
  std::string id;
  if (!prefix.empty()) {
    id = prefix;
    id += '_';
  }
  // With the prefix "doc" the result is "doc_" followed by the MD5 text; an empty prefix adds
  // nothing.
  return id + md5(source);
}

std::int64_t KTId::newIntId() {
  // Ids stay far below INT64_MAX in practice; the cast keeps the same counter for both forms.
  return static_cast<std::int64_t>(newUInt64Id());
}

std::uint64_t KTId::newUInt64Id() {
  // Shares the key "intId" with newIntId and reserves 1000 ids per store update. For example, the
  // first call of a run whose store holds 5000 returns 5001.
  static detail::IdCounter counter("intId", 1000);
  return counter.next();
}

std::string KTId::md5(std::string_view text) {
  return digest(text, HashType::md5);
}

std::optional<std::string> KTId::md5File(const std::filesystem::path& url) {
  // md5FileQueue serialises whole-file MD5s, so only one runs at a time across threads.
  return md5FileQueue().sync([&] { return fileDigestNow(url, HashType::md5, HashOutputType::hex); });
}

std::string KTId::md5FileToString(const std::string& path) {
  return md5File(path).value_or(std::string());
}

std::string KTId::getNumbers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string KTId::getNumbersToLength(std::optional<std::string_view> text, int l) {
  // Keeps the first l digits or left-pads with zeros: "a1b2c3" gives "00123" for l = 5 and "12"
  // for l = 2. A missing text gives l zeros, and l <= 0 gives an empty string.
  if (l <= 0) return {};
  std::string digits = text ? getNumbers(*text) : std::string();
  const auto length = static_cast<std::size_t>(l);
  if (digits.size() > length) digits.resize(length);
  if (digits.size() < length) digits.insert(0, length - digits.size(), '0');
  return digits;
}

std::int64_t KTId::getNumbersToLengthN(std::optional<std::string_view> text, int l) {
  // The string holds only digits, so safeInt64 never sees a sign; twenty nines saturate at
  // INT64_MAX.
  return safeInt64(getNumbersToLength(text, l));
}

}  // namespace ktv
