// The process's heap, as the system sees it.
#pragma once

namespace ostrel::platform {

// Gives the free memory at the heap's disposal back to the system where the allocator keeps it
// (after many small blocks were freed); a no-op where it returns it by itself.
void releaseFreeMemory();

}  // namespace ostrel::platform
