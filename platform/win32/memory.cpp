#include "platform/memory.hpp"

#include <windows.h>

namespace ostrel::platform {

void releaseFreeMemory() {
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace ostrel::platform
