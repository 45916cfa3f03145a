/*
 * Raises real signals in the test process and checks what the installed dispositions do with them.
 * The handler leaves its trace in two globals, which the test resets or compares around each
 * raise, and changed signals go back to SIG_DFL afterwards. Ending the process is tested in a
 * death test's child.
 */
#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <vector>

#include "platform/socket_layer.hpp"

namespace ostrel::platform {
namespace {

// A handler may portably write only such objects or lock-free atomics.
volatile std::sig_atomic_t lastSignal = 0;
volatile std::sig_atomic_t signalCount = 0;

void recordSignal(int signalNumber) {
  lastSignal = signalNumber;
  signalCount = signalCount + 1;
}

TEST(InstallInterruptHandler, CatchesEachStopSignalRepeatedly) {
  installInterruptHandler(recordSignal);
  for (int signalNumber : std::vector<int>{SIGINT, SIGTERM, SIGABRT}) {
    SCOPED_TRACE(signalNumber);
    signalCount = 0;
    // The handler stays installed after it has run once.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(raise(signalNumber), 0);
    EXPECT_EQ(lastSignal, signalNumber);
    EXPECT_EQ(signalCount, 2);
  }
  // Without this, later tests would keep recordSignal in place.
  for (int signalNumber : {SIGINT, SIGTERM, SIGABRT}) std::signal(signalNumber, SIG_DFL);
}

TEST(StartSocketLayer, IgnoresBrokenPipes) {
  ASSERT_TRUE(startSocketLayer());
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  EXPECT_EQ(raise(SIGPIPE), 0);  // would end the process if not ignored
  stopSocketLayer();
  std::signal(SIGPIPE, SIG_DFL);
}

TEST(ExitImmediately, EndsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitImmediately(3), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace ostrel::platform
