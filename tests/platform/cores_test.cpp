// The cores a pinned process may run on (platform/cores.hpp).
#include <sched.h>

#include <gtest/gtest.h>

#include "platform/cores.hpp"

namespace ostrel::platform {
namespace {

// What taskset does to a process, done to the test's own thread: the count follows the mask,
// not the machine.
TEST(CoresTest, UsableCoresFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usableCores(), CPU_COUNT(&saved));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCores(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace ostrel::platform
