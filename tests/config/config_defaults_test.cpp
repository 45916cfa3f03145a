// Completing the store with defaults: the rules per key, the order of a new file and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/config_defaults.hpp"
#include "core/globals.hpp"
#include "tests/config/config_test_support.hpp"

namespace ostrel {
namespace {

using testing_support::ConfigFileTest;
using testing_support::Entries;
using testing_support::loggedMessages;
using testing_support::writeBytes;

// Runs each test with the debug flag off unless it turns it on, and restores it afterwards.
class ConfigDefaultsTest : public ConfigFileTest {
 protected:
  void SetUp() override {
    ConfigFileTest::SetUp();
    savedDebug_ = globals().debug;
    globals().debug = false;
  }
  void TearDown() override {
    globals().debug = savedDebug_;
    ConfigFileTest::TearDown();
  }

 private:
  bool savedDebug_ = true;
};

TEST_F(ConfigDefaultsTest, FreshStoreGetsEveryDefaultInTableOrder) {
  Config store;
  store.setDefaults();
  Entries expected;
  for (const ConfigDefault& entry : kConfigDefaults) expected.emplace_back(entry.key, entry.value);
  EXPECT_EQ(store.entries(), expected);
  // Keys read elsewhere are left to their readers' fallbacks.
  for (const ConfigReadOnlyKey& entry : kConfigReadOnlyKeys) {
    SCOPED_TRACE(entry.key);
    EXPECT_FALSE(store.has(entry.key));
  }
}

TEST_F(ConfigDefaultsTest, DefaultsOfAFewKeys) {
  // Spot checks of the table against the values the rest of the program documents.
  Config store;
  store.setDefaults();
  EXPECT_EQ(store.getInt("port", 0), 6969);
  EXPECT_EQ(store.getInt("vorn_max_conns", 0), 64);
  EXPECT_EQ(store.getString("vorn_realm", ""), "VORN");
  EXPECT_EQ(store.getString("dfile", ""), "dstate.vorn");
  EXPECT_EQ(store.getString("tracker_title", ""), "ostrel");
  EXPECT_EQ(store.getInt("vorn_guest_access", 0), 67);
  EXPECT_EQ(store.getInt("vorn_member_access", 0), 79);
  EXPECT_EQ(store.entries().front().first, "vorn_debug");
  // The settings added since come after every setting of the original table.
  const auto position = [&](std::string_view key) {
    const Entries& entries = store.entries();
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& entry) { return entry.first == key; }) -
           entries.begin();
  };
  EXPECT_LT(position("enable_global_torrents"), position("metrics_path"));
  EXPECT_EQ(store.getString("metrics_path", "x"), "");
  EXPECT_EQ(store.getString("metrics_allow", ""), "127.0.0.1 ::1");
  EXPECT_EQ(store.getString("trusted_proxies", "x"), "");
}

struct RuleRow {
  std::string name;
  Entries before;  // the store before completing it
  std::string key;
  std::optional<std::string> expected;  // none: the key stays missing
};

