/*
 * Turns sizes, durations, clock readings, access flags and paths into short display text. The
 * functions keep no state and do not depend on each other; sizeText and durationText share the
 * helper for two-digit fields. Divisions are of integers, so fractions are cut off, not rounded.
 */
#include "util/display_text.hpp"

#include <cstdio>

#include "platform/clock.hpp"

namespace ostrel {

namespace {

// Two decimal digits, with a leading zero.
void appendTwoDigits(std::string& text, unsigned value) {
  text += static_cast<char>('0' + value / 10 % 10);
  text += static_cast<char>('0' + value % 10);
}

}  // namespace

// Written by hand rather than with snprintf: a long peer table formats thousands of them.
std::string sizeText(std::int64_t bytes) {
  if (bytes < 0) return std::to_string(bytes) + " B";
  // parts[0] = bytes, [1] = KB ... [4] = TB, [5] = everything above TB in PB.
  std::int64_t parts[6];
  std::int64_t rest = bytes;
  for (int i = 0; i < 5; ++i) {
    parts[i] = rest % 1024;
    rest /= 1024;
  }
  parts[5] = rest;
  static const char* const kUnits[6] = {"B", "KB", "MB", "GB", "TB", "PB"};
  for (int unit = 5; unit >= 1; --unit) {
    if (parts[unit] > 0) {
      std::string text = std::to_string(parts[unit]);
      text += '.';
      // The smaller part is at most 1023, so the fraction is at most 99: 1100 bytes split into
      // parts 76 and 1, 76 * 100 / 1024 is 7, and the text is "1.07 KB".
      appendTwoDigits(text, static_cast<unsigned>(parts[unit - 1] * 100 / 1024));
      text += ' ';
      text += kUnits[unit];
      return text;
    }
  }
  return std::to_string(parts[0]) + " B";
}

std::string durationText(std::uint32_t seconds) {
  std::string text = std::to_string(seconds / 86400);
  text += "d ";
  appendTwoDigits(text, seconds / 3600 % 24);
  text += ':';
  appendTwoDigits(text, seconds / 60 % 60);
  return text;
}

std::string elapsedSeconds(std::uint64_t start, std::uint64_t end) {
  // 10000 ticks make a millisecond: 479999 ticks give 47, printed as "0.047". The difference is
  // unsigned, so `end` must not lie before `start`.
  std::uint64_t milliseconds = (end - start) / 10000;
  char text[64];
  std::snprintf(text, sizeof text, "%0.3f", static_cast<double>(milliseconds) * 0.001);
  return text;
}

std::string nowText() {
  return platform::asctimeText(platform::localTime(platform::nowSeconds()));
}

std::string accessLevelName(unsigned flags) {
  // Tested from the highest bit down, so flags 33 give "Admin", not "Basic".
  if (flags & 32) return "Admin";
  if (flags & 16) return "Moderator";
  if (flags & 8) return "Uploader";
  if (flags & 4) return "Poster";
  if (flags & 2) return "Downloader";
  if (flags & 1) return "Basic";
  return "None";
}

std::string fileNameOf(std::string_view path) {
  // A backslash wins wherever it stands: "a\b/c" gives "b/c".
  std::size_t cut = path.rfind('\\');
  if (cut == std::string_view::npos) cut = path.rfind('/');
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}

}  // namespace ostrel
