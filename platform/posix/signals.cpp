/*
 * Routes SIGINT, SIGTERM and SIGABRT to one handler, and offers an exit that skips atexit handlers
 * and stdio flushing.
 */
#include "platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace ostrel::platform {

void installInterruptHandler(InterruptHandler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking call that the signal interrupts can fail with EINTR.
  action.sa_flags = 0;
  for (int signalNumber : {SIGINT, SIGTERM, SIGABRT}) sigaction(signalNumber, &action, nullptr);
}

void exitImmediately(int status) {
  _exit(status);
}

}  // namespace ostrel::platform
