/*
 * Computes SHA-1 over input that arrives in pieces. update() hands the bytes, with buffer_ and
 * bitCount_, to detail::feedBlocks, whose callback runs transform() to mix a 64-byte block into
 * state_. finish() sends the padding through the same update(), copies state_ into digest_ and
 * starts afresh, so digest() and report() read a result that further input leaves alone until the
 * next finish().
 */
#include "util/sha1.hpp"

#include "util/digest_blocks.hpp"

#include <cstdio>
#include <cstring>

namespace ostrel {
namespace {

constexpr std::uint32_t rotateLeft(std::uint32_t x, int n) {
  // n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
  // value.
  return (x << n) | (x >> (32 - n));
}

}  // namespace

Sha1::~Sha1() {
  wipeContext();
  volatile std::uint8_t* bytes = digest_;
  for (std::size_t i = 0; i < sizeof digest_; ++i) bytes[i] = 0;
}

// Leaves digest_ alone, so finish() can call it and still return the result.
void Sha1::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  state_[4] = 0xc3d2e1f0;
  bitCount_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void Sha1::wipeContext() {
  // Volatile stores so that the compiler cannot drop the clearing of a dying context.
  volatile std::uint8_t* bytes = buffer_;
  for (std::size_t i = 0; i < sizeof buffer_; ++i) bytes[i] = 0;
  volatile std::uint32_t* words = state_;
  for (int i = 0; i < 5; ++i) words[i] = 0;
  bitCount_ = 0;
}

void Sha1::transform(const std::uint8_t block[64]) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Big-endian load, whatever the host's byte order: bytes 01 02 03 04 give 0x01020304.
    w[i] = (static_cast<std::uint32_t>(block[i * 4]) << 24) |
           (static_cast<std::uint32_t>(block[i * 4 + 1]) << 16) |
           (static_cast<std::uint32_t>(block[i * 4 + 2]) << 8) |
           static_cast<std::uint32_t>(block[i * 4 + 3]);
  }
  for (int i = 16; i < 80; ++i) w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    // Computed before the shuffle below, which overwrites the values it reads; the sums wrap
    // modulo 2^32, as SHA-1 requires.
    std::uint32_t next = rotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotateLeft(b, 30);
    b = a;
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  // The first 16 words are the message block itself, so the schedule is cleared as well.
  volatile std::uint32_t* words = w;
  for (int i = 0; i < 80; ++i) words[i] = 0;
}

void Sha1::update(const void* data, std::size_t length) {
  detail::feedBlocks(buffer_, bitCount_, data, length,
                     [this](const std::uint8_t* block) { transform(block); });
}

std::string Sha1::finish() {
  detail::feedPadding(bitCount_, true,
                      [this](const void* bytes, std::size_t length) { update(bytes, length); });

  for (int i = 0; i < 20; ++i) {
    // Big-endian output: byte 5 comes from state_[1] shifted right by 8 * (3 - 1) = 16.
    digest_[i] = static_cast<std::uint8_t>(state_[i / 4] >> (8 * (3 - i % 4)));
  }
  // Only after digest_ is filled; reset() must follow, because wiping leaves zeros instead of the
  // starting state.
  wipeContext();
  reset();
  return digest();
}

std::string Sha1::digest() const {
  return std::string(reinterpret_cast<const char*>(digest_), sizeof digest_);
}

std::string Sha1::report(int type) const {
  std::string text;
  char piece[8];
  if (type == kReportHex) {
    for (std::uint8_t byte : digest_) {
      std::snprintf(piece, sizeof piece, "%02x", static_cast<unsigned>(byte));
      text += piece;
    }
  } else if (type == kReportDigits) {
    for (std::size_t i = 0; i < sizeof digest_; ++i) {
      if (i != 0) text += ' ';
      std::snprintf(piece, sizeof piece, "%u", static_cast<unsigned>(digest_[i]));
      text += piece;
    }
  } else {
    text = "Error: Unknown report type!";
  }
  return text;
}

std::string sha1Of(std::string_view bytes) {
  Sha1 sha1;
  sha1.update(bytes);
  return sha1.finish();
}

}  // namespace ostrel
