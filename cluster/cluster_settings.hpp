// The settings of this instance's part in a cluster of equal instances that share their swarms
// through a Redis stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

class Config;

// Where Redis listens: a TCP host and port, or a Unix socket path.
struct RedisEndpoint {
  std::string host;  // empty for a Unix socket
  int port = 0;
  std::string socketPath;  // empty for TCP
};

struct ClusterSettings {
  std::string redis;               // cluster_redis: "host:port" or a socket path; empty = off
  std::string name;                // cluster_name: the prefix of every key the cluster uses
  std::string instance;            // cluster_instance: this instance's name in the records
  std::size_t backlog = 0;         // cluster_backlog: announces kept while Redis is away
  std::int64_t windowSeconds = 0;  // how long the stream keeps an announce

  bool enabled() const { return !redis.empty(); }
  std::string streamKey() const { return name + ":announces"; }
  // The key of a torrent's completed count; `infoHashHex` is 40 hexadecimal digits.
  std::string completedKey(const std::string& infoHashHex) const {
    return name + ":completed:" + infoHashHex;
  }

  // Reads the cluster settings; the instance name defaults to "<host name>:<port>" and the
  // stream keeps two announce intervals.
  static ClusterSettings fromConfig(const Config& store);
};

// Reads "host:port" (a host of letters, digits, dots, hyphens, or a bracketed IPv6 address) or
// a path that contains "/"; false (and `endpoint` unchanged) for anything else.
bool parseRedisEndpoint(const std::string& text, RedisEndpoint& endpoint);

}  // namespace ostrel
