/*
 * Computes MD5 digests over input that arrives in pieces. update() passes the bytes through the
 * shared block framing, which calls transform() for each full 64-byte block and keeps the rest in
 * the buffer. transform() folds a block into the four state words, and finish() feeds the padding
 * through update() before it reads the digest out of them. Working data is cleared after use, and
 * finish() leaves the object ready for the next message.
 */
#include "util/md5.hpp"

#include "util/digest_blocks.hpp"

#include <cstring>

namespace ostrel {
namespace {

// `n` must be 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
constexpr std::uint32_t rotateLeft(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Chooses bit by bit: y where x is 1, z where x is 0.
constexpr std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (~x & z);
}
// The same choice with z as the selector: x where z is 1, y where z is 0.
constexpr std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & z) | (y & ~z);
}
constexpr std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x ^ y ^ z;
}
constexpr std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return y ^ (x | ~z);
}

// Per-step shift amounts and additive constants (floor(abs(sin(i + 1)) * 2^32)).
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

void Md5::init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bitCount_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

// Leaves the state words at zero, which is not a valid start, so init() must run before the object
// is used again.
void Md5::wipe() {
  // Volatile stores so that the compiler cannot drop the clearing of a dying context.
  volatile std::uint8_t* bytes = buffer_;
  for (std::size_t i = 0; i < sizeof buffer_; ++i) bytes[i] = 0;
  volatile std::uint32_t* words = state_;
  for (int i = 0; i < 4; ++i) words[i] = 0;
  bitCount_ = 0;
}

void Md5::transform(const std::uint8_t block[64]) {
  std::uint32_t x[16];
  // Assembles each word from bytes, lowest first, so the result does not depend on the machine's
  // byte order or on the alignment of `block`.
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<std::uint32_t>(block[i * 4]) |
           (static_cast<std::uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<std::uint32_t>(block[i * 4 + 2]) << 16) |
           (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // Four rounds of 16 steps. Each round reads all 16 words once in an order of its own: step 16
  // starts at word 1 (81 % 16), step 32 at word 5 (101 % 16) and step 48 at word 0.
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = F(b, c, d);
      g = i;
    } else if (i < 32) {
      f = G(b, c, d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = H(b, c, d);
      g = (3 * i + 5) % 16;
    } else {
      f = I(b, c, d);
      g = (7 * i) % 16;
    }
    std::uint32_t next = b + rotateLeft(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  // The words are a copy of the message, so they are cleared through volatile, as in wipe().
  volatile std::uint32_t* words = x;
  for (int i = 0; i < 16; ++i) words[i] = 0;
}

void Md5::update(const void* data, std::size_t length) {
  detail::feedBlocks(buffer_, bitCount_, data, length,
                     [this](const std::uint8_t* block) { transform(block); });
}

std::string Md5::finish() {
  // The count is passed by value, so the length written is that of the message, although update()
  // goes on counting the padding. A 3-byte message gets 53 padding bytes and 8 length bytes, which
  // fills one block.
  detail::feedPadding(bitCount_, false,
                      [this](const void* bytes, std::size_t length) { update(bytes, length); });

  std::string digest(16, '\0');
  for (int i = 0; i < 16; ++i) {
    // Lowest byte of each word first: digest byte 5 is bits 8 to 15 of state_[1].
    digest[i] = static_cast<char>(static_cast<std::uint8_t>(state_[i / 4] >> (8 * (i % 4))));
  }
  wipe();
  init();
  return digest;
}

std::string md5Of(std::string_view bytes) {
  Md5 md5;
  md5.update(bytes);
  return md5.finish();
}

}  // namespace ostrel
