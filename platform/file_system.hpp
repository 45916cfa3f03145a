// Files and directories: listing torrent files, file times, atomic replacement, the current
// directory.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// The path separator of this system ("/" on POSIX, "\\" on Windows).
constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// True for a character that separates the parts of a path: the separator, and on Windows
// also "/", which the system takes as well.
constexpr bool isPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Names (not paths) of the regular files in `directory` whose name ends in ".torrent".
// False when the directory cannot be read; the error is then the thread's last error.
bool listTorrentFiles(const std::string& directory, std::vector<std::string>& names);

// The last-write time of `path` in local time; false when the file cannot be examined.
bool fileLastWriteTime(const std::string& path, std::tm& localTime);

// Moves `from` over `to` in one step: a reader sees either the old file or the new one.
bool replaceFile(const std::string& from, const std::string& to);

bool removeFile(const std::string& path);

// Creates the directory `path` and every missing directory above it. True when it exists as a
// directory afterwards; false otherwise, with the reason as the thread's last error.
bool createDirectories(const std::string& path);

// Reads the whole file in byte mode; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& bytes);

// Replaces the file at `path` with `bytes` in byte mode, atomically: the bytes go to a
// temporary file beside it, which is then moved over the target. False when any step fails;
// the previous file is then whole and no temporary file is left behind, and the thread's last
// error tells why.
bool replaceFileContents(const std::string& path, std::string_view bytes);

// True when the file can be opened for reading.
bool fileReadable(const std::string& path);

// True when `path` names a regular file (symbolic links followed); false for directories,
// devices, pipes and missing files.
bool isRegularFile(const std::string& path);

// The absolute path of `path` with every symbolic link, "." and ".." resolved; false when the
// path does not exist.
bool resolvePath(const std::string& path, std::string& resolved);

// A name for a temporary file beside `path`, unique within this process and run.
std::string temporaryPathFor(const std::string& path);

// The full path of the running program's executable; empty when the system cannot tell.
std::string executablePath();

bool changeDirectory(const std::string& path);
std::string currentDirectory();

}  // namespace ostrel::platform
