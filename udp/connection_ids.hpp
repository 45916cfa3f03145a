// Connection ids of the UDP protocol that cost no state and cannot be forged: an id is the
// keyed short hash (SipHash-2-4, libsodium's crypto_shorthash) of the client's address and
// port and of the two-minute window it was issued in. An id is accepted in the window it was
// issued in and the next one, so it lives two to four minutes; a client that cannot receive at
// its address never learns one, so nothing is sent to a forged sender address but the
// 16-byte connect reply.
#pragma once

#include <cstdint>

#include "platform/datagram.hpp"

namespace ostrel::udp {

class ConnectionIds {
 public:
  // The width of a window, in seconds.
  static constexpr std::int64_t kWindowSeconds = 120;
  static constexpr std::size_t kKeySize = 16;

  // Draws the key from the system's random source; valid() is false when that failed (logged).
  ConnectionIds();
  // A fixed key, for tests.
  explicit ConnectionIds(const unsigned char (&key)[kKeySize]);

  bool valid() const { return valid_; }
  // The id for `peer` at `nowSeconds` (any clock that only moves forward).
  std::uint64_t issue(const platform::PeerAddress& peer, std::int64_t nowSeconds) const;
  // True when `id` was issued to `peer` in the current or the previous window; compared in
  // constant time.
  bool check(std::uint64_t id, const platform::PeerAddress& peer, std::int64_t nowSeconds) const;

 private:
  std::uint64_t idOf(const platform::PeerAddress& peer, std::int64_t window) const;

  unsigned char key_[kKeySize] = {};
  bool valid_ = false;
};

}  // namespace ostrel::udp
