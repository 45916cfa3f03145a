// Who made a request: the account the credentials of a request identify, and its rights.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// A set of rights; -1 (every bit set) grants every right.
using AccessFlags = std::int32_t;

namespace access {
constexpr AccessFlags kView = 1;
constexpr AccessFlags kDownload = 2;
constexpr AccessFlags kComments = 4;
constexpr AccessFlags kUpload = 8;
constexpr AccessFlags kEdit = 16;
constexpr AccessFlags kAdmin = 32;
constexpr AccessFlags kSignup = 64;
constexpr AccessFlags kAll = -1;
}  // namespace access

// The account behind a request. A visitor who is not logged in has an empty login and the
// guest access.
struct UserRecord {
  std::string login;
  std::string lowerLogin;
  std::string md5;  // 16 raw bytes of the password digest; empty for a visitor
  std::string email;
  std::string lowerEmail;
  std::string created;  // local time of creation, "%Y %m/%d %H:%M:%S"
  AccessFlags access = 0;

  bool has(AccessFlags right) const { return (access & right) == right; }
};

}  // namespace ostrel
