// The text of the calling thread's last operating-system error.
#pragma once

#include <string>

namespace ostrel::platform {

// The last error code of the calling thread (errno on POSIX; GetLastError on Windows, which
// also carries socket errors).
int lastErrorCode();
void setLastErrorCode(int code);

// The system's message for `code` without its line end, then " (0x", the code in lower-case
// hexadecimal and ")". Empty when the system has no message for the code or the message is
// longer than 986 characters.
std::string systemErrorText(int code);

}  // namespace ostrel::platform
