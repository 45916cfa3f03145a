#include <windows.h>

#include <ntsecapi.h>

#include "platform/random.hpp"

namespace ostrel::platform {

bool systemRandomBytes(void* buffer, std::size_t size) {
  // RtlGenRandom (SystemFunction036 of advapi32) draws from the system's secure generator.
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG chunk = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
    if (!RtlGenRandom(bytes, chunk)) return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace ostrel::platform
