// Connection ids from a keyed short hash (udp/connection_ids.hpp).
#include "udp/connection_ids.hpp"

#include <sodium.h>

#include <cstring>

#include "core/log.hpp"
#include "platform/random.hpp"

namespace ostrel::udp {

// Ids are computed, not remembered: issue() hashes the peer and the current window number under
// the object's key, and check() repeats the hashing and compares. Both go through idOf(), so a
// change to the bytes hashed there affects the two alike. The key is set at construction and then
// stays, so ids do not carry over to an object with another key.
static_assert(ConnectionIds::kKeySize == crypto_shorthash_KEYBYTES);
static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));

ConnectionIds::ConnectionIds() {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result
  // counts as failure.
  valid_ = sodium_init() >= 0 && platform::systemRandomBytes(key_, sizeof key_);
  if (!valid_) {
    logMessage("udp error - no random key for connection ids (%s)\n", systemErrorText().c_str());
  }
}

ConnectionIds::ConnectionIds(const unsigned char (&key)[kKeySize]) {
  std::memcpy(key_, key, sizeof key_);
  valid_ = sodium_init() >= 0;
}

std::uint64_t ConnectionIds::idOf(const platform::PeerAddress& peer, std::int64_t window) const {
  // family (1) | address (16) | port (2) | window (8)
  unsigned char message[27] = {};
  message[0] = peer.family;
  std::memcpy(message + 1, peer.bytes, sizeof peer.bytes);
  message[17] = static_cast<unsigned char>(peer.port >> 8);
  message[18] = static_cast<unsigned char>(peer.port);
  // Shifted as unsigned because the window can be negative: in the first 120 seconds of the clock
  // check() asks for window -1, which is hashed as eight 0xff bytes.
  const auto value = static_cast<std::uint64_t>(window);
  for (int i = 0; i < 8; ++i) message[19 + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
  unsigned char hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, message, sizeof message, key_);
  std::uint64_t id = 0;
  std::memcpy(&id, hash, sizeof id);
  return id;
}

std::uint64_t ConnectionIds::issue(const platform::PeerAddress& peer,
                                   std::int64_t nowSeconds) const {
  return idOf(peer, nowSeconds / kWindowSeconds);
}

bool ConnectionIds::check(std::uint64_t id, const platform::PeerAddress& peer,
                          std::int64_t nowSeconds) const {
  // An id issued at second 119 belongs to window 0 and passes up to second 239; at 240 the windows
  // tried are 2 and 1.
  const std::int64_t window = nowSeconds / kWindowSeconds;
  const std::uint64_t current = idOf(peer, window);
  const std::uint64_t previous = idOf(peer, window - 1);
  // Both compared, in constant time, so the time taken tells nothing about either.
  const bool inCurrent = sodium_memcmp(&id, &current, sizeof id) == 0;
  const bool inPrevious = sodium_memcmp(&id, &previous, sizeof id) == 0;
  return inCurrent | inPrevious;
}

}  // namespace ostrel::udp
