// The server's life on the main thread: start-up, the main loop and the orderly teardown.
#pragma once

namespace ostrel {

// Returns 0 after an orderly stop, and 1 when nothing was served: the socket layer did not
// start, or the server could not listen (a bad bind address or port, the port in use).
int runServer();

// Whether a server exists: true from its construction in runServer until its teardown begins.
// Safe on any thread.
bool serverRunning();

// Reads vorn.cfg, completes it with every default and writes it back.
void loadConfiguration();

}  // namespace ostrel
