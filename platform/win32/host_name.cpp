/*
 * Returns the computer's NetBIOS name, or "localhost" when the system gives none.
 */
#include "platform/host_name.hpp"

#include <windows.h>

namespace ostrel::platform {

std::string hostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof(name);
  if (!GetComputerNameA(name, &size) || size == 0) return "localhost";
  return std::string(name, size);
}

}  // namespace ostrel::platform
