// The server's life on the main thread: start-up, the main loop and the orderly teardown.
#pragma once

namespace ostrel {

// Returns 0 after an orderly stop and 1 when the socket layer does not start.
int runServer();

// Reads vorn.cfg, completes it with every default and writes it back.
void loadConfiguration();

}  // namespace ostrel
