// How the pages show a peer's or a poster's address to a visitor without the edit right.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// An IPv6 address as such a visitor sees it: its first three groups, the site's prefix, and
// "xxx" for the rest ("2001:db8:85a3:xxx" for "2001:db8:85a3::7"), as an IPv4 address keeps its
// first three numbers. None for a text that is no IPv6 address (IPv4-mapped ones included,
// which are IPv4).
std::optional<std::string> maskedIpv6(std::string_view address);

}  // namespace ostrel
