// Wall clock, calendar conversion and the formats the logs and pages print times in.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace ostrel::platform {

// Seconds since the epoch.
std::int64_t nowSeconds();

// 100-nanosecond ticks since 1601-01-01 UTC (the Windows file-time scale); the page timer.
std::uint64_t nowFileTime();

// Calendar conversion of `seconds` since the epoch.
std::tm localTime(std::int64_t seconds);
std::tm utcTime(std::int64_t seconds);

// The fixed 24-character asctime form without its line end: "Wed Jun  9 14:03:59 2004".
std::string asctimeText(const std::tm& time);

// strftime of `pattern`; empty if the result would exceed 255 characters.
std::string formatTime(const char* pattern, const std::tm& time);

// Minutes east of UTC of the local standard time (daylight saving time not applied):
// +120 for a zone two hours ahead of UTC, -300 for five hours behind.
int standardZoneOffsetMinutes();

}  // namespace ostrel::platform
