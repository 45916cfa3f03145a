/*
 * Turns dotted IPv4 text into a host name. The text is first checked with inet_pton, then parsed
 * again into a socket address that getnameinfo resolves; a failure at either stage gives an empty
 * string.
 */
#include "platform/host_lookup.hpp"

// getnameinfo and inet_pton are the same calls on both systems; only their headers differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace ostrel::platform {

bool isDottedIpv4(std::string_view address) {
  // Longest dotted form: "255.255.255.255".
  if (address.empty() || address.size() > 15) return false;
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(address);
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

std::string reverseLookup(std::string_view address) {
  if (!isDottedIpv4(address)) return {};
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  const std::string text(address);
  if (inet_pton(AF_INET, text.c_str(), &socketAddress.sin_addr) != 1) return {};
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail here instead of coming back as its own
  // digits.
  const int result = getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress),
                                 sizeof socketAddress, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (result != 0) return {};
  return host;
}

}  // namespace ostrel::platform
