// Usable cores on Linux: the calling thread's affinity mask.
#include "platform/cores.hpp"

#include <sched.h>

#include <thread>

namespace ostrel::platform {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace ostrel::platform
