// The process's pseudo-random generator (the peer-list shuffle draws from it), and the
// operating system's unpredictable random source (challenges that must not be guessed).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::platform {

// Seeds the generator; start-up seeds it once with the current time.
void seedRandom(std::uint32_t seed);

// 15 random bits, 0 to 32767, like the C runtime's rand() on Windows.
int random15();

// A number below `bound` (at least 1): one draw modulo the bound when the bound fits 15 bits,
// else draws combined 15 bits at a time so that every number can come up.
std::size_t randomBelow(std::size_t bound);

// Fills `size` bytes from the operating system's random source, which cannot be predicted from
// earlier output or the time. False (with the last error set) when the source fails.
bool systemRandomBytes(void* buffer, std::size_t size);

}  // namespace ostrel::platform
