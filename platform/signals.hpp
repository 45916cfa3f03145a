// The interrupt handler of the console program, and the immediate exit it may need.
#pragma once

namespace ostrel::platform {

using InterruptHandler = void (*)(int signalNumber);

// Installs `handler` for the interrupt signal (Ctrl+C), the abort signal and the termination
// signal (how a POSIX service manager asks for a stop; the console close event on Windows).
// The handler runs in signal context: it may only do async-signal-safe work.
void installInterruptHandler(InterruptHandler handler);

// Ends the process at once with `status`, running no destructors; async-signal-safe.
[[noreturn]] void exitImmediately(int status);

}  // namespace ostrel::platform
