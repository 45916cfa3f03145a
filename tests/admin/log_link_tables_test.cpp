// The Log tab and the Links tab's tables of a tracker without a link.
#include <gtest/gtest.h>

#include "admin/link_tables.hpp"
#include "admin/log_table.hpp"
#include "tests/admin/admin_fixture.hpp"

namespace ostrel::testing {
namespace {

// These tests build the log table and the two link tables as text and compare the HTML with the
// exact markup expected, first for two known log entries and then for a tracker that has no link.
class LogLinkTablesTest : public AdminTest {};

TEST_F(LogLinkTablesTest, LogTableEscapesEveryMessageOldestFirst) {
  // The check for exactly two entries needs a history emptied of whatever was logged before.
  resetLogsForTesting();
  setLogConsoleForTesting(false);
  logMessage("server - start\n");
  // The message carries angle brackets, double quotes and an ampersand, so the table has to show
  // the escape of each. Its "\r\n" becomes a single line break, just as the plain "\n" above does.
  logMessage("client error - bad path (/<script>alert(\"x\")</script>&)\r\n");
  const std::vector<LogEntry> history = logHistory();
  ASSERT_EQ(history.size(), 2u);
  std::string out;
  logTable(out);
  // The times are taken from the history, since the test cannot know them beforehand.
  EXPECT_EQ(out,
            "<table cellspacing=1 cellpadding=2 width='100%'><tr><th colspan='2'>Logs</th>"
            "</tr><tr><th>Date</th><th>Text</th></tr><tr><td class=\"log_date\">" +
                history[0].time +
                "</td><td class=\"log\">server - start<br></td></tr><tr><td "
                "class=\"log_date\">" +
                history[1].time +
                "</td><td class=\"log\">client error - bad path (/&lt;script&gt;alert("
                "&quot;x&quot;)&lt;/script&gt;&amp;)<br></td></tr></table>");
}

TEST_F(LogLinkTablesTest, WithoutALink) {
  startPages();
  std::string status;
  linkStatusTable(status, tracker());
  EXPECT_EQ(status,
            "<table><tr><th class=\"link_info\">Tracker Link:</th><td width='200' "
            "class=\"link_info\">NONE</td></tr>\n</table>");
  std::string list;
  linkListTable(list, tracker());
  EXPECT_TRUE(list.ends_with(
      "<th>Send Queue</th><th>Admin</th></tr>\n<tr class=\"even\"><td><br></td><td></td><td>"
      "</td><td></td></tr>\n</table>"));
  // Without a link the Links tab has no item in the bar.
  EXPECT_FALSE(contains(getAs(addAdmin(), "/admin.html").body, "ap_links=1\">Links</a>"));
}

}  // namespace
}  // namespace ostrel::testing
