/*
 * Formats log lines and sends them to the console, a bounded in-memory history and daily files.
 * One process-wide state holds both files, the settings, the history and the cached time texts,
 * and each public function that touches it takes its lock first. Messages all pass through
 * logMessageV, while logAccess builds its own line after blanking password values. File names
 * carry the day, so the first line of a new day moves to a new file. Until configureLogs supplies
 * directories, messages reach only the console and the history, and access lines are dropped.
 */
#include "core/log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/globals.hpp"
#include "platform/clock.hpp"
#include "platform/reentrant_lock.hpp"
#include "platform/system_error.hpp"

namespace ostrel {

namespace {

// Query parameters whose values never reach the access log.
constexpr std::string_view kPasswordParameters[] = {"us_password", "us_password_verify"};

struct LogFile {
  std::string name;  // path of the file last opened (or tried)
  std::FILE* file = nullptr;
  unsigned long long lineCount = 0;

  // Keeps `name`, so switchTo with the same path afterwards returns true without opening the file
  // again.
  void close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }

  // Switches to `path` when it differs from the current name; false when that open failed.
  bool switchTo(const std::string& path) {
    if (path == name) return true;
    // Recorded before the open, so a failed path is tried and reported once; later calls with it
    // return true while `file` stays null, which is why callers test `file` as well.
    name = path;
    close();
    file = std::fopen(path.c_str(), "ab");
    return file != nullptr;
  }

  // Needs an open file. With an interval of 100 every hundredth line flushes; zero or less flushes
  // each line and also keeps the remainder from dividing by zero. The count runs on across a
  // change of file.
  void countLine(int flushInterval) {
    ++lineCount;
    if (flushInterval <= 0 || lineCount % static_cast<unsigned>(flushInterval) == 0) {
      std::fflush(file);
    }
  }
};

struct LogState {
  // Re-entrant because logAccess reports a failed open through logMessage while it already holds
  // the lock.
  platform::ReentrantLock lock;
  std::string errorLogDir;
  std::string accessLogDir;
  int flushInterval = 100;
  LogFile errorLog;
  LogFile accessLog;
  std::deque<LogEntry> history;
  // Empty means the platform clock; it is called with the lock held.
  std::function<std::int64_t()> clock;
  bool console = true;
  // The access log's time texts of the second `accessSecond`: the I/O loops write a line per
  // reply, and the zone is looked up again only once a second (kNoSecond: not yet).
  static constexpr std::int64_t kNoSecond = INT64_MIN;
  std::int64_t accessSecond = kNoSecond;
  std::string accessDay;    // "%Y-%m-%d", of the file's name
  std::string accessStamp;  // "%d/%b/%Y:%H:%M:%S" and the zone offset
};

// Logging never changes the caller's last error, which a caller may still report afterwards:
// neither the runtime's errno nor the system's last error (which is not errno on Windows).
class ErrnoKeeper {
 public:
  ErrnoKeeper() : savedErrno_(errno), savedError_(platform::lastErrorCode()) {}
  ~ErrnoKeeper() {
    platform::setLastErrorCode(savedError_);
    // Restored last, so errno ends at its saved value whatever the platform call before it does.
    errno = savedErrno_;
  }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int savedErrno_;
  int savedError_;
};

// Lives for the whole process and is never destroyed, so that threads still logging while
// the process ends find it intact.
LogState& state() {
  static LogState* instance = new LogState;
  return *instance;
}

// The caller holds the lock, since the clock can be replaced from another thread.
std::int64_t now(const LogState& log) {
  return log.clock ? log.clock() : platform::nowSeconds();
}

void writeText(std::FILE* file, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), file);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a query parameter's name the way the request parser decodes it, so that an escaped
// name cannot carry a password past the blanking. As there, a "%" without two characters
// after it ends the name.
std::string decodedName(std::string_view name) {
  // For example, "us%5Fpassword" gives 5 * 16 + 15 = 95, the underscore, and so matches
  // "us_password".
  std::string result;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '+') {
      result += ' ';
    } else if (c != '%') {
      result += c;
    } else if (i + 2 >= name.size()) {
      break;
    } else if (hexDigit(name[i + 1]) >= 0 && hexDigit(name[i + 2]) >= 0) {
      result += static_cast<char>(hexDigit(name[i + 1]) * 16 + hexDigit(name[i + 2]));
      i += 2;
    } else {
      // A "%" before two characters that are not both hex digits stays literal, and those
      // characters are then read in their own right.
      result += c;
    }
  }
  return result;
}

