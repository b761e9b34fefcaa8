// Identifiers and message digests.
//
// - Digests of bytes and texts (MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512) in lowercase
//   hexadecimal (two digits a byte) or standard padded base64.
// - `KTId`: textual ids, numeric ids that never repeat across runs, digests of files, and digit
//   extraction from texts.
#pragma once

#include "ktvantor/platform/Types.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ktv {

// Digest algorithms, in this order.
enum class HashType : std::uint8_t { md5, sha1, sha224, sha256, sha384, sha512 };

// Text forms of a digest, in this order.
enum class HashOutputType : std::uint8_t { hex, base64 };

// The digest of the bytes in the requested text form.
[[nodiscard]] std::string digest(std::span<const std::uint8_t> data, HashType type,
                                 HashOutputType output = HashOutputType::hex);
[[nodiscard]] std::string digest(std::string_view text, HashType type,
                                 HashOutputType output = HashOutputType::hex);

// The digest of a file's contents, read in chunks. No result when the file cannot be opened or a
// read fails.
[[nodiscard]] std::optional<std::string> fileDigest(const std::filesystem::path& path, HashType type,
                                                    HashOutputType output = HashOutputType::hex);

// Lowercase hexadecimal digests of bytes.
[[nodiscard]] std::string md5(const Data& data);
[[nodiscard]] std::string sha1(const Data& data);
[[nodiscard]] std::string sha256(const Data& data);

// The decimal digits of the text's MD5 hex digest, in order (`md5Numbers`), and the same fitted to
// `to` characters as KTId::getNumbersToLength fits them.
[[nodiscard]] std::string md5Numbers(std::string_view text);
[[nodiscard]] std::string md5Numbers(std::string_view text, int to);

// The framework's identifier sources and digest helpers (static operations only).
//
// Numeric ids (`newIntId`, `newUInt64Id`) come from the "intId" counter of the user-defaults
// store: the process reserves blocks of 1000 ids with an atomic read-modify-write of the store,
// so ids never repeat across runs, threads or processes of the same application. Every operation
// may be called from any thread. File digests run one at a time on the
// "works.tarvo.ktid.md5FileQueue" queue and block the caller until done; the program-based ones
// also wait for the program to exit.
class KTId {
 public:
  KTId() = delete;

  // A new textual id.
  // - useCounter true: a per-process base of 24 lowercase hexadecimal characters (from a random
  //   UUID) followed by the process-wide call counter, zero-padded to 8 digits: 32 characters.
  //   `prefix` and `text` are not used.
  // - useCounter false: "<prefix>_" (nothing when the prefix is empty) followed by the MD5 hex of
  //   the process's first-call time, the application's path, a random number, `text` and the call
  //   counter.
  [[nodiscard]] static std::string newId(std::string_view prefix = {}, std::string_view text = {},
                                         bool useCounter = false);

  // Numeric ids from the "intId" counter (see the class comment). Both draw on the same counter.
  // If the store cannot be written, ids still never repeat within the process; the failure is
  // printed.
  [[nodiscard]] static std::int64_t newIntId();
  [[nodiscard]] static std::uint64_t newUInt64Id();

  // Lowercase hexadecimal MD5 of the text's UTF-8 bytes (32 characters).
  [[nodiscard]] static std::string md5(std::string_view text);

  // Lowercase hexadecimal MD5 of a file's contents. No result when the file cannot be read.
  [[nodiscard]] static std::optional<std::string> md5File(const std::filesystem::path& url);
  // The same, computed in this process or, with useBash, by the system's md5 program; the empty
  // text when the digest cannot be made.
  [[nodiscard]] static std::string fileMd5(const std::string& path, bool useBash);
  // md5File as a text; the empty text when the file cannot be read.
  [[nodiscard]] static std::string md5FileToString(const std::string& path);
  // Runs the system's md5 program ("/usr/bin/md5sum") on the file, which is passed as an argument
  // and never through a shell, and returns the digest it printed. No result when the program
  // fails or prints no digest.
  [[nodiscard]] static std::optional<std::string> calculateMD5WithCLI(const std::string& filePath);
  // Runs "openssl dgst -sha1" on the file and returns the 40-character hex digest it printed; the
  // empty text when the program fails (a missing file, for example) or prints no digest.
  [[nodiscard]] static std::string getSha1OfFile(const std::string& path);

  // Only the characters "0" to "9" of the text, in order ("a1b2c3" gives "123").
  [[nodiscard]] static std::string getNumbers(std::string_view text);
  // The digits of the text fitted to `l` characters: the first `l` digits when there are more,
  // left-padded with "0" when there are fewer (so the number keeps its value). No text counts as no
  // digits; `l` of 0 or below gives the empty text.
  [[nodiscard]] static std::string getNumbersToLength(std::optional<std::string_view> text, int l);
  // getNumbersToLength as a number (saturating at INT64_MAX beyond 18 digits; 0 for no digits).
  [[nodiscard]] static std::int64_t getNumbersToLengthN(std::optional<std::string_view> text, int l);
};

}  // namespace ktv