const std::vector<RuleRow> kRuleRows = {
    // Rule A: missing or negative gets the default; 0, positive and text stay.
    {"AMissing", {}, "vorn_per_page", "20"},
    {"ANegative", {{"vorn_per_page", "-5"}}, "vorn_per_page", "20"},
    {"AZeroStays", {{"vorn_per_page", "0"}}, "vorn_per_page", "0"},
    {"APositiveStays", {{"vorn_per_page", "35"}}, "vorn_per_page", "35"},
    {"ATextStays", {{"vorn_per_page", "many"}}, "vorn_per_page", "many"},
    {"AEmptyStays", {{"vorn_per_page", ""}}, "vorn_per_page", ""},
    {"ABoolMissing", {}, "vorn_allow_scrape", "1"},
    // Rule B: missing, below 1 and text get the default.
    {"BMissing", {}, "vorn_max_conns", "64"},
    {"BZero", {{"vorn_max_conns", "0"}}, "vorn_max_conns", "64"},
    {"BNegative", {{"vorn_max_conns", "-3"}}, "vorn_max_conns", "64"},
    {"BText", {{"vorn_max_conns", "lots"}}, "vorn_max_conns", "64"},
    {"BEmpty", {{"vorn_max_conns", ""}}, "vorn_max_conns", "64"},
    {"BPositiveStays", {{"port", "8000"}}, "port", "8000"},
    // Rule S: missing or empty gets the default, even an empty one.
    {"SMissing", {}, "vorn_charset", "iso-8859-1"},
    {"SEmpty", {{"vorn_charset", ""}}, "vorn_charset", "iso-8859-1"},
    {"STextStays", {{"vorn_charset", "utf-8"}}, "vorn_charset", "utf-8"},
    {"STrailingBlanksStay", {{"tracker_title", "mine   "}}, "tracker_title", "mine   "},
    {"SMissingEmptyDefault", {}, "bind", ""},
    // Rule K: keep_dead from the older vorn_display_all when missing or negative.
    {"KNeither", {}, "keep_dead", "0"},
    {"KOlderZero", {{"vorn_display_all", "0"}}, "keep_dead", "0"},
    {"KOlderOne", {{"vorn_display_all", "1"}}, "keep_dead", "1"},
    {"KOlderTwo", {{"vorn_display_all", "2"}}, "keep_dead", std::nullopt},
    {"KOlderNegative", {{"vorn_display_all", "-4"}}, "keep_dead", "0"},
    {"KOlderText", {{"vorn_display_all", "yes"}}, "keep_dead", "0"},
    {"KNegativeTakesOlder", {{"keep_dead", "-1"}, {"vorn_display_all", "1"}}, "keep_dead", "1"},
    {"KNegativeOlderTwoStays", {{"keep_dead", "-1"}, {"vorn_display_all", "2"}}, "keep_dead", "-1"},
    {"KSetWinsOverOlder", {{"keep_dead", "1"}, {"vorn_display_all", "0"}}, "keep_dead", "1"},
    {"KZeroStays", {{"keep_dead", "0"}, {"vorn_display_all", "1"}}, "keep_dead", "0"},
    {"KTextStays", {{"keep_dead", "no"}}, "keep_dead", "no"},
};

TEST_F(ConfigDefaultsTest, AppliesRulePerKey) {
  for (const RuleRow& row : kRuleRows) {
    SCOPED_TRACE(row.name);
    Config store;
    for (const auto& [key, value] : row.before) store.setString(key, value);
    store.setDefaults();
    if (row.expected) {
      EXPECT_EQ(store.getString(row.key, "<missing>"), *row.expected);
    } else {
      EXPECT_FALSE(store.has(row.key));
    }
    // The older key is read, never changed or removed.
    for (const auto& [key, value] : row.before) {
      if (key == "vorn_display_all") {
        EXPECT_EQ(store.getString(key, "<missing>"), value);
      }
    }
  }
}

TEST_F(ConfigDefaultsTest, HandWrittenEntriesKeepTheirPlace) {
  const std::string path = pathOf("vorn.cfg");
  writeBytes(path,
             "my_key = 1\r\nport=8000\r\nvorn_per_page = -5\r\nvorn_max_conns = 10\r\n"
             "vorn_max_conns = 0\r\n");
  Config store;
  store.load(path);
  store.setDefaults();
  const Entries& entries = store.entries();
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(Entries(entries.begin(), entries.begin() + 5), (Entries{{"my_key", "1"},
                                                                    {"port=8000", "8000"},
                                                                    {"vorn_per_page", "20"},
                                                                    {"vorn_max_conns", "10"},
                                                                    {"vorn_max_conns", "0"}}));
  // The glued line is no port setting: the default is appended and is the port used.
  EXPECT_EQ(store.getInt("port", 0), 6969);
  // Every default key not in the file follows in table order.
  std::vector<std::string> appended;
  for (auto it = entries.begin() + 5; it != entries.end(); ++it) appended.push_back(it->first);
  std::vector<std::string> expected;
  for (const ConfigDefault& entry : kConfigDefaults) {
    const std::string key = entry.key;
    if (key != "vorn_per_page" && key != "vorn_max_conns") expected.push_back(key);
  }
  EXPECT_EQ(appended, expected);
}