bool isPasswordParameter(std::string_view name) {
  const std::string decoded = decodedName(name);
  for (std::string_view password : kPasswordParameters) {
    if (decoded == password) return true;
  }
  return false;
}

// The request line with the values of its password parameters left out.
std::string blankPasswords(std::string_view requestLine) {
  // "GET /a?us_password=x&b=1 HTTP/1.1" becomes "GET /a?us_password=&b=1 HTTP/1.1": the name and
  // its "=" stay, only the value goes. The query runs from the first "?" to the next space, or to
  // the end of the line.
  const std::size_t queryStart = requestLine.find('?');
  if (queryStart == std::string_view::npos) return std::string(requestLine);
  std::size_t queryEnd = requestLine.find(' ', queryStart);
  if (queryEnd == std::string_view::npos) queryEnd = requestLine.size();

  std::string result(requestLine.substr(0, queryStart + 1));
  std::size_t position = queryStart + 1;
  while (true) {
    std::size_t parameterEnd = requestLine.find('&', position);
    // An "&" after the query's end belongs to the rest of the line, so the last parameter is cut
    // at the query's end.
    if (parameterEnd == std::string_view::npos || parameterEnd > queryEnd) parameterEnd = queryEnd;
    const std::string_view parameter = requestLine.substr(position, parameterEnd - position);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && isPasswordParameter(parameter.substr(0, equals))) {
      result += parameter.substr(0, equals + 1);
    } else {
      result += parameter;
    }
    if (parameterEnd >= queryEnd) break;
    result += '&';
    position = parameterEnd + 1;
  }
  // Starts at the space that ended the query; without one this appends nothing.
  result += requestLine.substr(queryEnd);
  return result;
}

std::string zoneOffsetText() {
  const int minutes = platform::standardZoneOffsetMinutes();
  // The sign is taken off before dividing, so -210 minutes gives 3 and 30, written "-0330", and
  // -30 keeps its sign as "-0030".
  const int magnitude = minutes < 0 ? -minutes : minutes;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

}  // namespace

void logMessage(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logMessageV(format, arguments);
  va_end(arguments);
}

void logDebug(const char* format, ...) {
  if (!globals().debug) return;
  va_list arguments;
  va_start(arguments, format);
  logMessageV(format, arguments);
  va_end(arguments);
}

void logMessageV(const char* format, va_list arguments) {
  const ErrnoKeeper keepError;
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);

  // The time is read under the lock, so lines are stamped in the order they are written.
  const std::tm time = platform::localTime(now(log));
  const std::string stamp = platform::asctimeText(time);

  char buffer[kLogMessageMax + 1];
  const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  std::string message;
  // vsnprintf returns the length the whole text would have had, so 5000 is cut to the 3999
  // characters the buffer holds. A negative result, a formatting error, leaves the message empty,
  // and the line is still written with its stamp.
  if (length > 0) {
    message.assign(buffer, static_cast<std::size_t>(length) < kLogMessageMax
                               ? static_cast<std::size_t>(length)
                               : kLogMessageMax);
  }

  const std::string line = "[" + stamp + "] " + message;
  if (log.console) {
    writeText(stdout, line);
    std::fflush(stdout);
  }

  while (log.history.size() >= kLogHistoryMax) log.history.pop_front();
  log.history.push_back(LogEntry{stamp, message});

  if (log.errorLogDir.empty()) return;
  const std::string name = log.errorLogDir + platform::formatTime("%Y-%m-%d", time) + "e.log";
  // The result is not needed: the null test below covers a fresh failure as well as an earlier
  // one.
  log.errorLog.switchTo(name);
  if (log.errorLog.file == nullptr) return;
  writeText(log.errorLog.file, line);
  log.errorLog.countLine(log.flushInterval);
}

