// SHA-256 through libsodium's crypto_hash_sha256, or on Windows (where the cross-build has no
// libsodium) through the platform's own provider.
#include "util/sha256.hpp"

#if defined(_WIN32)
#include "platform/sha256.hpp"
#else
#include <sodium.h>
#endif

#include "core/log.hpp"

namespace ostrel {

std::string sha256Of(std::string_view bytes) {
  std::string digest(32, '\0');
#if defined(_WIN32)
  if (!platform::sha256Digest(bytes, digest)) {
    logMessage("digest error - the system's SHA-256 provider failed\n");
    return std::string();
  }
#else
  // sodium_init may be called any number of times and from any thread; below 0 the library
  // cannot be used at all.
  static const int ready = sodium_init();
  if (ready < 0) {
    logMessage("digest error - libsodium did not start\n");
    return std::string();
  }
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#endif
  return digest;
}

}  // namespace ostrel
