/*
 * Seals preference secrets with AES-256-GCM under a 32-byte key read from, or first created in, a
 * per-user key file. loadSecretKey() reads the file and, when asked and the file is absent,
 * creates it through a temporary file linked into place, so processes racing to create it agree on
 * one key. sealSecret() and openSecret() share the byte layout nonce | ciphertext | tag,
 * base64-encoded after a fixed prefix, and the same associated data, so text sealed here opens
 * only with the same key and constant.
 */
#include "settings/SecretBox.hpp"

#include "ktvantor/platform/Print.hpp"
#include "ktvantor/text/Base64.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace ktv::detail {
namespace {

constexpr std::string_view kPrefix = "ktv1:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds the sealed text to its purpose.
constexpr std::string_view kAad = "ktvantor prefs secret v1";

// Owns a descriptor and closes it on scope exit, so each early return below releases the file;
// copying is deleted so a descriptor is never closed twice.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Owns an OpenSSL cipher context; ctx may be null when allocation fails, and both callers check it
// before use.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
};

// Reads the whole key file: ENOENT -> nothing with errno set; anything but 32 bytes -> nothing.
std::optional<SecretKey> readKey(const fs::path& file, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes opening fail when the final path element is a symlink, instead of reading the
  // key through it.
  FileDescriptor f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) {
    // Only ENOENT counts as missing; any other open error is reported and never leads to creating
    // a new key.
    missing = errno == ENOENT;
    if (!missing)
      print("KTPrefsStorage: cannot read the secret key file " + file.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  SecretKey key{};
  std::size_t done = 0;
  std::uint8_t extra = 0;
  // Short reads are continued and EINTR retried; end of file or an error leaves done below 32.
  while (done < key.size()) {
    const ssize_t n = ::read(f.fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // After 32 bytes a further one-byte read must hit end of file, so a 33-byte file is rejected as
  // damaged as well as a 31-byte one.
  if (done != key.size() || ::read(f.fd, &extra, 1) != 0) {
    print("KTPrefsStorage: the secret key file " + file.string() + " is damaged; secrets cannot be used");
    return std::nullopt;
  }
  return key;
}

// Loops over partial writes and retries EINTR; a zero-length write counts as failure so the loop
// cannot spin.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<SecretKey> createKey(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    print("KTPrefsStorage: cannot create " + file.parent_path().string() + ": " + ec.message());
    return std::nullopt;
  }
  SecretKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    print("KTPrefsStorage: no random bytes for a secret key");
    return std::nullopt;
  }
  std::string tmp = file.string() + ".tmp-XXXXXX";
  // mkstemp() replaces the six X characters with a unique suffix and creates the file exclusively,
  // so no other process writes into this temporary.
  FileDescriptor f(::mkstemp(tmp.data()));  // mode 0600
  if (f.fd < 0) {
    print("KTPrefsStorage: cannot create a secret key file in " + file.parent_path().string() + ": " +
          std::strerror(errno));
    return std::nullopt;
  }
  ::fchmod(f.fd, 0600);
  // The key is flushed to disk before it gets its final name, so the name never points at an empty
  // or partial file after a crash.
  const bool written = writeAll(f.fd, key.data(), key.size()) && ::fsync(f.fd) == 0;
  // link() never replaces an existing file: the first process to link wins and the others read
  // its key.
  const int linked = written ? ::link(tmp.c_str(), file.c_str()) : -1;
  // errno is saved at once because unlink() below may overwrite it.
  const int linkErrno = errno;
  ::unlink(tmp.c_str());
  // EEXIST is not a failure: another process linked its key first and that key is read below.
  if (!written || (linked != 0 && linkErrno != EEXIST)) {
    print("KTPrefsStorage: cannot create the secret key file " + file.string() + ": " +
          std::strerror(written ? linkErrno : errno));
    return std::nullopt;
  }
  if (linked == 0) {
    // Syncing the directory makes the new name itself durable, not just the file contents.
    FileDescriptor dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return key;
  }
  bool missing = false;
  // Lost the race: the winner's file is read so every process seals with the same key.
  return readKey(file, missing);
}

}  // namespace

std::optional<SecretKey> loadSecretKey(const fs::path& keyFile, bool create) {
  bool missing = false;
  if (auto key = readKey(keyFile, missing)) return key;
  // A damaged or unreadable file is never replaced, since that would strand secrets sealed under
  // the old key.
  if (!missing || !create) return std::nullopt;
  return createKey(keyFile);
}

std::optional<std::string> sealSecret(const SecretKey& key, std::string_view plain) {
  // Layout of out: the first 12 bytes are the nonce, then ciphertext as long as the plaintext,
  // then the 16-byte tag; for a 5-byte text that is 12 + 5 + 16 = 33 bytes, which base64 turns
  // into 44 characters after the prefix.
  std::vector<std::uint8_t> out(kNonceSize + plain.size() + kTagSize);
  // A fresh random nonce per seal, used as the GCM IV below, keeps two seals of the same text from
  // matching.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) return std::nullopt;
  CipherContext c;
  int len = 0;
  // The associated data is fed through Update with a null output buffer, so it is authenticated
  // but not stored in out.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1) {
    return std::nullopt;
  }
  std::uint8_t* cipher = out.data() + kNonceSize;
  // An empty text skips the update; GCM still yields a tag, so an empty secret seals to 28 bytes.
  if (!plain.empty() &&
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  // GCM emits no bytes at Final, so the tag is written where ciphertext ends and the vector is
  // filled exactly.
  if (EVP_EncryptFinal_ex(c.ctx, cipher + plain.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + plain.size()) !=
          1) {
    return std::nullopt;
  }
  return std::string(kPrefix) + base64Encode(out);
}

std::optional<std::string> openSecret(const SecretKey& key, std::string_view sealed) {
  // Text without the prefix is rejected before decoding, so values stored in the clear give
  // nothing.
  if (sealed.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto bytes = base64Decode(sealed.substr(kPrefix.size()));
  // Anything shorter than nonce plus tag cannot be sealed output; exactly 28 bytes opens to an
  // empty string.
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t plainSize = bytes->size() - kNonceSize - kTagSize;
  auto* nonce = reinterpret_cast<std::uint8_t*>(bytes->data());
  std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t* tag = cipher + plainSize;
  std::string plain(plainSize, '\0');
  CipherContext c;
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1) {
    return std::nullopt;
  }
  if (plainSize > 0 && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                                         static_cast<int>(plainSize)) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  // The expected tag must be set before Final; Final then fails if the tag, key, nonce, ciphertext
  // or associated data do not match.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + plainSize, &tail) != 1) {
    // Decrypted bytes that failed authentication are wiped before the string is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace ktv::detail
