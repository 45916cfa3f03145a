// The name of this machine.
#pragma once

#include <string>

namespace ostrel::platform {

// The machine's host name, or "localhost" when the system gives none.
std::string hostName();

}  // namespace ostrel::platform
