#include "platform/memory.hpp"

#include <windows.h>

namespace ostrel::platform {

void releaseFreeMemory() {
  HeapCompact(GetProcessHeap(), 0);
}

void foldFreedBlocks() {
  // The heap of Windows folds freed blocks as they come.
}

void returnPages(void*, std::size_t) {
  // The heap of Windows gives whole free pages back by itself (HeapCompact) and has no call that
  // drops a live block's pages without the heap's own bookkeeping.
}

}  // namespace ostrel::platform
