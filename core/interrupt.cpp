#include "core/interrupt.hpp"

#include "core/globals.hpp"
#include "platform/signals.hpp"

namespace ostrel {

namespace {

// Bound before any signal can arrive, so the handler never runs the initialisation of
// globals().
std::atomic<bool>* stopFlag = nullptr;

}  // namespace

void onInterrupt(int /*signalNumber*/) {
  // The stop request lives in the process, not in the server, so an interrupt before the server
  // exists or after it is gone is kept and touches nothing that is not there.
  if (stopFlag->exchange(true)) platform::exitImmediately(1);
}

void installInterruptHandling() {
  stopFlag = &globals().stopRequested;
  platform::installInterruptHandler(onInterrupt);
}

}  // namespace ostrel
