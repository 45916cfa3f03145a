// The 64-byte block framing that MD5 and SHA-1 share: buffering of partial blocks, and the
// padding that ends a message with its length in bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::detail {

// Feeds `length` bytes to `transform` one 64-byte block at a time, keeping a partial block in
// `buffer`. `bitCount` counts every bit fed so far; its low bits tell how full the buffer is.
template <typename Transform>
void feedBlocks(std::uint8_t (&buffer)[64], std::uint64_t& bitCount, const void* data,
                std::size_t length, Transform transform) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  std::size_t used = static_cast<std::size_t>((bitCount >> 3) & 63);
  bitCount += static_cast<std::uint64_t>(length) << 3;
  if (used != 0) {
    std::size_t room = 64 - used;
    if (length < room) {
      std::memcpy(buffer + used, input, length);
      return;
    }
    std::memcpy(buffer + used, input, room);
    transform(buffer);
    input += room;
    length -= room;
  }
  for (; length >= 64; input += 64, length -= 64) transform(input);
  if (length != 0) std::memcpy(buffer, input, length);
}

// Ends a message of `bitCount` bits through `update`: the byte 0x80, zeros up to eight bytes
// before a block end, then the bit count in eight bytes, most significant first when
// `bigEndian` (SHA-1), least significant first otherwise (MD5).
template <typename Update>
void feedPadding(std::uint64_t bitCount, bool bigEndian, Update update) {
  std::uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) {
    lengthBytes[i] = static_cast<std::uint8_t>(bitCount >> (8 * (bigEndian ? 7 - i : i)));
  }
  std::size_t used = static_cast<std::size_t>((bitCount >> 3) & 63);
  std::size_t padding = used < 56 ? 56 - used : 120 - used;
  static const std::uint8_t kPadding[64] = {0x80};
  update(kPadding, padding);
  update(lengthBytes, 8);
}

}  // namespace ostrel::detail
