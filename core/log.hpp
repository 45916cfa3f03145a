// The error log, the access log and the in-memory history of recent messages.
//
// Every line goes to the console, to the daily error-log file when a directory is set, and to
// a history of the last 101 messages. All of it is guarded by one re-entrant lock, so every
// thread may log and lines never interleave.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Longest formatted message in characters; longer ones are cut.
constexpr std::size_t kLogMessageMax = 3999;
// Most entries the history holds after an append.
constexpr std::size_t kLogHistoryMax = 101;

// Formats a printf-style message (which carries its own "\n") and writes it to the console,
// the error log and the history. The formatted text is written literally.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logMessageV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// A routine-activity line: written like logMessage, but only while vorn_debug is on.
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line of the access log in the common log format. Password parameters of the request
// line are written empty.
void logAccess(std::string_view clientAddress, std::string_view login, std::string_view requestLine,
               int statusCode, std::uint64_t byteCount);

struct LogEntry {
  std::string time;     // local time, asctime form without the line end
  std::string message;  // as formatted, line end included
};

// A copy of the history, oldest first.
std::vector<LogEntry> logHistory();

// Where and how the logs are written. Directories are used as given ("" = no such file);
// start-up passes them with the separator already appended.
void configureLogs(const std::string& errorLogDir, const std::string& accessLogDir,
                   int flushInterval);

// Closes both log files if they are open (teardown).
void closeLogFiles();

// The text of the calling thread's last system error, for the "(%s)" of error lines.
std::string systemErrorText();

// Tests replace the clock that stamps lines and names files; nullptr restores the real one.
void setLogClockForTesting(std::function<std::int64_t()> clock);
// Tests silence the console; the history and files are still written.
void setLogConsoleForTesting(bool enabled);
// Tests start from an empty history and closed files.
void resetLogsForTesting();

}  // namespace ostrel
