/*
 * Sets a variable in this process's environment, replacing any old value; null removes it.
 */
#include "platform/environment.hpp"

#include <stdlib.h>

namespace ostrel::platform {

bool setEnvironmentVariable(const char* name, const char* value) {
  return value != nullptr ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
}

}  // namespace ostrel::platform
