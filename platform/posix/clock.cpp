#include "platform/clock.hpp"

#include <time.h>

namespace ostrel::platform {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochOffsetSeconds = 11644473600ULL;

}  // namespace

std::int64_t nowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

std::uint64_t nowFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_sec) + kEpochOffsetSeconds) * 10000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100ULL;
}

std::tm localTime(std::int64_t seconds) {
  // localtime_r need not look at TZ again; tzset makes a changed zone take effect.
  tzset();
  const time_t value = static_cast<time_t>(seconds);
  std::tm result{};
  if (localtime_r(&value, &result) == nullptr) result = std::tm{};
  return result;
}

std::tm utcTime(std::int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  std::tm result{};
  if (gmtime_r(&value, &result) == nullptr) result = std::tm{};
  return result;
}

int standardZoneOffsetMinutes() {
  tzset();
  // `timezone` holds the seconds west of UTC of standard time.
  return static_cast<int>(-timezone / 60);
}

}  // namespace ostrel::platform
