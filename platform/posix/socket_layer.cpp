/*
 * Sets SIGPIPE to ignored for the whole process, so writing to a broken connection fails with
 * EPIPE instead.
 */
#include "platform/socket_layer.hpp"

#include <signal.h>

namespace ostrel::platform {

bool startSocketLayer() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGPIPE, &action, nullptr) == 0;
}

void stopSocketLayer() {}

}  // namespace ostrel::platform
