// MD5 message digest (RFC 1321): user password digests and the tracker link's authentication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Incremental MD5: init (or reset), feed bytes in any number of pieces, finish.
class Md5 {
 public:
  Md5() { init(); }
  ~Md5() { wipe(); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void init();
  void reset() { init(); }

  void update(const void* data, std::size_t length);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The 16 raw digest bytes. The context is wiped afterwards and starts a new digest.
  std::string finish();

 private:
  void transform(const std::uint8_t block[64]);
  void wipe();

  std::uint32_t state_[4];
  std::uint64_t bitCount_;
  std::uint8_t buffer_[64];
};

// The 16 raw bytes of the MD5 digest of `bytes`.
std::string md5Of(std::string_view bytes);

}  // namespace ostrel
