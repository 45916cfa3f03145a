#include "platform/system_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel::platform {

namespace {

// Longest system message that is still reported.
constexpr std::size_t kMessageMax = 986;

// strerror_r comes in two forms; overloads pick the text out of whichever the library has.
[[maybe_unused]] const char* messageOf(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* messageOf(const char* result, const char*) {
  return result;
}

}  // namespace

int lastErrorCode() {
  return errno;
}

void setLastErrorCode(int code) {
  errno = code;
}

std::string systemErrorText(int code) {
  const int savedErrno = errno;
  char buffer[1024];
  buffer[0] = '\0';
  const char* message = messageOf(strerror_r(code, buffer, sizeof buffer), buffer);
  errno = savedErrno;
  if (message == nullptr || message[0] == '\0') return std::string();
  std::string text(message);
  if (text.size() > kMessageMax) return std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, " (0x%x)", static_cast<unsigned>(code));
  return text + suffix;
}

}  // namespace ostrel::platform
