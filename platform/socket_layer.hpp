// Start and stop of the operating system's socket layer.
#pragma once

namespace ostrel::platform {

// Starts the socket layer (Winsock 2.0 on Windows). On POSIX there is nothing to start, but a
// peer that resets its connection must never end the process, so SIGPIPE is ignored here.
// Returns false when the layer cannot start; systemErrorText() then tells why.
bool startSocketLayer();
void stopSocketLayer();

}  // namespace ostrel::platform
