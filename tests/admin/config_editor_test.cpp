// The configuration editor: the form, the preview, the confirmation and the saved file.
#include "admin/config_editor.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "tests/admin/admin_fixture.hpp"

namespace ostrel::testing {
namespace {

// Drives the configuration editor through real page requests and checks both the HTML and what
// reaches the tracker. The rendered form is scraped back into the query a browser would send, a
// field or two is altered, and the query is sent without ok=1 for a preview or with it to apply. A
// tracker has to be started with startPages() before the form can be scraped, because configForm
// reads its live settings. The tests also touch state of the whole process, the working directory
// and globals(), which TearDown puts back.
class ConfigEditorTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    previous_ = platform::currentDirectory();
    // vorn.cfg is written beside the program: here, the scratch directory.
    ASSERT_TRUE(platform::changeDirectory(scratch_.path()));
  }
  void TearDown() override {
    // The working directory belongs to the process, so without this later tests would start in
    // this test's scratch directory.
    platform::changeDirectory(previous_);
    // Saving a configuration also writes these process-wide values: ValuesAndTheirEffects leaves
    // the flush interval at 7, and a later run of its "process settings" row needs to find 100 in
    // the form.
    globals().flushInterval = 100;
    globals().maxConns = 64;
    AdminTest::TearDown();
  }

  // The query the form submits when nothing is changed: a ticked box sends "on", a text field
  // its value; unticked boxes send nothing.
  std::string unchangedSubmission() {
    // Every pair is added with a leading "&". Callers can then search for a whole "&name=" without
    // hitting the tail of another name, and drop the first character with substr(1) when the query
    // goes after a "?".
    std::string form;
    configForm(form, tracker(), "/admin.html");
    std::string query;
    // Unticked boxes match this pattern too. The optional second group tells the two apart, since
    // it takes part in the match only when " checked" is present.
    const std::regex box("<input name=\"(cfg_\\w+)\" type=checkbox( checked)?>");
    for (std::sregex_iterator it(form.begin(), form.end(), box), end; it != end; ++it) {
      if ((*it)[2].matched) query += "&" + (*it)[1].str() + "=on";
    }
    // The minus sign must be accepted: once a row has saved a response size of -3, the next call
    // reads that value back from the form, and without "-?" the field would drop out of the query.
    const std::regex text(
        "<input name=\"(cfg_\\w+)\" type=text size=12 maxlength=16 "
        "value=\"(-?\\d+)\">");
    int fields = 0;
    for (std::sregex_iterator it(form.begin(), form.end(), text), end; it != end; ++it) {
      query += "&" + (*it)[1].str() + "=" + (*it)[2].str();
      ++fields;
    }
    // A text field whose markup no longer fits the pattern would vanish from the query without a
    // sound, so the count is pinned. Adding a text field to the form means raising this number.
    EXPECT_EQ(fields, 17);
    return query;
  }

  // Swaps the first occurrence of `from`; an empty `to` removes the pair, which is how an unticked
  // box is submitted. When `from` is absent the test is marked as failed and the query comes back
  // unaltered. EXPECT is used because ASSERT cannot return from a function with a result.
  static std::string replaced(std::string query, const std::string& from, const std::string& to) {
    const std::size_t at = query.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) query.replace(at, from.size(), to);
    return query;
  }

  std::string previous_;
};

TEST_F(ConfigEditorTest, FormShowsTheLiveValues) {
  startPages({{"max_give", "123"}, {"vorn_allow_search", "1"}, {"vorn_allow_sort", "0"}});
  std::string form;
  configForm(form, tracker(), "/admin.html");
  // Searching backwards from position 0 can only match at the very start, so this is a "begins
  // with" test that yields 0 or npos.
  EXPECT_EQ(form.rfind("<form method=\"get\" action=\"/admin.html\">\n<center><table "
                       "class=\"config\"><tr><th colspan = '4'>Configuration</th></tr>\n<tr><td "
                       "class=\"config_even\"><input name=\"cfg_allow_search\" type=checkbox "
                       "checked> Allow Search<br>\n<input name=\"cfg_allow_sort\" type=checkbox> "
                       "Allow Sort<br>\n",
                       0),
            0u)
      << form;
  EXPECT_TRUE(contains(form,
                       "<tr><td>Max Give:</td><td><input name=\"cfg_max_give\" type=text "
                       "size=12 maxlength=16 value=\"123\"></td></tr>\n"));
  // The strings straddle a cell boundary, closing one cell and opening the next, so a field that
  // moves to another column fails here.
  EXPECT_TRUE(contains(form, "</td>\n<td class=\"config_odd\"><input name=\"cfg_show_hash\""));
  EXPECT_TRUE(contains(form,
                       "</table></td>\n<td class=\"config_odd\"><table "
                       "class=\"config_items\"><tr><td>Downloader Timeout:</td>"));
  EXPECT_TRUE(form.ends_with(
      "</table></td></tr></table><br>\n<input type=submit value=\"Update\"><input "
      "type=button value=\"Cancel\" onClick=\"javascript:history.back()\"></center></form>\n"));
}

