// Human-readable sizes, durations, timings, times, access levels and file names for the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// A byte count in the largest unit of 1024 it reaches, with two digits of the next smaller
// unit: "1023 B", "1.07 KB", "3.50 GB". A negative count prints in bytes: "-5 B".
std::string sizeText(std::int64_t bytes);

// Whole days, hours and minutes of `seconds`: "1d 01:01". Seconds are dropped.
std::string durationText(std::uint32_t seconds);

// The time between two file-time readings (100-nanosecond ticks) in seconds with three
// decimals, whole milliseconds only: "0.047".
std::string elapsedSeconds(std::uint64_t start, std::uint64_t end);

// The local time in the asctime form without its line end: "Wed Jun  9 14:03:59 2004".
std::string nowText();

// The name of the highest access bit set in `flags`: "Admin" (32), "Moderator" (16),
// "Uploader" (8), "Poster" (4), "Downloader" (2), "Basic" (1), else "None".
std::string accessLevelName(unsigned flags);

// The part of `path` after its last "\", or after its last "/" when it has no "\", or the
// whole path.
std::string fileNameOf(std::string_view path);

}  // namespace ostrel
