// The process's heap, as the system sees it.
#pragma once

#include <cstddef>
#include <new>

namespace ostrel::platform {

// Gives the free memory at the heap's disposal back to the system where the allocator keeps it
// (after many small blocks were freed); a no-op where it returns it by itself. It walks the
// allocator's free memory (holding the heap's lock), so its time grows with what was freed
// since the last call and with the number of free blocks.
void releaseFreeMemory();

// Folds the small blocks freed on this thread's heap since the last fold into the heap's free
// memory now. glibc keeps freed small blocks aside and folds them all at once inside a later
// allocation or free of a large block; after 100,000 torrents' worth of frees that one call
// takes tens of milliseconds. A long run of frees that calls this between its slices pays for
// each slice as it goes. A no-op where the allocator has no such delay.
void foldFreedBlocks();

// Hands the whole pages inside the block [block, block + bytes), which is about to go back to
// the heap, back to the system: the block's contents are lost, its first bytes (where the
// allocator keeps its own bookkeeping) are left alone. Safe on any thread that owns the block;
// takes no lock of the heap. A no-op where the system has no such call.
void returnPages(void* block, std::size_t bytes);

// An allocator that returns the pages of every block it frees (returnPages) before the block
// goes back to the heap: large arrays that come and go in bulk (a swarm's records, freed by an
// expiry pass or by the last snapshot that shared them) then cost the heap's trim little.
template <typename T>
struct PageReturningAllocator {
  using value_type = T;
  PageReturningAllocator() = default;
  template <typename U>
  PageReturningAllocator(const PageReturningAllocator<U>&) {}
  // Blocks of T's own alignment, which may be above the heap's (a cache line).
  T* allocate(std::size_t count) {
    return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* block, std::size_t count) {
    returnPages(block, count * sizeof(T));
    ::operator delete (block, std::align_val_t{alignof(T)});
  }
  template <typename U>
  bool operator==(const PageReturningAllocator<U>&) const {
    return true;
  }
};

}  // namespace ostrel::platform