void logAccess(std::string_view clientAddress, std::string_view login, std::string_view requestLine,
               int statusCode, std::uint64_t byteCount) {
  const ErrnoKeeper keepError;
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);
  if (log.accessLogDir.empty()) return;

  const std::int64_t seconds = now(log);
  // Both time texts are rebuilt together, so the day in the file's name always agrees with the
  // stamp in the line.
  if (seconds != log.accessSecond) {
    const std::tm time = platform::localTime(seconds);
    log.accessDay = platform::formatTime("%Y-%m-%d", time);
    log.accessStamp = platform::formatTime("%d/%b/%Y:%H:%M:%S", time);
    log.accessStamp += ' ';
    log.accessStamp += zoneOffsetText();
    log.accessSecond = seconds;
  }
  const std::string name = log.accessLogDir + log.accessDay + ".log";
  // The nested call goes to the error log and leaves the access file alone, so it cannot recurse
  // back here.
  if (!log.accessLog.switchTo(name)) {
    logMessage("error opening access log - unable to open %s for writing\n", name.c_str());
  }
  if (log.accessLog.file == nullptr) return;

  std::string line;
  line += clientAddress;
  line += " - ";
  line += login.empty() ? std::string_view("-") : login;
  line += " [";
  line += log.accessStamp;
  line += "] \"";
  line += blankPasswords(requestLine);
  line += "\" ";
  line += std::to_string(statusCode);
  line += ' ';
  line += std::to_string(byteCount);
  line += '\n';
  writeText(log.accessLog.file, line);
  log.accessLog.countLine(log.flushInterval);
}

// Copied under the lock, so the caller can walk the result while other threads go on logging.
std::vector<LogEntry> logHistory() {
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);
  return std::vector<LogEntry>(log.history.begin(), log.history.end());
}

// Opens and closes nothing: a file already open stays so until the next line for that log finds a
// different path, or until closeLogFiles.
void configureLogs(const std::string& errorLogDir, const std::string& accessLogDir,
                   int flushInterval) {
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);
  log.errorLogDir = errorLogDir;
  log.accessLogDir = accessLogDir;
  log.flushInterval = flushInterval;
  log.accessSecond = LogState::kNoSecond;
}

// Closing writes out lines still buffered between flushes. Call it after the last line meant for a
// file, because a later one with an unchanged path is not written to it.
void closeLogFiles() {
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);
  log.errorLog.close();
  log.accessLog.close();
}

std::string systemErrorText() {
  return platform::systemErrorText(platform::lastErrorCode());
}

void setLogClockForTesting(std::function<std::int64_t()> clock) {
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);
  log.clock = std::move(clock);
  // Drops the cached texts, so the next access line takes its time wholly from the new clock.
  log.accessSecond = LogState::kNoSecond;
}

void setLogConsoleForTesting(bool enabled) {
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);
  log.console = enabled;
}

void resetLogsForTesting() {
  LogState& log = state();
  std::lock_guard<platform::ReentrantLock> guard(log.lock);
  // Closed before being overwritten below, since LogFile has no destructor and the handles would
  // be lost. The fresh objects also forget their names, so the same path can be opened again. The
  // clock and the console switch keep their settings.
  log.errorLog.close();
  log.accessLog.close();
  log.errorLog = LogFile{};
  log.accessLog = LogFile{};
  log.history.clear();
  log.errorLogDir.clear();
  log.accessLogDir.clear();
  log.flushInterval = 100;
  log.accessSecond = LogState::kNoSecond;
}

}  // namespace ostrel
