// SHA-1 message digest (FIPS 180-1): the info hashes of torrents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Incremental SHA-1: reset, feed bytes in any number of pieces, finish; then digest() or
// report() give the result until the next finish.
class Sha1 {
 public:
  // report() types.
  static constexpr int kReportHex = 0;
  static constexpr int kReportDigits = 1;

  Sha1() { reset(); }
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void reset();

  void update(const void* data, std::size_t length);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // Completes the digest and gives its 20 raw bytes. The running context is wiped and a new
  // digest begins; the result stays readable through digest() and report().
  std::string finish();

  // The 20 raw bytes of the last finished digest (all zero before the first finish).
  std::string digest() const;

  // kReportHex: 40 lower-case hexadecimal digits; kReportDigits: the 20 bytes in decimal,
  // separated by single spaces; any other type: "Error: Unknown report type!".
  std::string report(int type) const;

 private:
  void transform(const std::uint8_t block[64]);
  void wipeContext();

  std::uint32_t state_[5];
  std::uint64_t bitCount_;
  std::uint8_t buffer_[64];
  std::uint8_t digest_[20] = {};
};

// The 20 raw bytes of the SHA-1 digest of `bytes`.
std::string sha1Of(std::string_view bytes);

}  // namespace ostrel
