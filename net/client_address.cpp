/*
 * Works out a request's client address, reading headers only when the socket address is in the
 * `trusted` set. X-Forwarded-For is tried first through forwardedFor, then X-Real-IP, and the
 * socket address is the fallback, so there is an answer in every case.
 */
#include "net/client_address.hpp"

#include <optional>
#include <vector>

#include "http/request_parser.hpp"

namespace ostrel {

namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The client named by the X-Forwarded-For lines, or none when they name none usable.
std::optional<IpAddress> forwardedFor(const std::vector<std::string_view>& lines,
                                      const AddressSet& trusted) {
  std::optional<IpAddress> leftmost;
  // Proxies append to the right, so the walk starts nearest to this server. For "A, B, C" with B
  // and C in the set, C and B are passed over and A is returned.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      std::optional<IpAddress> address = parseIpAddress(entry);
      // This discards an address already held in `leftmost`. Entries further left than the answer
      // are not parsed at all, so junk there changes nothing.
      if (!address) return std::nullopt;
      if (!trusted.contains(*address)) return address;
      leftmost = address;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return leftmost;
}

}  // namespace

std::string clientAddressOf(std::string_view socketAddress, std::string_view request,
                            const AddressSet& trusted) {
  if (!trusted.contains(socketAddress)) return std::string(socketAddress);
  const std::vector<std::string_view> forwarded = headerValues(request, "X-Forwarded-For");
  if (!forwarded.empty()) {
    if (std::optional<IpAddress> client = forwardedFor(forwarded, trusted)) {
      return ipAddressText(*client);
    }
  }
  const std::vector<std::string_view> realIp = headerValues(request, "X-Real-IP");
  if (!realIp.empty()) {
    // Also reached when X-Forwarded-For was present but unusable.
    if (std::optional<IpAddress> client = parseIpAddress(realIp.back())) {
      return ipAddressText(*client);
    }
  }
  return std::string(socketAddress);
}

}  // namespace ostrel
