/*
 * Turns configuration values into cluster settings and splits a Redis address into its parts.
 * Empty names get a default and numbers below 1 are raised to 1, so fromConfig reports no error.
 * It keeps the address as plain text, which is checked only once parseRedisEndpoint is called on
 * it.
 */
#include "cluster/cluster_settings.hpp"

#include <charconv>

#include "config/config.hpp"
#include "platform/host_name.hpp"

namespace ostrel {

namespace {

// Announce intervals the stream keeps: a peer that announces on time is in it at least once.
constexpr std::int64_t kWindowIntervals = 2;

}  // namespace

ClusterSettings ClusterSettings::fromConfig(const Config& store) {
  ClusterSettings settings;
  settings.redis = store.getString("cluster_redis", "");
  settings.name = store.getString("cluster_name", "ostrel");
  // An empty name would make every key start with a bare colon.
  if (settings.name.empty()) settings.name = "ostrel";
  settings.instance = store.getString("cluster_instance", "");
  if (settings.instance.empty()) {
    settings.instance = platform::hostName() + ":" + std::to_string(store.getInt("port", 6969));
  }
  const int backlog = store.getInt("cluster_backlog", 100000);
  settings.backlog = static_cast<std::size_t>(backlog < 1 ? 1 : backlog);
  const int interval = store.getInt("announce_interval", 1800);
  // An interval of 1800 gives 3600 seconds; zero or less counts as 1 and gives 2.
  settings.windowSeconds = kWindowIntervals * (interval < 1 ? 1 : interval);
  return settings;
}

bool parseRedisEndpoint(const std::string& text, RedisEndpoint& endpoint) {
  if (text.find('/') != std::string::npos) {
    endpoint = RedisEndpoint{"", 0, text};
    return true;
  }
  // The last colon splits off the port, so "[::1]:6379" gives host "::1" and port 6379.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789.-") != std::string::npos) {
    return false;
  }
  int port = 0;
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(begin, end, port);
  // from_chars stops at the first character that is no digit, so "6379x" is refused by stop !=
  // end.
  if (begin == end || error != std::errc() || stop != end || port < 1 || port > 65535) {
    return false;
  }
  endpoint = RedisEndpoint{host, port, ""};
  return true;
}

}  // namespace ostrel
