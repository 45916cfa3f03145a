/*
 * Fills a buffer from getrandom, looping until every byte is written.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.hpp"

namespace ostrel::platform {

bool systemRandomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t count = ::getrandom(bytes + filled, size - filled, 0);
    if (count > 0) {
      // A call may deliver less than asked: 300 of 512 bytes leaves 212 for the next round.
      filled += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::platform
