// Dotted IPv4 addresses, and reverse lookups of both families: the same calls on both systems.
#include <cstdio>

#include "platform/common/socket_address.hpp"
#include "platform/host_lookup.hpp"
#include "platform/socket.hpp"

// Only the headers differ between the systems.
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

bool parseIpv4(std::string_view text, std::uint32_t& address) {
  std::string copy(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  return true;
}

std::string ipv4Text(std::uint32_t address) {
  char text[16];
  int length = std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24,
                             (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
  return std::string(text, static_cast<std::size_t>(length));
}

bool isIpAddress(std::string_view address) {
  PeerAddress parsed;
  return parseAddress(address, parsed);
}

std::string reverseLookup(std::string_view address) {
  PeerAddress parsed;
  if (!parseAddress(address, parsed)) return {};
  AnySocketAddress socketAddress;
  const SocketAddressLength length = socketAddressOf(parsed, false, socketAddress);
  char host[NI_MAXHOST];
  // With NI_NAMEREQD a missing name is an error, so the caller gets an empty string and not the
  // numeric address.
  const int result =
      getnameinfo(&socketAddress.base, length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (result != 0) return {};
  return host;
}

}  // namespace ostrel::platform
