#include "platform/clock.hpp"

#include <time.h>

#include <array>
#include <cstdio>

namespace ostrel::platform {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochOffsetSeconds = 11644473600ULL;

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
const char* nameAt(const std::array<const char*, N>& names, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= N) return "???";
  return names[static_cast<std::size_t>(index)];
}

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

std::string asctimeText(const std::tm& time) {
  // Built by hand: the C runtime's asctime is neither thread-safe nor defined for every year.
  char buffer[64];
  const int length =
      std::snprintf(buffer, sizeof buffer, "%.3s %.3s%3d %.2d:%.2d:%.2d %d",
                    nameAt(kDays, time.tm_wday), nameAt(kMonths, time.tm_mon), time.tm_mday,
                    time.tm_hour, time.tm_min, time.tm_sec, 1900 + time.tm_year);
  if (length < 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(length) < sizeof buffer
                                 ? static_cast<std::size_t>(length)
                                 : sizeof buffer - 1);
}

std::string formatTime(const char* pattern, const std::tm& time) {
  char buffer[256];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &time);
  return std::string(buffer, length);
}

int standardZoneOffsetMinutes() {
  tzset();
  // `timezone` holds the seconds west of UTC of standard time.
  return static_cast<int>(-timezone / 60);
}

}  // namespace ostrel::platform
