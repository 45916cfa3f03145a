// The compact forms of a peer, as a compact announce reply carries them: an IPv4 address and
// port in six bytes ("peers"), an IPv6 address and port in eighteen ("peers6").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "swarm/peer_address.hpp"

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

// The sixteen address bytes, then the port, high byte first.
struct CompactEntry6 {
  std::array<char, 18> bytes{};

  std::string_view view() const { return {bytes.data(), bytes.size()}; }
  bool operator==(const CompactEntry6&) const = default;
};

CompactEntry6 compactEntry6Of(const swarm::Ipv6Bytes& address, std::uint16_t port);

}  // namespace ostrel
