// The configuration store: reading the file, lookups, updates and saving.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/config/config_test_support.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace ostrel {
namespace {

using testing_support::ConfigFileTest;
using testing_support::Entries;
using testing_support::loggedMessages;
using testing_support::readBytes;
using testing_support::writeBytes;

// Logged once per line that holds no "=". Empty lines and lines starting with "#" are skipped
// without it, while a line of blanks alone does log it.
constexpr const char* kNoEquals = "config error - couldn't find \"=\", ignoring line\n";

// One file text and the entries that load must make of it, in file order with duplicates kept. The
// key runs from the first character that is no space up to the next space, and the value starts
// after the first "=" and the spaces behind it. So "port=8000" gives the key "port=8000" with the
// value "8000", and "vorn tag = x" gives the key "vorn".
struct ParseRow {
  std::string name;
  std::string file;
  Entries expected;
  int missingEquals = 0;  // how many "couldn't find" lines are logged
};

// The four characters of "k = " plus kConfigLineMax - 4 more make exactly kConfigLineMax, not
// counting the line end.
const std::string kLongValue(kConfigLineMax - 4, 'v');  // "k = " + this fills a whole line

// The long-line rows pin both sides of the limit: text past kConfigLineMax is dropped and not
// parsed as a line of its own. In the last row the cut removes the "=", so the line logs one
// message, and the " = 5" behind the cut yields no entry.
const std::vector<ParseRow> kParseRows = {
    {"SpacesAroundEquals", "port = 6969\r\n", {{"port", "6969"}}},
    {"LfLineEnds", "port = 6969\nbind = 1.2.3.4\n", {{"port", "6969"}, {"bind", "1.2.3.4"}}},
    {"MixedLineEnds", "a = 1\r\nb = 2\nc = 3\r\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"NoFinalLineEnd", "port = 6969", {{"port", "6969"}}},
    {"CrInsideLineKept", "a = b\rc\r\n", {{"a", "b\rc"}}},
    {"EmptyLinesSkippedSilently", "\n\r\n\nport = 1\n", {{"port", "1"}}},
    {"HashAtFirstCharacterIsComment", "#port = 1\n# = 2\nbind = x\n", {{"bind", "x"}}},
    {"HashAfterBlankIsKey", " # = 1\n", {{"#", "1"}}},
    {"HashGluedToKeyAfterBlank", "  #port = 1\n", {{"#port", "1"}}},
    {"MissingEqualsLoggedAndSkipped", "just text\nport = 1\n", {{"port", "1"}}, 1},
    {"BlankOnlyLineHasNoEquals", "   \nport = 1\n", {{"port", "1"}}, 1},
    {"NoBlanksKeyIsWholeLine", "port=8000\n", {{"port=8000", "8000"}}},
    {"BlankOnlyAfterEquals", "port= 8000\n", {{"port=", "8000"}}},
    {"LeadingBlanksBeforeKey", "   port   =   7\n", {{"port", "7"}}},
    {"TabIsNoBlank", "port\t=\t7\n", {{"port\t=\t7", "\t7"}}},
    {"KeyEndsAtFirstBlank", "vorn tag = x\n", {{"vorn", "x"}}},
    {"EqualsOnlyLine", " =\n", {{"=", ""}}},
    {"EmptyValue", "bind =\n", {{"bind", ""}}},
    {"BlankOnlyValueIsEmpty", "bind =   \r\n", {{"bind", ""}}},
    {"TrailingBlanksKept", "tracker_title = ostrel   \r\n", {{"tracker_title", "ostrel   "}}},
    {"LaterEqualsBelongToValue", "a = b = c\n", {{"a", "b = c"}}},
    {"DuplicatesKeptInOrder", "port = 7000\nport = 8000\n", {{"port", "7000"}, {"port", "8000"}}},
    {"LineAtLimitKeptWhole",
     "k = " + kLongValue + "\r\nport = 1\n",
     {{"k", kLongValue}, {"port", "1"}}},
    {"LongLineCutAtLimit",
     "k = " + kLongValue + "tail = 9\r\nport = 1\n",
     {{"k", kLongValue}, {"port", "1"}}},
    {"RestOfLongLineNotReadAsLine",
     std::string(kConfigLineMax + 8, 'x') + " = 5\nport = 1\n",
     {{"port", "1"}},
     1},
};

class ConfigLoadTest : public ConfigFileTest {};

TEST_F(ConfigLoadTest, ParsesLines) {
  // SetUp clears the log once per test, not per row, so each pass resets it; otherwise messages of
  // earlier rows would count against later ones.
  for (const ParseRow& row : kParseRows) {
    SCOPED_TRACE(row.name);
    resetLogsForTesting();
    const std::string path = pathOf("vorn.cfg");
    writeBytes(path, row.file);
    Config store;
    store.load(path);
    EXPECT_EQ(store.entries(), row.expected);
    // Parentheses pick the constructor that repeats one message missingEquals times; zero gives an
    // empty list, so unexpected messages fail the row too.
    const std::vector<std::string> expectedLog(row.missingEquals, kNoEquals);
    EXPECT_EQ(loggedMessages(), expectedLog);
  }
}

// Loading replaces the whole store and does not merge: "bind", set beforehand and absent from the
// file, must be gone.
TEST_F(ConfigLoadTest, EmptiesStoreBeforeReading) {
  const std::string path = pathOf("vorn.cfg");
  writeBytes(path, "port = 1\n");
  Config store;
  store.setString("bind", "1.2.3.4");
  store.load(path);
  EXPECT_EQ(store.entries(), (Entries{{"port", "1"}}));
}

// The old entries go even when the file cannot be opened, so "port" falls back to 42 and does not
// keep its earlier 7000.
TEST_F(ConfigLoadTest, MissingFileLogsAndLeavesStoreEmpty) {
  const std::string path = pathOf("absent.cfg");
  Config store;
  store.setString("port", "7000");
  store.load(path);
  EXPECT_TRUE(store.entries().empty());
  EXPECT_EQ(store.getInt("port", 42), 42);
  EXPECT_EQ(loggedMessages(),
            std::vector<std::string>{"config error - error opening " + path + " for reading\n"});
}

// One stored text and the number getInt must read from it, following the prefix rule: optional
// blanks, a sign, then digits up to the first other character.
struct GetIntRow {
  std::string name;
  std::string value;
  int expected;
};

// Numbers outside the int range are clamped to the nearest limit, so "2147483648" reads as INT_MAX
// and does not wrap round.
TEST(ConfigGetInt, ReadsDecimalPrefix) {
  const std::vector<GetIntRow> rows = {
      {"Plain", "42", 42},
      {"Negative", "-5", -5},
      {"PlusSign", "+7", 7},
      {"LeadingZeros", "007", 7},
      {"LeadingSpaces", "  12", 12},
      {"LeadingTab", "\t3", 3},
      {"StopsAtText", "12abc", 12},
      {"StopsAtBlank", "12 34", 12},
      {"Text", "abc", 0},
      {"Empty", "", 0},
      {"SignOnly", "-", 0},
      {"SignThenBlank", "- 5", 0},
      {"HexIsNotRead", "0x10", 0},
      {"Largest", "2147483647", INT_MAX},
      {"Smallest", "-2147483648", INT_MIN},
      {"AboveRange", "2147483648", INT_MAX},
      {"BelowRange", "-2147483649", INT_MIN},
      {"FarAboveRange", "99999999999999999999999999", INT_MAX},
      {"FarBelowRange", "-99999999999999999999999999", INT_MIN},
  };
  for (const GetIntRow& row : rows) {
    SCOPED_TRACE(row.name);
    Config store;
    store.setString("key", row.value);
    // The fallback -99 is no row's expected value. It shows that a key which is present but has no
    // digits reads as 0 and does not take the fallback.
    EXPECT_EQ(store.getInt("key", -99), row.expected);
  }
}

// Keys match whole and by exact case: "port" and "Port" are two entries, "PORT" finds neither, and
// the prefix "por" is no match.
TEST(ConfigLookup, FirstEntryOrFallback) {
  Config store;
  store.setString("port", "7000");
  store.setString("Port", "1");
  EXPECT_EQ(store.getString("port", "x"), "7000");
  EXPECT_EQ(store.getString("Port", "x"), "1");
  EXPECT_EQ(store.getString("PORT", "fallback"), "fallback");
  EXPECT_EQ(store.getInt("PORT", 6969), 6969);
  EXPECT_TRUE(store.has("port"));
  EXPECT_FALSE(store.has("por"));
}

class ConfigDuplicateTest : public ConfigFileTest {};

// A file can hold a key twice, but lookups and setInt both work on the first entry. Here 7000
// becomes 7001 while the later 8000 stays, so a value written is the value read back.
TEST_F(ConfigDuplicateTest, LookupsAndUpdatesUseFirstEntry) {
  const std::string path = pathOf("vorn.cfg");
  writeBytes(path, "port = 7000\r\nbind = \r\nport = 8000\r\n");
  Config store;
  store.load(path);
  EXPECT_EQ(store.getInt("port", 0), 7000);
  // An entry with an empty value still counts as present, so the fallback is not used.
  EXPECT_EQ(store.getString("bind", "fallback"), "");
  store.setInt("port", 7001);
  EXPECT_EQ(store.entries(), (Entries{{"port", "7001"}, {"bind", ""}, {"port", "8000"}}));
}

// A store before and after one setString. The before entries are themselves added with setString,
// so their keys must be distinct; a repeated key would overwrite the first.
struct SetRow {
  std::string name;
  Entries before;
  std::string key;
  std::string value;
  Entries after;
};

// An update must not move its entry, because the order of entries is the order in which save
// writes the lines.
TEST(ConfigSetString, ReplacesFirstOrAppends) {
  const std::vector<SetRow> rows = {
      {"AppendsToEmpty", {}, "port", "1", {{"port", "1"}}},
      {"AppendsAtEnd", {{"a", "1"}}, "b", "2", {{"a", "1"}, {"b", "2"}}},
      {"ReplacesInPlace", {{"a", "1"}, {"b", "2"}}, "a", "9", {{"a", "9"}, {"b", "2"}}},
      {"EmptyValue", {{"a", "1"}}, "a", "", {{"a", ""}}},
      {"KeysAreCaseSensitive", {{"port", "1"}}, "Port", "2", {{"port", "1"}, {"Port", "2"}}},
  };
  for (const SetRow& row : rows) {
    SCOPED_TRACE(row.name);
    Config store;
    for (const auto& [key, value] : row.before) store.setString(key, value);
    store.setString(row.key, row.value);
    EXPECT_EQ(store.entries(), row.after);
  }
}

// INT_MIN is included because its digits cannot be had by negating the value within an int.
TEST(ConfigSetInt, WritesDecimalText) {
  const std::vector<std::pair<int, std::string>> rows = {
      {0, "0"},
      {7, "7"},
      {-5, "-5"},
      {6969, "6969"},
      {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(text);
    Config store;
    store.setInt("key", value);
    EXPECT_EQ(store.getString("key", "x"), text);
  }
}

class ConfigSaveTest : public ConfigFileTest {};

// Save writes "key = value" with CR LF after each entry. An empty value still leaves the blank
// after "=", trailing blanks are kept, and success logs nothing.
TEST_F(ConfigSaveTest, WritesEveryEntryWithCrLf) {
  Config store;
  store.setString("port", "7000");
  store.setString("bind", "");
  store.setString("tracker_title", "my tracker   ");
  const std::string path = pathOf("vorn.cfg");
  ASSERT_TRUE(store.save(path));
  EXPECT_EQ(readBytes(path), "port = 7000\r\nbind = \r\ntracker_title = my tracker   \r\n");
  EXPECT_TRUE(loggedMessages().empty());
}

// Saving replaces the file's content and does not merge with it, so nothing of the old line
// survives an empty store.
TEST_F(ConfigSaveTest, EmptyStoreWritesEmptyFile) {
  const std::string path = pathOf("vorn.cfg");
  writeBytes(path, "old = 1\r\n");
  ASSERT_TRUE(Config().save(path));
  EXPECT_EQ(readBytes(path), "");
}

TEST_F(ConfigSaveTest, RoundTripIsByteExact) {
  const std::string fixture = std::string(OSTREL_TEST_DATA_DIR) + "/config/roundtrip.cfg";
  Config store;
  store.load(fixture);
  // A fixture that failed to load would leave the store empty, so the count stops the test here,
  // before the comparisons below.
  ASSERT_EQ(store.entries().size(), 6u);
  const std::string path = pathOf("vorn.cfg");
  ASSERT_TRUE(store.save(path));
  EXPECT_EQ(readBytes(path), readBytes(fixture));
  Config again;
  again.load(path);
  EXPECT_EQ(again.entries(), store.entries());
}

// The lines cover a value that repeats the end of the key ("port=8000"), one that is separate from
// it ("port= 8000"), and none at all ("key=").
TEST_F(ConfigSaveTest, LinesWithoutBlankBeforeEqualsDoNotGrow) {
  // Each such line loads as a key holding the "="; saving must give the same line back, or the
  // line would grow by " = value" at every start.
  const std::vector<std::string> lines = {"port=8000", "port= 8000", "port=8000 extra", "a=b=c",
                                          "key="};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string path = pathOf("vorn.cfg");
    writeBytes(path, line + "\r\n");
    Config store;
    store.load(path);
    ASSERT_TRUE(store.save(path));
    Config again;
    again.load(path);
    EXPECT_EQ(again.entries(), store.entries());
    // The size is checked after a second save, so growth in either pass would show.
    ASSERT_TRUE(again.save(path));
    // The 2 is for CR LF. A line ending in "=" gains one blank the first time and then stays:
    // "key=" is 4 characters and becomes "key= " plus CR LF, 7 bytes.
    EXPECT_EQ(readBytes(path).size(), line.size() + 2 + (line.back() == '=' ? 1 : 0));
  }
}

// The parent directory does not exist. Save must not create it, must leave the store as it was,
// and must report the failure through both its result and the log.
TEST_F(ConfigSaveTest, UnwritablePathLogsAndReturnsFalse) {
  const std::string path = pathOf("missing_dir/vorn.cfg");
  Config store;
  store.setString("port", "1");
  EXPECT_FALSE(store.save(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(store.entries(), (Entries{{"port", "1"}}));
  EXPECT_EQ(loggedMessages(),
            std::vector<std::string>{"config error - error opening " + path + " for writing\n"});
}

#ifndef _WIN32
// Writes beyond a small file-size limit fail part way, as on a full disk.
class FileSizeLimit {
 public:
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignoring it first
  // turns the excess write into an ordinary error that save can handle.
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // The hard limit stays as it was, since a process without privileges can raise its soft limit
    // again only up to the hard one.
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    // The limit is lifted before the signal handler returns, so no write can meet the small limit
    // with the default action in force.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(ConfigSaveTest, FailedWriteLeavesPreviousFileWhole) {
  const std::string path = pathOf("vorn.cfg");
  const std::string previous = "port = 7000\r\nbind = \r\n";
  writeBytes(path, previous);
  Config store;
  // The title alone is 4096 bytes against a limit of 64, so the write cannot complete.
  store.setString("tracker_title", std::string(4096, 't'));
  // Starts as true so that the check below passes only if save itself returned false.
  bool saved = true;
  {
    // The inner block ends the limit before the file is read back and before the test framework
    // writes its own output.
    FileSizeLimit limit(64);
    saved = store.save(path);
  }
  EXPECT_FALSE(saved);
  EXPECT_EQ(readBytes(path), previous);
  // No half-written temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir_)) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"vorn.cfg"});
  // A write that fails part way is logged with the same text as a file that cannot be opened.
  EXPECT_EQ(loggedMessages(),
            std::vector<std::string>{"config error - error opening " + path + " for writing\n"});
}
#endif

}  // namespace
}  // namespace ostrel
