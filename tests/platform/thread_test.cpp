/*
 * Exercises the worker thread wrapper, the count of usable cores and the seeded random numbers.
 * The thread tests count finished bodies in atomics declared ahead of the thread, so that the
 * counter outlives a worker joined by the destructor. Sleeps inside some bodies make a missing
 * join show up as a count that is too low.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "platform/random.hpp"

namespace ostrel::platform {
namespace {

TEST(Thread, StartRunsTheBodyAndJoinWaits) {
  std::atomic<int> runs{0};
  Thread thread;
  EXPECT_FALSE(thread.running());
  ASSERT_TRUE(thread.start([&] {
    sleepMilliseconds(20);
    ++runs;
  }));
  EXPECT_TRUE(thread.running());
  thread.join();
  EXPECT_FALSE(thread.running());
  EXPECT_EQ(runs, 1);
  thread.join();  // joining twice is harmless
}

TEST(Thread, RestartCollectsTheFinishedWorker) {
  std::atomic<int> runs{0};
  Thread thread;
  // One join follows three starts, so the count is sure to be 3 only if start waits for the worker
  // it replaces.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(thread.start([&] { ++runs; }));
  thread.join();
  EXPECT_EQ(runs, 3);
}

TEST(Thread, DestructorAndMoveAssignmentJoin) {
  std::atomic<int> runs{0};
  {
    Thread thread;
    ASSERT_TRUE(thread.start([&] {
      sleepMilliseconds(20);
      ++runs;
    }));
  }
  EXPECT_EQ(runs, 1);

  std::atomic<int> firstRuns{0};
  Thread first;
  ASSERT_TRUE(first.start([&] {
    sleepMilliseconds(20);
    ++firstRuns;
  }));
  Thread second;
  ASSERT_TRUE(second.start([&] { ++runs; }));
  first = std::move(second);  // waits for the worker `first` held
  EXPECT_EQ(firstRuns, 1);
  EXPECT_FALSE(second.running());
  first.join();
  EXPECT_EQ(runs, 2);
}

#ifdef __linux__
// A process pinned to fewer cores (taskset) sizes its threads by those, not by the machine's.
TEST(UsableCores, CountsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = usableCores();
  // The mask goes back before the results are checked, as it would otherwise stay narrowed for the
  // tests that follow; the last check also compares against the full mask.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&saved)));
}
#endif

TEST(Random15, RangeAndSeededSequence) {
  seedRandom(12345);
  std::vector<int> firstRun;
  bool sawHighBit = false;
  for (int i = 0; i < 1000; ++i) {
    const int value = random15();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 32767);
    // 16384 is the top bit of a 15-bit value; numbers of only 14 bits would pass the two range
    // checks.
    sawHighBit = sawHighBit || value >= 16384;
    firstRun.push_back(value);
  }
  EXPECT_TRUE(sawHighBit);
  seedRandom(12345);
  for (int expected : firstRun) ASSERT_EQ(random15(), expected);
  seedRandom(0);  // a zero seed still gives a working generator
  int nonZero = 0;
  for (int i = 0; i < 10; ++i) nonZero += random15() != 0;
  EXPECT_GT(nonZero, 0);
}

}  // namespace
}  // namespace ostrel::platform
