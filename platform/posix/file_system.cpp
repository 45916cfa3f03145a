/*
 * Wraps POSIX calls for listing, reading, replacing and locating files. Failure shows as a false
 * or empty result with the cause in errno, so cleanup after a failed call puts the first error
 * back. Whole-file writes go to a temporary name and are then renamed over the target, which keeps
 * a reader of that path from meeting a half-written file.
 */
#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ostrel::platform {

namespace {

constexpr std::string_view kTorrentSuffix = ".torrent";

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Closes `file` without letting the close overwrite an error already being reported.
void closeKeepingError(std::FILE* file) {
  const int savedErrno = errno;
  std::fclose(file);
  errno = savedErrno;
}

}  // namespace

bool listTorrentFiles(const std::string& directory, std::vector<std::string>& names) {
  names.clear();
  DIR* handle = opendir(directory.c_str());
  if (handle == nullptr) return false;
  const int directoryFd = dirfd(handle);
  errno = 0;
  while (dirent* entry = readdir(handle)) {
    const std::string_view name(entry->d_name);
    if (!endsWith(name, kTorrentSuffix)) continue;
    struct stat status {};
    // Flags of 0 follow a symbolic link, so a link to a regular file is listed while a dangling
    // one is skipped.
    if (fstatat(directoryFd, entry->d_name, &status, 0) != 0) continue;
    if (!S_ISREG(status.st_mode)) continue;
    names.emplace_back(name);
  }
  const int readErrno = errno;
  closedir(handle);
  std::sort(names.begin(), names.end());
  if (readErrno != 0) {
    errno = readErrno;
    return false;
  }
  return true;
}

bool fileLastWriteTime(const std::string& path, std::tm& localTime) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  tzset();
  const time_t written = status.st_mtime;
  return localtime_r(&written, &localTime) != nullptr;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool readWholeFile(const std::string& path, std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // Collected apart from `bytes`, which keeps its old content when a read fails.
  std::string result;
  struct stat status {};
  // The size only guides the reservation; the loop below reads to the end, so a file that reports
  // size 0 is still read.
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    result.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) result.append(buffer, count);
  if (std::ferror(file)) {
    closeKeepingError(file);
    return false;
  }
  std::fclose(file);
  bytes = std::move(result);
  return true;
}

bool replaceFileContents(const std::string& path, std::string_view bytes) {
  const std::string temporary = temporaryPathFor(path);
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The data is forced to disk before the rename, so that a crash does not leave the target name
  // on an empty or partial file.
  written = written && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  if (!written) {
    closeKeepingError(file);
    const int savedErrno = errno;
    unlink(temporary.c_str());
    errno = savedErrno;
    return false;
  }
  // A failed close skips the rename, so the old target stays in place.
  if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int savedErrno = errno;
    unlink(temporary.c_str());
    errno = savedErrno;
    return false;
  }
  return true;
}

bool fileReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // A directory opens on POSIX but cannot be read as a file.
  struct stat status {};
  const bool isDirectory = fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
  std::fclose(file);
  if (isDirectory) errno = EISDIR;
  return !isDirectory;
}

// The process number and the counter keep names apart between processes and threads: in process 42
// the first call, for "a.torrent", gives "a.torrent.tmp42.1". The file shares the target's
// directory, as a rename within one file system needs, and its ending makes listTorrentFiles pass
// over it.
std::string temporaryPathFor(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp" + std::to_string(static_cast<long>(getpid())) + "." +
         std::to_string(++counter);
}

std::string executablePath() {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    // readlink cuts a long path silently and adds no terminator, so a result that fills the buffer
    // may be incomplete: 256 bytes become 512 and the call is repeated.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// For "/a/b" this tries "/a", then "/a/b"; the search starts at index 1 to pass over the root.
// Directories made before a failure remain.
bool createDirectories(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Each prefix that ends before a separator, then the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  // EEXIST also covers a plain file of that name, so the type is checked once more.
  if (::stat(path.c_str(), &status) != 0) return false;
  if (S_ISDIR(status.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

bool changeDirectory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

std::string currentDirectory() {
  std::string buffer(256, '\0');
  while (true) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

bool isRegularFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool resolvePath(const std::string& path, std::string& resolved) {
  char* absolute = ::realpath(path.c_str(), nullptr);
  if (absolute == nullptr) return false;
  // realpath allocated this text with malloc, so it is copied and then freed here.
  resolved = absolute;
  std::free(absolute);
  return true;
}

}  // namespace ostrel::platform
