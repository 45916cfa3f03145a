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
  if (!directory.empty() && directory.back() != platform::kPathSeparator) {
    directory += platform::kPathSeparator;
  }
  return directory;
}

}  // namespace ostrel