TEST_F(ConfigDefaultsTest, LogsOnlyWhenDebugging) {
  const std::vector<std::pair<bool, std::vector<std::string>>> rows = {
      {false, {}},
      {true, {"config - setting defaults\n"}},
  };
  for (const auto& [debug, expected] : rows) {
    SCOPED_TRACE(debug ? "debug" : "quiet");
    resetLogsForTesting();
    globals().debug = debug;
    Config store;
    store.setDefaults();
    EXPECT_EQ(loggedMessages(), expected);
  }
}

// A number setting whose value cannot be kept, or is kept but is no plain number, is named in one
// line with what is used instead; good values, text settings and missing keys log nothing.
TEST_F(ConfigDefaultsTest, NamesEveryNumberThatDoesNotParse) {
  struct Row {
    const char* name;
    Entries before;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"PortText",
       {{"port", "abc"}},
       {"config error - port = \"abc\" is not a valid value, using 6969 instead\n"}},
      {"PortZero",
       {{"port", "0"}},
       {"config error - port = \"0\" is not a valid value, using 6969 instead\n"}},
      {"NegativeInterval",
       {{"announce_interval", "-5"}},
       {"config error - announce_interval = \"-5\" is not a valid value, using 1800 "
        "instead\n"}},
      {"TextKeptReadsAsZero",
       {{"vorn_per_page", "ten"}},
       {"config error - vorn_per_page = \"ten\" is not a number, read as 0\n"}},
      {"TrailingTextReadsAsNumber",
       {{"vorn_max_conns", "80x"}},
       {"config error - vorn_max_conns = \"80x\" is not a number, read as 80\n"}},
      {"BoolWord",
       {{"vorn_debug", "yes"}},
       {"config error - vorn_debug = \"yes\" is not a number, read as 0\n"}},
      {"TooLarge",
       {{"socket_timeout", "99999999999"}},
       {"config error - socket_timeout = \"99999999999\" is not a number, read as "
        "2147483647\n"}},
      {"ReadOnlyKey",
       {{"vorn_tlink_port", "link"}},
       {"config error - vorn_tlink_port = \"link\" is not a number, read as 0\n"}},
      {"GoodValuesAreQuiet",
       {{"port", "7000"},
        {"vorn_per_page", "0"},
        {"vorn_max_conns", "+12"},
        {"socket_timeout", "-0"},
        {"announce_interval", "2147483647"},
        {"max_give", "30  "},
        {"vorn_tlink_port", "5300"}},
       {}},
      {"TextSettingsAreQuiet", {{"tracker_title", ""}, {"bind", "nowhere"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLogsForTesting();
    Config store;
    for (const auto& [key, value] : row.before) store.setString(key, value);
    store.setDefaults();
    EXPECT_EQ(loggedMessages(), row.expected);
  }
}

TEST_F(ConfigDefaultsTest, StartUpSequenceCreatesCompleteFile) {
  // Load of a missing file, completion and save: the file then lists every default.
  const std::string path = pathOf("vorn.cfg");
  Config store;
  store.load(path);
  store.setDefaults();
  ASSERT_TRUE(store.save(path));
  Config reread;
  reread.load(path);
  EXPECT_EQ(reread.entries(), store.entries());
  EXPECT_EQ(reread.entries().size(), kConfigDefaults.size());
}

}  // namespace
}  // namespace ostrel
