// IP addresses (IPv4 and IPv6) and sets of them written as addresses and CIDR ranges: the
// settings that name who may do something by address (trusted proxies, the metrics page).
// Parsing and matching are pure functions of the text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// An address as the 16 bytes of IPv6, network order; an IPv4 address is held IPv4-mapped
// (::ffff:a.b.c.d), so "10.0.0.1" and "::ffff:10.0.0.1" are the same address.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};

  bool isIpv4() const;
  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal ("192.0.2.1", four numbers 0-255 without leading zeros) or IPv6 text
// ("2001:db8::1", "::ffff:192.0.2.1"; hexadecimal in any case, at most one "::"). None for
// anything else: blanks, brackets, ports and zone indexes included.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// Dotted decimal for an IPv4 (or IPv4-mapped) address, else the canonical IPv6 text: lower
// case, no leading zeros, the longest run of two or more zero groups written "::".
std::string ipAddressText(const IpAddress& address);

// An address with the number of leading bits that must match ("10.0.0.0/8", "fd00::/8"); a
// lone address matches itself only. IPv4 prefixes count IPv4 bits (0-32).
struct AddressRange {
  IpAddress base;    // host bits beyond the prefix are zero
  int prefixBits{};  // of the 128 bits of `base`

  bool contains(const IpAddress& address) const;
  bool operator==(const AddressRange&) const = default;
};

// "address" or "address/prefix"; host bits beyond the prefix are dropped. None for anything
// else.
std::optional<AddressRange> parseAddressRange(std::string_view text);

class AddressSet {
 public:
  // The ranges of a list separated by commas and blanks; the word "none" stands for no range
  // (a list that must not be empty can say it matches nothing). Entries that are neither are
  // left out and named in `rejected` when it is given.
  static AddressSet parse(std::string_view list, std::vector<std::string>* rejected = nullptr);

  bool empty() const { return ranges_.empty(); }
  bool contains(const IpAddress& address) const;
  // False for a text that is no address.
  bool contains(std::string_view address) const;

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace ostrel
