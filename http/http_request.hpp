// A parsed request as the request cycle hands it to the tracker's dispatcher.
#pragma once

#include <optional>
#include <string>

#include "accounts/user_record.hpp"
#include "bencode/bvalue.hpp"

namespace ostrel {

struct HttpRequest {
  std::string method;           // "GET" or "POST"
  std::string path;             // the request target without its query, not URL-decoded
  std::string clientAddress;    // dotted decimal, from the connection
  std::optional<BDict> params;  // query parameters; none when the request line is malformed
  std::string login;            // credentials from Basic authentication or the cookies
  std::string md5;              // 16 raw bytes, or empty
  std::optional<BList> parts;   // POST only: the multipart form parts; none when malformed
  UserRecord user;              // the account login and md5 identify (Tracker::checkUser)
};

}  // namespace ostrel
