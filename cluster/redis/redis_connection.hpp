// One blocking connection to Redis (hiredis) with a time limit on every read and write, and
// pipelining: commands are appended, then their replies read in order.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cluster_settings.hpp"

namespace ostrel {

struct RedisReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

class RedisConnection {
 public:
  RedisConnection() = default;
  ~RedisConnection() { close(); }
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects within `timeoutMilliseconds`, which then bounds every read and write; false with
  // the reason in `error`.
  bool connect(const RedisEndpoint& endpoint, int timeoutMilliseconds, std::string& error);
  bool connected() const { return context_ != nullptr; }
  void close();

  // Appends one command to the pipeline; nothing is sent before the first read.
  void append(const std::vector<std::string_view>& arguments);
  // The next reply in order; null when the connection failed (it is then closed, the reason in
  // `error`). An error reply of Redis is a reply (type REDIS_REPLY_ERROR), not a failure.
  RedisReply read(std::string& error);

 private:
  redisContext* context_ = nullptr;
  std::vector<const char*> argv_;
  std::vector<std::size_t> lengths_;
};

// The text of a string or status reply, else empty.
std::string_view replyText(const redisReply* reply);

}  // namespace ostrel
