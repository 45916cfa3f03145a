// The process's pseudo-random generator (the peer-list shuffle draws from it).
#pragma once

#include <cstdint>

namespace ostrel::platform {

// Seeds the generator; start-up seeds it once with the current time.
void seedRandom(std::uint32_t seed);

// 15 random bits, 0 to 32767, like the C runtime's rand() on Windows.
int random15();

}  // namespace ostrel::platform
