#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void foldFreedBlocks() {
#if defined(__GLIBC__)
  // Every mallopt call first folds the main heap's kept blocks (malloc_consolidate); the
  // perturbation byte it then sets is glibc's default, 0 (nothing written into freed blocks).
  mallopt(M_PERTURB, 0);
#endif
}

void returnPages(void* block, std::size_t bytes) {
  // The allocator writes its links into the first bytes of a freed block: they stay mapped.
  constexpr std::uintptr_t kKept = 64;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kKept + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  if (end <= first) return;
  madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace ostrel::platform
