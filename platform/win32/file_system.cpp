#include "platform/file_system.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/clock.hpp"

namespace ostrel::platform {

namespace {

constexpr std::string_view kTorrentSuffix = ".torrent";

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochOffsetTicks = 116444736000000000ULL;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The system's file names ignore case, so does the match of the suffix.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lowerAscii(tail[i]) != lowerAscii(suffix[i])) return false;
  }
  return true;
}

// Closes `file` without letting the close overwrite an error already being reported.
void closeKeepingError(std::FILE* file) {
  const DWORD savedError = GetLastError();
  std::fclose(file);
  SetLastError(savedError);
}

void removeKeepingError(const std::string& path) {
  const DWORD savedError = GetLastError();
  DeleteFileA(path.c_str());
  SetLastError(savedError);
}

// The last error of a C runtime call that failed without setting the system's one.
void keepRuntimeError(DWORD fallback) {
  if (GetLastError() == ERROR_SUCCESS) SetLastError(fallback);
}

bool isDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// True when the system takes `path` for a device: a DOS device name in any directory, with
// or without an extension ("CON", "dir\nul.txt", "COM1.css"), or a path in the device
// namespace ("\\.\pipe\x"). The system's own rule decides, as it differs between versions:
// the full path of such a name is the device's, "\\.\NAME". Its attributes read as those of
// an ordinary file, and opening it may wait for a console or toggle a serial line.
bool namesDevice(const std::string& path) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  std::string full(MAX_PATH, '\0');
  DWORD length =
      GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.resize(length);
    length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) return false;
  full.resize(length);
  return full.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0;
}

}  // namespace

bool listTorrentFiles(const std::string& directory, std::vector<std::string>& names) {
  names.clear();
  std::string pattern = directory;
  if (!pattern.empty() && !isPathSeparator(pattern.back())) pattern += kPathSeparator;
  pattern += "*.torrent";
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No match in a directory that exists is an empty list.
    if (GetLastError() == ERROR_FILE_NOT_FOUND &&
        isDirectory(GetFileAttributesA(directory.c_str())))
      return true;
    return false;
  }
  do {
    // The pattern also matches a short 8.3 name; only long names that end so count.
    const std::string_view name(found.cFileName);
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
      continue;
    if (!endsWithIgnoringCase(name, kTorrentSuffix)) continue;
    names.emplace_back(name);
  } while (FindNextFileA(search, &found));
  const DWORD error = GetLastError();
  FindClose(search);
  std::sort(names.begin(), names.end());
  if (error != ERROR_NO_MORE_FILES) {
    SetLastError(error);
    return false;
  }
  return true;
}

bool fileLastWriteTime(const std::string& path, std::tm& localTimeOut) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  const std::int64_t seconds =
      (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kEpochOffsetTicks)) / 10000000;
  localTimeOut = localTime(seconds);
  return true;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool removeFile(const std::string& path) {
  return DeleteFileA(path.c_str()) != 0;
}

bool createDirectories(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  // Each prefix that ends before a separator (either kind), then the whole path. A drive
  // ("C:") or the root cannot be created and is passed over.
  for (std::size_t end = path.find_first_of("\\/", 1);; end = path.find_first_of("\\/", end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != ':' && CreateDirectoryA(prefix.c_str(), nullptr) == 0 &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
    if (end == std::string::npos) break;
  }
  const DWORD created = GetFileAttributesA(path.c_str());
  if (created == INVALID_FILE_ATTRIBUTES) return false;
  if ((created & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  SetLastError(ERROR_DIRECTORY);
  return false;
}

bool readWholeFile(const std::string& path, std::string& bytes) {
  SetLastError(ERROR_SUCCESS);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    keepRuntimeError(ERROR_OPEN_FAILED);
    return false;
  }
  std::string result;
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) result.append(buffer, count);
  if (std::ferror(file)) {
    keepRuntimeError(ERROR_READ_FAULT);
    closeKeepingError(file);
    return false;
  }
  std::fclose(file);
  bytes = std::move(result);
  return true;
}

bool replaceFileContents(const std::string& path, std::string_view bytes) {
  const std::string temporary = temporaryPathFor(path);
  SetLastError(ERROR_SUCCESS);
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    keepRuntimeError(ERROR_OPEN_FAILED);
    return false;
  }
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  written = written && std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
  if (!written) {
    keepRuntimeError(ERROR_WRITE_FAULT);
    closeKeepingError(file);
    removeKeepingError(temporary);
    return false;
  }
  if (std::fclose(file) != 0) {
    keepRuntimeError(ERROR_WRITE_FAULT);
    removeKeepingError(temporary);
    return false;
  }
  if (!replaceFile(temporary, path)) {
    removeKeepingError(temporary);
    return false;
  }
  return true;
}

bool fileReadable(const std::string& path) {
  if (isDirectory(GetFileAttributesA(path.c_str()))) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

bool isRegularFile(const std::string& path) {
  if (namesDevice(path)) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool resolvePath(const std::string& path, std::string& resolved) {
  // A device is no path of the file system, and is not opened to find that out.
  if (namesDevice(path)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Opening the file (or directory) and asking for its final name resolves links as well.
  HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  std::string buffer(MAX_PATH, '\0');
  DWORD length = GetFinalPathNameByHandleA(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED);
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = GetFinalPathNameByHandleA(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                       FILE_NAME_NORMALIZED);
  }
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (length == 0 || length >= buffer.size()) {
    SetLastError(error);
    return false;
  }
  buffer.resize(length);
  // The final name comes in the long form "\\?\C:\..." or "\\?\UNC\server\...".
  constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
  constexpr std::string_view kLongPrefix = "\\\\?\\";
  if (buffer.compare(0, kUncPrefix.size(), kUncPrefix) == 0) {
    buffer = "\\\\" + buffer.substr(kUncPrefix.size());
  } else if (buffer.compare(0, kLongPrefix.size(), kLongPrefix) == 0) {
    buffer.erase(0, kLongPrefix.size());
  }
  resolved = buffer;
  return true;
}

std::string temporaryPathFor(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp" + std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + "." +
         std::to_string(++counter);
}

std::string executablePath() {
  std::string buffer(MAX_PATH, '\0');
  while (true) {
    const DWORD length =
        GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool changeDirectory(const std::string& path) {
  return SetCurrentDirectoryA(path.c_str()) != 0;
}

std::string currentDirectory() {
  const DWORD needed = GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) return std::string();
  std::string buffer(needed, '\0');
  const DWORD length = GetCurrentDirectoryA(needed, buffer.data());
  if (length == 0 || length >= needed) return std::string();
  buffer.resize(length);
  return buffer;
}

}  // namespace ostrel::platform
