// The process's environment variables.
#pragma once

namespace ostrel::platform {

// Sets `name` to `value`, or removes it when `value` is nullptr; false when the system refuses.
bool setEnvironmentVariable(const char* name, const char* value);

}  // namespace ostrel::platform
