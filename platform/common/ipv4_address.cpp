// Dotted IPv4 addresses: parsing, text and reverse lookups, the same calls on both systems.
#include <cstdio>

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

bool isDottedIpv4(std::string_view address) {
  std::uint32_t parsed = 0;
  // Longest dotted form: "255.255.255.255".
  return !address.empty() && address.size() <= 15 && parseIpv4(address, parsed);
}

std::string reverseLookup(std::string_view address) {
  std::uint32_t parsed = 0;
  if (!isDottedIpv4(address) || !parseIpv4(address, parsed)) return {};
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_addr.s_addr = htonl(parsed);
  char host[NI_MAXHOST];
  const int result = getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress),
                                 sizeof socketAddress, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (result != 0) return {};
  return host;
}

}  // namespace ostrel::platform
