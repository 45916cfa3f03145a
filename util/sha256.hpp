// SHA-256 message digest (FIPS 180-4): the version 2 info hashes of torrents. The digest comes
// from a maintained library (libsodium; on Windows the system's CNG provider), not from here.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The 32 raw bytes of the SHA-256 digest of `bytes`; empty (with a log line) only when the
// library could not compute it.
std::string sha256Of(std::string_view bytes);

}  // namespace ostrel
