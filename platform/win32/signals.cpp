#include "platform/signals.hpp"

#include <windows.h>

#include <csignal>
#include <cstdlib>

namespace ostrel::platform {

namespace {

// Read by the console's control thread; set before the handler is registered.
InterruptHandler interruptHandler = nullptr;

// The system runs this on a thread of its own for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  InterruptHandler handler = interruptHandler;
  if (handler == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      handler(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      handler(SIGTERM);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void installInterruptHandler(InterruptHandler handler) {
  interruptHandler = handler;
  // Ctrl+C reaches a console program as a console event, not as the runtime's SIGINT.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::signal(SIGABRT, handler);
}

void exitImmediately(int status) {
  // No destructors, no atexit functions, no flush of the runtime's buffers.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace ostrel::platform
