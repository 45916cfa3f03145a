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

// Takes the parts of a reply as hiredis reads them, in place of a reply object, for replies read
// by the thousand: nothing is allocated per element, and what is not wanted is not kept.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // A string, status or error (`type`, REDIS_REPLY_*) at `depth` (0: the reply itself), element
  // `index` of its array, which is element `parentIndex` of its own (-1 where there is none).
  // `text` lives only for the call.
  virtual void text(int type, int depth, int index, int parentIndex, std::string_view text) = 0;
  // An array, integer or nil at `depth`.
  virtual void other(int /*type*/, int /*depth*/) {}
};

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
  // Appends commands already in the protocol's form ("*<n>\r\n$<len>\r\n...").
  void appendFormatted(std::string_view commands);
  // Reads the next reply into `sink`; false when the connection failed, as read.
  bool readInto(ReplySink& sink, std::string& error);

 private:
  redisContext* context_ = nullptr;
  std::vector<const char*> argv_;
  std::vector<std::size_t> lengths_;
};

// The text of a string or status reply, else empty.
std::string_view replyText(const redisReply* reply);

}  // namespace ostrel
