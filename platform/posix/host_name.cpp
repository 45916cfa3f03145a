/*
 * Gives the machine's host name, or "localhost" when the lookup fails or yields nothing.
 */
#include "platform/host_name.hpp"

#include <unistd.h>

namespace ostrel::platform {

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace ostrel::platform
