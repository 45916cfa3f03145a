// The console program's interrupt handler: the first interrupt asks for an orderly stop, a
// second one while the stop is under way ends the process at once.
#pragma once

namespace ostrel {

// Installed for the interrupt, abort and termination signals. Async-signal-safe: it only reads
// and sets the process's atomic stop request, or exits with status 1.
void onInterrupt(int signalNumber);

// Installs onInterrupt through the platform layer.
void installInterruptHandling();

}  // namespace ostrel
