// The canonical text of an IPv6 address: lower-case hexadecimal groups without leading zeros,
// the longest run of two or more zero groups (the first of equal ones) written "::". Written
// here rather than by inet_ntop, whose output differs between systems.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel::platform {

// Room for the longest text, eight groups of four digits and seven colons.
using Ipv6Text = std::array<char, 40>;

// Writes the text of the 16 bytes at `bytes` (network order) into `out`.
std::string_view formatIpv6(const std::uint8_t* bytes, Ipv6Text& out);

}  // namespace ostrel::platform
