/*
 * Exercises the message log, which goes to the console, a bounded history and a daily file ending
 * in "e.log", and the access log, which has a daily file of its own. The fixture replaces the
 * clock, fixes the time zone and gives each test a scratch directory, so time stamps and file
 * names are exact. Tests configure the logs, write lines, then read the files back; with a flush
 * interval above 1, lines may not be on disk until a flush, a date change or closeLogFiles.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/tz_guard.hpp"

namespace ostrel {
namespace {

// Local times in the zone XST-2 (two hours ahead of UTC, no daylight saving time).
constexpr std::int64_t kJune9At140359 = 1086782639;
// One second before midnight in XST-2, and two seconds before the next constant, so a pair of
// lines falls on two dates.
constexpr std::int64_t kJune9At235959 = 1086818399;
constexpr std::int64_t kJune10At000001 = 1086818401;

// A file that cannot be opened gives an empty string, so comparing with "" does not tell a missing
// file from an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Splits at line feeds and drops them. A last piece without one still counts, so "a\nb" gives two
// lines, "a\n" gives one and empty text none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Sends standard output to a file for as long as it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    // Text already buffered must go to the real output before the descriptor is switched, or it
    // would land in the capture file.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 now keeps the file open by itself, so the extra one can go.
    close(fd);
  }
  ~StdoutCapture() { restore(); }

  // Restoring comes first because it flushes the buffer; reading earlier could miss the last
  // lines.
  std::string finish() {
    restore();
    return readFile(path_);
  }

 private:
  // Runs from finish and again from the destructor. The first run sets saved_ to -1, which makes
  // the second do nothing.
  void restore() {
    if (saved_ < 0) return;
    // Flushed while descriptor 1 still points at the file, so that captured text does not spill
    // onto the real output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

// The log state is global to the process, so the fixture resets it on both sides of each test. The
// console is off by default; tests that check it turn it on around their own calls.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetLogsForTesting();
    setLogConsoleForTesting(false);
    // The callback reads clock_ on every call, so a test moves time by assigning to it. It
    // captures this, which is why TearDown must remove it before the fixture is destroyed.
    setLogClockForTesting([this] { return clock_.load(); });
  }
  void TearDown() override {
    resetLogsForTesting();
    setLogClockForTesting(nullptr);
    setLogConsoleForTesting(true);
  }

  std::string errorLogDir() const { return dir_.path() + "/"; }

  testing::ZoneGuard zone_{"XST-2"};
  testing::TempDir dir_;
  // Atomic because the threads of the concurrency test read it through the clock callback.
  std::atomic<std::int64_t> clock_{kJune9At140359};
};

using LogMessageTest = LogTest;

// Of 150 messages the oldest 49 are dropped, so entry 0 is "message 49" and entry 100 is "message
// 149".
TEST_F(LogMessageTest, HistoryKeepsTheLast101InOrder) {
  for (int i = 0; i < 150; ++i) logMessage("message %d\n", i);
  const std::vector<LogEntry> history = logHistory();
  ASSERT_EQ(history.size(), kLogHistoryMax);
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].message, "message " + std::to_string(49 + i) + "\n");
    EXPECT_EQ(history[i].time, "Wed Jun  9 14:03:59 2004");
  }
}

// Console and file must get the same stamped line, while the history holds the message without its
// stamp. The cut at 3999 characters applies to the message alone, and a cut message loses its line
// feed. An empty message is still logged.
TEST_F(LogMessageTest, TextIsWrittenAsFormatted) {
  struct Row {
    const char* name;
    std::string message;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"percent signs held as data", "100%s of %d in /a%20b\n", "100%s of %d in /a%20b\n"},
      {"message at the limit", std::string(3998, 'a') + "\n", std::string(3998, 'a') + "\n"},
      {"longer message cut to 3999", std::string(5000, 'b'), std::string(3999, 'b')},
      {"empty message", "", ""},
  };
  configureLogs(errorLogDir(), "", 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLogsForTesting();
    configureLogs(errorLogDir(), "", 1);
    // Removed so that the file holds this row's line and nothing from the row before.
    std::filesystem::remove(dir_.file("2004-06-09e.log"));
    StdoutCapture console(dir_.file("console.txt"));
    // Turned on after the capture has begun, so the line goes to the file and not to the terminal.
    setLogConsoleForTesting(true);
    // The row's text is passed as data, so its percent signs must come out as they are and not be
    // formatted a second time.
    logMessage("%s", row.message.c_str());
    setLogConsoleForTesting(false);
    const std::string line = "[Wed Jun  9 14:03:59 2004] " + row.expected;
    EXPECT_EQ(console.finish(), line);
    ASSERT_EQ(logHistory().size(), 1u);
    EXPECT_EQ(logHistory()[0].message, row.expected);
    EXPECT_EQ(readFile(dir_.file("2004-06-09e.log")), line);
  }
}

TEST_F(LogMessageTest, DailyFileSwitchesAtMidnight) {
  configureLogs(errorLogDir(), "", 100);
  clock_ = kJune9At235959;
  logMessage("before midnight\n");
  // The next day's file appears with its first line, not before.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("2004-06-10e.log")));
  clock_ = kJune10At000001;
  logMessage("after midnight\n");
  // Two lines are far below the interval of 100, so closing is what guarantees that both files are
  // complete on disk.
  closeLogFiles();
  EXPECT_EQ(readFile(dir_.file("2004-06-09e.log")), "[Wed Jun  9 23:59:59 2004] before midnight\n");
  EXPECT_EQ(readFile(dir_.file("2004-06-10e.log")), "[Thu Jun 10 00:00:01 2004] after midnight\n");
}

// A failed open costs the file alone: the directory is not created, and no message about it enters
// the history, unlike for the access log.
TEST_F(LogMessageTest, MissingDirectoryLeavesConsoleAndHistory) {
  configureLogs(dir_.file("missing/"), "", 1);
  StdoutCapture console(dir_.file("console.txt"));
  setLogConsoleForTesting(true);
  logMessage("one\n");
  logMessage("two\n");
  setLogConsoleForTesting(false);
  EXPECT_EQ(console.finish(), "[Wed Jun  9 14:03:59 2004] one\n[Wed Jun  9 14:03:59 2004] two\n");
  EXPECT_EQ(logHistory().size(), 2u);  // no line about the failed open
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(LogMessageTest, FlushesEveryIntervalLines) {
  struct Row {
    const char* name;
    int interval;
    std::vector<std::size_t> visibleAfterEach;  // lines on disk after each message
  };
  const std::vector<Row> rows = {
      {"every third line", 3, {0, 0, 3, 3, 3, 6}},
      {"every line", 1, {1, 2, 3}},
      {"zero flushes every line", 0, {1, 2, 3}},
      {"negative flushes every line", -4, {1, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLogsForTesting();
    std::filesystem::remove(dir_.file("2004-06-09e.log"));
    configureLogs(errorLogDir(), "", row.interval);
    for (std::size_t i = 0; i < row.visibleAfterEach.size(); ++i) {
      logMessage("line %zu\n", i);
      EXPECT_EQ(linesOf(readFile(dir_.file("2004-06-09e.log"))).size(), row.visibleAfterEach[i])
          << "after message " << i;
    }
  }
}

// With an interval of 2, the second line is flushed although it is the first in its file. A count
// restarted at midnight would leave that file empty here.
TEST_F(LogMessageTest, LineCountCarriesOverTheDateChange) {
  configureLogs(errorLogDir(), "", 2);
  clock_ = kJune9At235959;
  logMessage("first\n");
  clock_ = kJune10At000001;
  logMessage("second\n");  // the second line since start: flushed
  EXPECT_EQ(readFile(dir_.file("2004-06-10e.log")), "[Thu Jun 10 00:00:01 2004] second\n");
}

// Lines of different threads may come in any order, but each line must be whole and each thread's
// own lines must stay in sequence.
TEST_F(LogMessageTest, ConcurrentLinesNeverInterleave) {
  configureLogs(errorLogDir(), "", 100);
  // Must stay at 10 or below, because the pattern reads the thread number as a single digit.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  StdoutCapture console(dir_.file("console.txt"));
  setLogConsoleForTesting(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, from 100 to 359 characters, so a piece of
      // another thread's line would break the match.
      const std::string padding(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logMessage("thread %d line %d %s\n", t, i, padding.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  setLogConsoleForTesting(false);
  closeLogFiles();

  const std::regex pattern(R"(\[Wed Jun  9 14:03:59 2004\] thread (\d) line (\d+) ([a-z]+))");
  // finish() gives standard output back before the checks run, so their failure messages stay
  // visible.
  for (const std::string& output : {console.finish(), readFile(dir_.file("2004-06-09e.log"))}) {
    const std::vector<std::string> lines = linesOf(output);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> nextLine(kThreads, 0);
    for (const std::string& line : lines) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, pattern)) << line.substr(0, 80);
      const int t = std::stoi(match[1]);
      // The counter per thread starts at 0 and goes up by one, so a lost, doubled or swapped line
      // shows up.
      EXPECT_EQ(std::stoi(match[2]), nextLine[t]++);
      EXPECT_EQ(match[3].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
    }
  }
}

using LogAccessTest = LogTest;

// Values of us_password and us_password_verify in the query are emptied while the names stay.
// Names are compared after decoding, so "us%5Fpassword" counts. A value ends at "&", a blank or
// the end of the line; an encoded "%26" does not end it, so "x%26y" goes as a whole. The same
// words in the path, or inside another parameter's value, are left alone.
TEST_F(LogAccessTest, CommonLogFormatWithPasswordsBlanked) {
  struct Row {
    const char* name;
    const char* login;
    const char* requestLine;
    int status;
    std::uint64_t bytes;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"anonymous page", "", "GET /index.html HTTP/1.1", 200, 512,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"GET /index.html HTTP/1.1\" 200 512\n"},
      {"member and bad request", "alice", "GET /x HTTP/1.0", 400, 0,
       "10.0.0.5 - alice [09/Jun/2004:14:03:59 +0200] \"GET /x HTTP/1.0\" 400 0\n"},
      {"signup", "",
       "GET /signup.html?us_login=bob&us_password=s3cret&us_password_verify=s3cret&"
       "us_email=bob%40example.org HTTP/1.1",
       200, 1024,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"GET /signup.html?us_login=bob&us_password=&"
       "us_password_verify=&us_email=bob%40example.org HTTP/1.1\" 200 1024\n"},
      {"password last before the version", "", "GET /users.html?us_password=x%26y HTTP/1.1", 200, 5,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"GET /users.html?us_password= HTTP/1.1\" 200 "
       "5\n"},
      {"line without a version", "", "GET /users.html?a=1&us_password=abc", 200, 5,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"GET /users.html?a=1&us_password=\" 200 5\n"},
      {"escaped parameter name", "",
       "GET /signup.html?us%5Fpassword=abc&us_pass%77ord_verify=d HTTP/1.1", 200, 5,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"GET /signup.html?us%5Fpassword=&"
       "us_pass%77ord_verify= HTTP/1.1\" 200 5\n"},
      {"similar names kept", "",
       "GET /s?us_password2=a&xus_password=b&us_password&us_login=us_password=c HTTP/1.1", 200, 5,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"GET /s?us_password2=a&xus_password=b&"
       "us_password&us_login=us_password=c HTTP/1.1\" 200 5\n"},
      {"password outside the query kept", "", "GET /us_password=x HTTP/1.1", 404, 0,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"GET /us_password=x HTTP/1.1\" 404 0\n"},
      {"empty request line", "", "", 400, 0,
       "10.0.0.5 - - [09/Jun/2004:14:03:59 +0200] \"\" 400 0\n"},
  };
  configureLogs("", errorLogDir(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dir_.file("2004-06-09.log"));
    resetLogsForTesting();
    configureLogs("", errorLogDir(), 1);
    logAccess("10.0.0.5", row.login, row.requestLine, row.status, row.bytes);
    EXPECT_EQ(readFile(dir_.file("2004-06-09.log")), row.expected);
  }
}

// The same instant is 12:03:59 in UTC and falls on 9 June in every zone listed, so one file name
// serves all rows.
TEST_F(LogAccessTest, OffsetIsTheStandardTimeOfTheZone) {
  struct Row {
    const char* zone;
    const char* expectedTime;
  };
  const std::vector<Row> rows = {
      {"UTC0", "[09/Jun/2004:12:03:59 +0000]"},
      {"EST5EDT", "[09/Jun/2004:08:03:59 -0500]"},  // local summer time, standard offset
      {"IST-5:30", "[09/Jun/2004:17:33:59 +0530]"},
      {"NST3:30", "[09/Jun/2004:08:33:59 -0330]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zone);
    // Takes over from the fixture's XST-2 for this row and is set before the line is logged.
    testing::ZoneGuard zone(row.zone);
    resetLogsForTesting();
    // Every row writes to the same file name, so what the previous row left is removed first.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove(entry.path());
    }
    configureLogs("", errorLogDir(), 1);
    logAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
    const std::string name = dir_.file("2004-06-09.log");
    EXPECT_EQ(readFile(name),
              std::string("1.2.3.4 - - ") + row.expectedTime + " \"GET / HTTP/1.1\" 200 1\n");
  }
}

TEST_F(LogAccessTest, DailyFileAndFlushInterval) {
  configureLogs("", errorLogDir(), 2);
  clock_ = kJune9At235959;
  logAccess("1.2.3.4", "", "GET /a HTTP/1.1", 200, 1);
  EXPECT_EQ(readFile(dir_.file("2004-06-09.log")), "");  // one line: not flushed yet
  clock_ = kJune10At000001;
  logAccess("1.2.3.4", "", "GET /b HTTP/1.1", 200, 1);  // switch flushed and closed the first
  EXPECT_EQ(linesOf(readFile(dir_.file("2004-06-09.log"))).size(), 1u);
  // The new file's line is visible because the count runs on over the date change: it is the
  // second line with an interval of 2.
  EXPECT_EQ(linesOf(readFile(dir_.file("2004-06-10.log"))).size(), 1u);
  // Access lines go to their own file and never into the message history.
  EXPECT_TRUE(logHistory().empty());
}

// The second request of 9 June fails on the same name and adds no message; the new date gives a
// new name and so one more, which makes two messages for three requests.
TEST_F(LogAccessTest, UnopenableFileIsReportedOncePerName) {
  const std::string missing = dir_.file("missing/");
  configureLogs("", missing, 1);
  logAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
  logAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
  clock_ = kJune10At000001;
  logAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
  const std::vector<LogEntry> history = logHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].message, "error opening access log - unable to open " + missing +
                                    "2004-06-09.log for writing\n");
  EXPECT_EQ(history[1].message, "error opening access log - unable to open " + missing +
                                    "2004-06-10.log for writing\n");
}

// No configureLogs call is made, so the state that SetUp's reset leaves must have no access log
// directory.
TEST_F(LogAccessTest, NothingWithoutDirectory) {
  logAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  EXPECT_TRUE(logHistory().empty());
}

TEST_F(LogTest, SystemErrorTextSurvivesLogging) {
  configureLogs(dir_.file("missing/"), dir_.file("missing/"), 1);  // both opens fail
  // Set after configureLogs and right before the calls, so nothing but the logging under test can
  // change it.
  errno = EPIPE;
  logMessage("client error - send error (%s)\n", systemErrorText().c_str());
  logAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
  EXPECT_EQ(errno, EPIPE);
  // EPIPE is 32 on Linux, hence 0x20. Index 0 is the caller's own message; the failed access log
  // open is reported after it.
  EXPECT_EQ(logHistory()[0].message, "client error - send error (Broken pipe (0x20))\n");
}

}  // namespace
}  // namespace ostrel
