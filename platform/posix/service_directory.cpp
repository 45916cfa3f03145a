/*
 * Maps service names to files in one directory and creates that directory on demand. The
 * environment is read at each call, so a changed setting moves later paths.
 */
#include "platform/posix/service_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ostrel::platform::detail {

namespace {

// Spelled-out ASCII ranges keep file names independent of the locale.
bool keptAsIs(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == ' ' || c == '-' || c == '_') return true;
  return c == '.' && !first;
}

}  // namespace

std::string serviceDirectory() {
  const char* configured = std::getenv(kServiceDirVariable);
  std::string directory =
      configured != nullptr && configured[0] != '\0' ? configured : kDefaultServiceDir;
  // An empty setting counts as unset, so back() has a character to look at.
  if (directory.back() != '/') directory += '/';
  return directory;
}

std::string serviceFilePath(const std::string& name, const char* extension) {
  std::string file;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (keptAsIs(c, i == 0)) {
      file += c;
    } else {
      char escaped[4];
      // The cast stops a byte above 127 from being sign-extended past two digits. "../a" becomes
      // "%2e.%2fa".
      std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(c));
      file += escaped;
    }
  }
  return serviceDirectory() + file + extension;
}

bool makeServiceDirectory() {
  const std::string directory = serviceDirectory();
  // The closing slash makes this loop reach the last directory too.
  for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
       slash = directory.find('/', slash + 1)) {
    const std::string part = directory.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST may have meant a plain file, so the type is checked.
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) return false;
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace ostrel::platform::detail
