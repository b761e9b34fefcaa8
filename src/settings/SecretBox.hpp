// Sealing of secret texts kept in the user-defaults store: AES-256-GCM under a per-user key file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ktv::detail {

using SecretKey = std::array<std::uint8_t, 32>;

// The key kept in `keyFile`. With `create`, a missing file is made: 32 random bytes written to a
// private temporary file (mode 0600) and linked into place, so that processes racing to create
// it all end up with the one key that won. Nothing (after one printed line, never the key) when
// the file cannot be read or made, or does not hold exactly 32 bytes; a missing file with
// `create` false gives nothing silently.
std::optional<SecretKey> loadSecretKey(const std::filesystem::path& keyFile, bool create);

// "ktv1:" + base64(12-byte random nonce | ciphertext | 16-byte tag). Nothing when encryption fails.
std::optional<std::string> sealSecret(const SecretKey& key, std::string_view plain);

// The text sealed in `sealed`; nothing when it is not in the sealed form or fails authentication.
std::optional<std::string> openSecret(const SecretKey& key, std::string_view sealed);

}  // namespace ktv::detail
