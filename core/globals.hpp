// Process-wide settings read once at start, and the tracker's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ostrel {

struct Globals {
  std::int64_t startTime = 0;  // seconds since the epoch at start; base of uptime()
  std::string errorLogDir;     // ends in the path separator when set
  std::string accessLogDir;    // ends in the path separator when set
  int flushInterval = 100;
  std::atomic<bool> debug{true};  // read by every thread that logs
  int maxConns = 64;
  std::string styleSheet;
  std::string charset = "iso-8859-1";
  std::string realm = "VORN";
  // The stop request: set by the interrupt handler, the service's stop control, the admin
  // panel's shutdown command and a failed server set-up; never cleared. It lives here rather
  // than in the server so that a stop asked for while no server exists is not lost.
  std::atomic<bool> stopRequested{false};
};

Globals& globals();

// Whole seconds since the process started: the clock of the whole tracker.
std::int64_t uptime();

// Appends the path separator to a configured directory that is not empty and does not end in
// one.
std::string withTrailingSeparator(std::string directory);

}  // namespace ostrel
