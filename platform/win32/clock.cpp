#include "platform/clock.hpp"

#include <windows.h>

#include <time.h>

namespace ostrel::platform {

namespace {

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochOffsetTicks = 116444736000000000ULL;

}  // namespace

std::uint64_t nowFileTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::int64_t nowSeconds() {
  return static_cast<std::int64_t>((nowFileTime() - kEpochOffsetTicks) / 10000000ULL);
}

std::tm localTime(std::int64_t seconds) {
  // The runtime reads TZ (or the system's zone) again only when asked to.
  _tzset();
  const __time64_t value = seconds;
  std::tm result{};
  if (_localtime64_s(&result, &value) != 0) result = std::tm{};
  return result;
}

std::tm utcTime(std::int64_t seconds) {
  const __time64_t value = seconds;
  std::tm result{};
  if (_gmtime64_s(&result, &value) != 0) result = std::tm{};
  return result;
}

int standardZoneOffsetMinutes() {
  _tzset();
  // `_timezone` holds the seconds west of UTC of standard time.
  return static_cast<int>(-_timezone / 60);
}

}  // namespace ostrel::platform
