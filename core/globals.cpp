#include "core/globals.hpp"

#include "platform/clock.hpp"
#include "platform/file_system.hpp"

namespace ostrel {

Globals& globals() {
  static Globals instance;
  return instance;
}

std::int64_t uptime() {
  return platform::nowSeconds() - globals().startTime;
}

std::string withTrailingSeparator(std::string directory) {
  // On Windows a directory may end in either separator, "/" as well as a backslash.
  if (!directory.empty() && !platform::isPathSeparator(directory.back())) {
    directory += platform::kPathSeparator;
  }
  return directory;
}

}  // namespace ostrel
