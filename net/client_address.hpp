// Who a request comes from when the server stands behind reverse proxies: for a request whose
// socket address is a trusted proxy, the client the proxy names in its headers; for anyone
// else, the socket address, whatever headers it sends.
#pragma once

#include <string>
#include <string_view>

#include "http/address_set.hpp"

namespace ostrel {

// The client address of `request`, received from `socketAddress` (dotted decimal):
// - a socket address outside `trusted` (or an empty `trusted`) is the answer as it is;
// - else "X-Forwarded-For" (every such header line, joined in order, entries separated by
//   commas) is read from its right end: the first entry that is not itself in `trusted` is the
//   client; when every entry is trusted, the leftmost is. An entry that is no address makes the
//   header unusable;
// - else the last "X-Real-IP" header, when it holds an address;
// - else the socket address.
// A forwarded address is returned in its canonical text (dotted decimal for IPv4, also when it
// was written IPv4-mapped).
std::string clientAddressOf(std::string_view socketAddress, std::string_view request,
                            const AddressSet& trusted);

}  // namespace ostrel
