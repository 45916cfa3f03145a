// SHA-256 from the operating system, for the builds that have no libsodium (Windows: the CNG
// provider of bcrypt.dll). Only the Windows build implements it.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform {

// Writes the 32-byte SHA-256 digest of `bytes` into `digest` (resized to 32); false when the
// provider failed (the caller logs it).
bool sha256Digest(std::string_view bytes, std::string& digest);

}  // namespace ostrel::platform
