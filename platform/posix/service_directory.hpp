// The directory of the POSIX build's service records and event sources, and the files in it.
#pragma once

#include <string>

namespace ostrel::platform::detail {

// The environment variable that names the service directory, and its default.
inline constexpr const char* kServiceDirVariable = "OSTREL_SERVICE_DIR";
inline constexpr const char* kDefaultServiceDir = "/var/lib/ostrel/services";

std::string serviceDirectory();

// The file of `name` with `extension` in the service directory. The name is written so that it
// cannot leave the directory: every character but letters, digits, blank, "-", "_" and a "."
// that does not begin the name becomes "%" and two hexadecimal digits.
std::string serviceFilePath(const std::string& name, const char* extension);

// Creates the service directory (and its parents) when it does not exist.
bool makeServiceDirectory();

}  // namespace ostrel::platform::detail
