// Reverse host-name lookups for the client table: address text to host name.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform {

// True when `address` is the text of an address of either family (see parseAddress).
bool isIpAddress(std::string_view address);

// The host name registered for an address of either family (dotted IPv4 or IPv6 text), or
// empty when there is none or the text is no address. Blocks for as long as the name service
// takes.
std::string reverseLookup(std::string_view address);

}  // namespace ostrel::platform
