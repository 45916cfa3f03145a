#include "cluster/redis/redis_connection.hpp"

#include <sys/time.h>

namespace ostrel {

namespace {

timeval timeoutOf(int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  return limit;
}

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
  if (context->err != 0 || redisSetTimeout(context, limit) != REDIS_OK) {
    error = context->errstr;
    redisFree(context);
    return false;
  }
  context_ = context;
  return true;
}

void RedisConnection::close() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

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

std::string_view replyText(const redisReply* reply) {
  if (reply == nullptr || reply->str == nullptr) return {};
  if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS) return {};
  return std::string_view(reply->str, reply->len);
}

}  // namespace ostrel
