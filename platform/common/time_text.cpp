// The time texts of the logs and pages, the same on every system.
#include <array>
#include <cstdio>

#include "platform/clock.hpp"

namespace ostrel::platform {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
const char* nameAt(const std::array<const char*, N>& names, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= N) return "???";
  return names[static_cast<std::size_t>(index)];
}

}  // namespace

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

}  // namespace ostrel::platform
