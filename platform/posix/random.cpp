#include "platform/random.hpp"

#include <mutex>
#include <random>

namespace ostrel::platform {

namespace {

std::mutex& generatorLock() {
  static std::mutex lock;
  return lock;
}

std::minstd_rand& generator() {
  static std::minstd_rand engine(1);
  return engine;
}

}  // namespace

void seedRandom(std::uint32_t seed) {
  std::lock_guard<std::mutex> guard(generatorLock());
  generator().seed(seed);
}

int random15() {
  std::lock_guard<std::mutex> guard(generatorLock());
  // The engine yields 31 bits; the high ones are the better-mixed ones.
  return static_cast<int>((generator()() >> 16) & 0x7fff);
}

}  // namespace ostrel::platform
