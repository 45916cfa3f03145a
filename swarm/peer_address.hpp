// Peer addresses in their binary forms: an IPv4 address in 4 bytes, an IPv6 one in 16. Only a
// text that is the canonical form of its address is read (so that writing the address back
// gives the same bytes); any other text stays text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::swarm {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Room for the longest address text either form writes.
using AddressText = std::array<char, 40>;

// Dotted decimal, four parts of 0 to 255 without leading zeros: the bytes in text order.
bool parseIpv4(std::string_view text, std::uint32_t& bytes);
// Writes the dotted text of `bytes` into `out`; gives its view.
std::string_view formatIpv4(std::uint32_t bytes, AddressText& out);

// The lower-case form with the longest run of two or more zero groups shortened to "::" (the
// first of equal runs), without leading zeros and without an embedded dotted part.
bool parseIpv6(std::string_view text, Ipv6Bytes& bytes);
std::string_view formatIpv6(const Ipv6Bytes& bytes, AddressText& out);

}  // namespace ostrel::swarm