TEST_F(ConfigEditorTest, PreviewConfirmSaveAndLive) {
  startPages({{"max_give", "200"}, {"vorn_allow_search", "1"}});
  const UserRecord admin = addAdmin();
  const std::string unchanged = unchangedSubmission();

  const HttpResponse none = getAs(admin, "/admin.html?" + unchanged.substr(1));
  EXPECT_TRUE(contains(none.body,
                       "<p>No configuration changes were indicated. <a "
                       "href=\"javascript:history.back()\">Click here to go back.</a>"
                       "</p><p><a href=\"/admin.html\">Return to the admin page."))
      << none.body;

  // Leaving the pair out is the whole change: the editor has to read a missing checkbox name as
  // "off". With Max Give going from 200 to 100, that makes the 2 changes the preview counts.
  std::string changed = replaced(unchanged, "&cfg_allow_search=on", "");
  changed = replaced(changed, "&cfg_max_give=200", "&cfg_max_give=100");
  const HttpResponse preview = getAs(admin, "/admin.html?" + changed.substr(1));
  EXPECT_TRUE(contains(preview.body,
                       "<center><table class=\"config_confirm\"><tr><th colspan = '3'>Update "
                       "Configuration</th></tr>\n<tr><th>Config Item</th><th>Old Value</th>"
                       "<th>New Value</th></tr><tr class=\"even\"><td><strong>Allow Search"
                       "</strong></td><td>Yes</td><td>No</td></tr><tr class=\"odd\"><td><strong>"
                       "Max Give:</strong></td><td>200</td><td>100</td></tr></table>\n"
                       "<p>Are you sure you want to apply these 2 changes? <a "
                       "href=\"/admin.html?ok=1&amp;cfg_allow_delete=on&amp;"))
      << preview.body;
  // The preview must only describe the changes, so the live settings still hold the old values
  // here.
  EXPECT_TRUE(tracker().settings().allowSearch);
  EXPECT_EQ(tracker().settings().maxGive, 200);

  // The YES link, as the browser follows it.
  const std::smatch link = [&] {
    // The match holds iterators into preview.body rather than copies, so `preview` has to stay
    // alive and unmodified as long as `link` is used.
    std::smatch match;
    std::regex_search(preview.body, match, std::regex("href=\"(/admin.html\\?ok=1[^\"]*)\""));
    return match;
  }();
  ASSERT_FALSE(link.empty());
  // The href is escaped for HTML. A browser undoes that before sending; otherwise the second
  // parameter would arrive under a name starting with "amp;".
  const std::string target = std::regex_replace(link[1].str(), std::regex("&amp;"), "&");
  const HttpResponse confirmed = getAs(admin, target);
  EXPECT_TRUE(contains(confirmed.body,
                       "<tr><th>Config Item</th><th>New Value</th></tr><tr class=\"even\"><td>"
                       "<strong>Allow Search</strong></td><td>No</td></tr><tr class=\"odd\"><td>"
                       "<strong>Max Give:</strong></td><td>100</td></tr></table>\n<p>2 "
                       "configuration changes made.</p><p><a href=\"/admin.html\">"))
      << confirmed.body;
  EXPECT_FALSE(tracker().settings().allowSearch);
  EXPECT_EQ(tracker().settings().maxGive, 100);
  const std::string saved = readBytes(file("vorn.cfg"));
  EXPECT_TRUE(contains(saved, "vorn_allow_search = 0\r\n")) << saved;
  EXPECT_TRUE(contains(saved, "max_give = 100\r\n"));
  // Submitting the same again changes nothing.
  const HttpResponse again = getAs(admin, target);
  // The target still carries ok=1, so a confirmed request is compared with the live settings too,
  // and finds both values already in place.
  EXPECT_TRUE(contains(again.body, "No configuration changes were indicated.")) << again.body;
}

