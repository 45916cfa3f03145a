#include "platform/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace ostrel::platform {

namespace {

// The state of a minimal-standard (Park-Miller) generator, in 1 .. 2^31-2. The main thread draws
// from it (the peer-list shuffle, many draws per announce), so a draw is a plain load and store:
// should two threads ever draw at once, both may get the same number, which no caller minds.
std::atomic<std::uint32_t> state{1};

constexpr std::uint64_t kMultiplier = 48271;
constexpr std::uint64_t kModulus = 2147483647;

std::uint32_t next(std::uint32_t current) {
  return static_cast<std::uint32_t>(current * kMultiplier % kModulus);
}

}  // namespace

void seedRandom(std::uint32_t seed) {
  std::uint32_t start = static_cast<std::uint32_t>(seed % kModulus);
  state.store(start == 0 ? 1 : start, std::memory_order_relaxed);
}

int random15() {
  const std::uint32_t drawn = next(state.load(std::memory_order_relaxed));
  state.store(drawn, std::memory_order_relaxed);
  // The generator yields 31 bits; the high ones are the better-mixed ones.
  return static_cast<int>((drawn >> 16) & 0x7fff);
}

std::size_t randomBelow(std::size_t bound) {
  if (bound <= 32768) {
    return static_cast<std::uint32_t>(random15()) % static_cast<std::uint32_t>(bound);
  }
  std::uint64_t draw = static_cast<std::uint64_t>(random15());
  for (std::uint64_t range = 32768; range < bound; range <<= 15) {
    draw = (draw << 15) | static_cast<std::uint64_t>(random15());
  }
  return static_cast<std::size_t>(draw % bound);
}

bool systemRandomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t count = ::getrandom(bytes + filled, size - filled, 0);
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::platform
