// Sets the TZ variable for one scope and restores the previous zone afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/environment.hpp"

namespace ostrel::testing {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The platform's time conversions read the variable again at each call.
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    platform::setEnvironmentVariable("TZ", zone);
  }
  ~ZoneGuard() { platform::setEnvironmentVariable("TZ", previous_ ? previous_->c_str() : nullptr); }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace ostrel::testing