TEST_F(ConfigEditorTest, ValuesAndTheirEffects) {
  startPages({{"vorn_guest_access", "67"}});
  const UserRecord admin = addAdmin();
  const std::string unchanged = unchangedSubmission();
  struct Row {
    const char* name;
    std::string from, to;
    const char* previewRow;
  };
  // Rows are applied one after another to the same tracker, and each `from` must be exactly what
  // the form shows when its turn comes.
  const std::vector<Row> rows = {
      {"text that is no number reads as 0", "&cfg_max_give=200", "&cfg_max_give=abc",
       "<strong>Max Give:</strong></td><td>200</td><td>0</td>"},
      {"negative numbers are kept", "&cfg_response_size=50", "&cfg_response_size=-3",
       "<strong>Response Size:</strong></td><td>50</td><td>-3</td>"},
      {"the process settings", "&cfg_logflush_interval=100", "&cfg_logflush_interval=7",
       "<strong>Log Flush Interval:</strong></td><td>100</td><td>7</td>"},
      {"the guest access reaches the accounts", "&cfg_guest_access=67", "&cfg_guest_access=3",
       "<strong>Guest Access:</strong></td><td>67</td><td>3</td>"},
      {"allow delete is the uploaders' delete", "&cfg_allow_delete=on", "",
       "<strong>Allow Delete</strong></td><td>Yes</td><td>No</td>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The form is scraped afresh for each row. After the first row Max Give is 0, so a query kept
    // from the start would send 200 again and the preview would count 2 changes instead of 1.
    const std::string query = replaced(unchangedSubmission(), row.from, row.to);
    const HttpResponse preview = getAs(admin, "/admin.html?" + query.substr(1));
    EXPECT_TRUE(contains(preview.body, row.previewRow)) << preview.body;
    EXPECT_TRUE(contains(preview.body, "apply these 1 changes?"));
    getAs(admin, "/admin.html?ok=1&" + query.substr(1));
  }
  EXPECT_EQ(tracker().settings().maxGive, 0);
  EXPECT_EQ(tracker().settings().responseSize, -3);
  EXPECT_EQ(globals().flushInterval, 7);
  // Asked of the account lookup and not of settings(), so it passes only if the saved value was
  // carried on to the accounts.
  EXPECT_EQ(tracker().checkUser("", "").access, 3);
  // One option goes by three names: cfg_allow_delete in the form, deleteOwnTorrents in the
  // settings and vorn_delete_own_torrents in the file.
  EXPECT_FALSE(tracker().settings().deleteOwnTorrents);
  EXPECT_TRUE(contains(readBytes(file("vorn.cfg")), "vorn_delete_own_torrents = 0\r\n"));
  (void)unchanged;
}

TEST_F(ConfigEditorTest, EchoQueryEscapesWhatItEchoes) {
  struct Row {
    const char* query;
    const char* echoed;
  };
  // In the first row "page" is dropped and the rest comes out in name order, not request order. In
  // the second, values are decoded and encoded again, so "a%20b" returns as "a+b" and an "&"
  // inside a name stays %26.
  const std::vector<Row> rows = {
      {"cfg_max_give=5&page=2&cfg_allow_sort=on",
       "/admin.html?ok=1&amp;cfg_allow_sort=on&amp;cfg_max_give=5"},
      {"cfg_max_torrents=%22%3E%3Cscript%3E&x%26y=a%20b",
       "/admin.html?ok=1&amp;cfg_max_torrents=%22%3E%3Cscript%3E&amp;x%26y=a+b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const std::string request = std::string("GET /admin.html?") + row.query + " HTTP/1.1\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    ASSERT_TRUE(params);
    std::string out;
    QueryLink link(out, "/admin.html?ok=1");
    echoQuery(link, *params);
    EXPECT_EQ(out, row.echoed);
  }
}

}  // namespace
}  // namespace ostrel::testing
