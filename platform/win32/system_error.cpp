#include "platform/system_error.hpp"

#include <windows.h>

#include <cstdio>

namespace ostrel::platform {

namespace {

// Longest system message that is still reported.
constexpr std::size_t kMessageMax = 986;

std::string codeText(DWORD code) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(code));
  return text;
}

}  // namespace

int lastErrorCode() {
  // Winsock's errors are the thread's last error too.
  return static_cast<int>(GetLastError());
}

void setLastErrorCode(int code) {
  SetLastError(static_cast<DWORD>(code));
}

std::string systemErrorText(int code) {
  const DWORD savedError = GetLastError();
  const DWORD value = static_cast<DWORD>(code);
  char buffer[1024];
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, value,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
  SetLastError(savedError);
  // Without a usable message the code alone still tells what failed.
  if (length == 0 || length > kMessageMax) return codeText(value);
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return codeText(value);
  return text + " (" + codeText(value) + ")";
}

}  // namespace ostrel::platform
