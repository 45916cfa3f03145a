/*
 * Talks to Redis over one blocking hiredis connection. Commands are queued by append or
 * appendFormatted and go out when a reply is next read, so several can share one round trip, and
 * their replies come back in the same order. A reply is either built as a tree by read or fed
 * element by element to a sink by readInto. A failed read closes the connection; after that,
 * appends do nothing and reads fail until connect succeeds again.
 */
#include "cluster/redis/redis_connection.hpp"

#include <sys/time.h>

namespace ostrel {

namespace {

// The remainder is scaled to microseconds: 1500 ms becomes 1 s and 500000 µs.
timeval timeoutOf(int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  return limit;
}

// The sink of the reply being read on this thread (readInto), which the functions below feed.
thread_local ReplySink* currentSink = nullptr;
// What the functions give hiredis for an element: anything but null, never used or freed.
char placeholder;

// Counts the enclosing replies: 0 for the reply itself, 1 for an element of a top-level array.
int depthOf(const redisReadTask* task) {
  int depth = 0;
  for (const redisReadTask* up = task->parent; up != nullptr; up = up->parent) ++depth;
  return depth;
}

void* sinkString(const redisReadTask* task, char* text, size_t length) {
  // -1 marks a text that stands alone, outside any array.
  const int parentIndex = task->parent != nullptr ? task->parent->idx : -1;
  currentSink->text(task->type, depthOf(task), task->idx, parentIndex,
                    std::string_view(text, length));
  return &placeholder;
}

void* sinkArray(const redisReadTask* task, int /*elements*/) {
  currentSink->other(REDIS_REPLY_ARRAY, depthOf(task));
  return &placeholder;
}

void* sinkInteger(const redisReadTask* task, long long /*value*/) {
  currentSink->other(REDIS_REPLY_INTEGER, depthOf(task));
  return &placeholder;
}

void* sinkNil(const redisReadTask* task) {
  currentSink->other(REDIS_REPLY_NIL, depthOf(task));
  return &placeholder;
}

// The placeholder has static storage, so there is nothing to release.
void sinkFree(void* /*object*/) {}

redisReplyObjectFunctions sinkFunctions = {sinkString, sinkArray, sinkInteger, sinkNil, sinkFree};

}  // namespace

bool RedisConnection::connect(const RedisEndpoint& endpoint, int timeoutMilliseconds,
                              std::string& error) {
  close();
  const timeval limit = timeoutOf(timeoutMilliseconds);
  redisContext* context = endpoint.socketPath.empty()
                              ? redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, limit)
                              : redisConnectUnixWithTimeout(endpoint.socketPath.c_str(), limit);
  if (context == nullptr) {
    error = "out of memory";
    return false;
  }
  // hiredis can return a context that holds only an error, which still has to be freed. Its text
  // is copied first because errstr lives inside the context.
  if (context->err != 0 || redisSetTimeout(context, limit) != REDIS_OK) {
    error = context->errstr;
    redisFree(context);
    return false;
  }
  // The read buffer is kept whatever its size: the stream's replies are large and frequent.
  context->reader->maxbuf = 0;
  context_ = context;
  return true;
}

void RedisConnection::close() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

// hiredis copies the command into its output buffer, so the views need to last only for this call.
void RedisConnection::append(const std::vector<std::string_view>& arguments) {
  if (context_ == nullptr) return;
  argv_.clear();
  lengths_.clear();
  for (std::string_view argument : arguments) {
    argv_.push_back(argument.data());
    lengths_.push_back(argument.size());
  }
  redisAppendCommandArgv(context_, static_cast<int>(argv_.size()), argv_.data(), lengths_.data());
}

// An error reply from Redis still counts as read and is returned; null means the connection or the
// protocol failed.
RedisReply RedisConnection::read(std::string& error) {
  if (context_ == nullptr) {
    error = "not connected";
    return nullptr;
  }
  void* reply = nullptr;
  if (redisGetReply(context_, &reply) != REDIS_OK || reply == nullptr) {
    error = context_->errstr[0] != '\0' ? context_->errstr : "connection lost";
    close();
    return nullptr;
  }
  return RedisReply(static_cast<redisReply*>(reply));
}

// The text must already be in the Redis wire format, since it is queued as it stands; it may hold
// several commands.
void RedisConnection::appendFormatted(std::string_view commands) {
  if (context_ == nullptr) return;
  redisAppendFormattedCommand(context_, commands.data(), commands.size());
}

// Elements reach the sink while the reply is still being parsed, so on false it may already have
// been given part of one.
bool RedisConnection::readInto(ReplySink& sink, std::string& error) {
  if (context_ == nullptr) {
    error = "not connected";
    return false;
  }
  redisReplyObjectFunctions* const usual = context_->reader->fn;
  context_->reader->fn = &sinkFunctions;
  currentSink = &sink;
  void* reply = nullptr;
  const int status = redisGetReply(context_, &reply);
  context_->reader->fn = usual;
  currentSink = nullptr;
  if (status != REDIS_OK || reply == nullptr) {
    error = context_->errstr[0] != '\0' ? context_->errstr : "connection lost";
    close();
    return false;
  }
  return true;
}

// The view points into the reply and lasts only as long as it does. Error replies give an empty
// view too, although they carry text.
std::string_view replyText(const redisReply* reply) {
  if (reply == nullptr || reply->str == nullptr) return {};
  if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS) return {};
  return std::string_view(reply->str, reply->len);
}

}  // namespace ostrel
