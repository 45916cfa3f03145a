#include "platform/environment.hpp"

#include <stdlib.h>

namespace ostrel::platform {

bool setEnvironmentVariable(const char* name, const char* value) {
  // The runtime's copy of the environment is the one its functions (the time zone's TZ among
  // them) read; an empty value removes the variable.
  return ::_putenv_s(name, value != nullptr ? value : "") == 0;
}

}  // namespace ostrel::platform
