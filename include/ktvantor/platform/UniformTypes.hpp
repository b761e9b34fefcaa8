// Uniform type lookup on Linux: the MIME type and the uniform type identifier of a file-name
// extension.
//
// A built-in table of common document and media types answers first (so answers do not vary from
// one machine to the next); other extensions are looked up in the system's /etc/mime.types (first
// mapping wins), read once per process. Extensions are compared without letter case and without a
// leading ".". Thread-safe; never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ktv::uniformtypes {

// The preferred MIME type ("image/jpeg"); nullopt when the extension is unknown.
[[nodiscard]] std::optional<std::string> mimeType(std::string_view extension);

// The uniform type identifier ("public.jpeg") of the built-in types; nullopt for the others.
[[nodiscard]] std::optional<std::string> typeIdentifier(std::string_view extension);

}  // namespace ktv::uniformtypes
