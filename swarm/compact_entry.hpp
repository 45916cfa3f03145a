// The compact form of a peer (address and port in six bytes), as a compact announce reply
// carries it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel {

// The four parts of the dotted address (each read as a decimal number, low 8 bits), then the
// port's low 16 bits, high byte first. An address with fewer than three dots gives an empty
// entry. Eight bytes in all, so that one entry moves as one word.
struct alignas(8) CompactEntry {
  std::array<char, 6> bytes{};
  std::uint8_t length = 0;

  std::string_view view() const { return {bytes.data(), length}; }
  bool operator==(const CompactEntry&) const = default;
};

CompactEntry compactEntryOf(std::string_view address, std::int64_t port);

}  // namespace ostrel
