// Usable cores on Windows: the process's affinity mask (of its processor group).
#include "platform/cores.hpp"

#include <windows.h>

#include <thread>

namespace ostrel::platform {

int usableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace ostrel::platform
