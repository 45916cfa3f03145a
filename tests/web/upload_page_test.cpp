// The upload form and its receiver: refusals, every content check in its order, the stored
// canonical file with the forced announce URL, the tag entry and parse-on-upload.
#include "web/upload_page.hpp"

#include <gtest/gtest.h>

#include "tests/web/page_request_support.hpp"

namespace ostrel::testing {
namespace {

// Drives the upload page through a site started for the test: it fetches the form, posts multipart
// uploads, and checks the answer together with what the upload left behind, namely files on disk,
// tag entries, the allowed list and the log. The site has to be started before any request, and
// some tests start it again midway to try other settings. Refusals come in two kinds, a bare 403
// or 400 with an empty body, and a 200 page that gives the reason. The shared page fragments below
// are joined in page order to build the expected bodies.
class UploadPageTest : public PageRequestTest {
 protected:
  // Uploads into "uploads", which is also the allowed directory.
  void startWith(const Settings& extra = {}) {
    const std::string dir = directory("uploads");
    Settings settings = {
        {"allowed_dir", dir}, {"vorn_upload_dir", dir}, {"vorn_show_gen_time", "0"}};
    // The extra settings go last because a test may repeat a key set above: the "uploads disabled"
    // row gives vorn_upload_dir a second time and counts on the later value winning.
    settings.insert(settings.end(), extra.begin(), extra.end());
    startSite(settings);
  }

  // The torrent part always comes first and `more` follows it in order. The default user is made
  // afresh at each call, so a test that names no user posts as bob with every right.
  HttpResponse upload(const std::string& fileName, const std::string& bytes,
                      const std::vector<FormPart>& more = {},
                      const UserRecord& user = member("bob", access::kAll)) {
    std::vector<FormPart> parts = {{"torrent", fileName, bytes}};
    parts.insert(parts.end(), more.begin(), more.end());
    return postAs(parts, user);
  }

  // Directory iteration has no fixed order and the names are not sorted, so a direct comparison
  // holds only while one file is expected. A missing "uploads" directory makes the iterator throw.
  std::vector<std::string> storedFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file("uploads"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

// Holds the login line for bob, so it fits only uploads posted as that member; the visitor test
// spells out its own line.
const std::string kResultStart =
    "<html>\n<head>\n<title>VORN File Uploader</title>\n</head>\n<body>\n"
    "<p class=\"login2_upload\">You are logged in as <span class=\"username\">bob</span>. Click "
    "<a href=\"/login.html?logout=1\">here</a> to logout.</p>\n";

// The reason goes in unescaped and must bring its own full stop.
std::string failure(const std::string& reason) {
  return "<h3>Upload Failed</h3>\n<p>" + reason +
         " Click <a href=\"/upload.html\">here</a> to return to the upload page.</p>\n";
}

// Ends in a blank line, after which the readiness paragraph follows directly.
const std::string kSuccess =
    "<h3>Upload Successful</h3>\n<p><a href=\"/upload.html\">Upload Another Torrent</a> | <a "
    "href=\"/index.html\">Return To Tracker</a></p>\n\n";

TEST_F(UploadPageTest, FormWithTagsInfoLinkAndAnnounceNote) {
  // The values are picked to need treatment. "Film|film.png" must show only the part before the
  // bar, "<Music>" must be escaped in its option, and the & and quotes of the announce URL must
  // come out as &amp; and &quot;.
  startWith({{"vorn_tag1", "Film|film.png"},
             {"vorn_tag2", "<Music>"},
             {"vorn_allow_info_link", "1"},
             {"vorn_force_announce_url", "http://t/announce?a=1&b=\"2\""}});
  const HttpResponse response = getAs("/upload.html", member("bob", access::kAll));
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.body,
            "<html>\n<head><title>ostrel - Torrent Uploader</title></head>\n<body>\n"
            "<p class=\"login2_upload\">Logged in as: <span class=\"username\">bob</span> | "
            "<a href=\"/login.html?logout=1\">Logout</a> | "
            "<a href=\"/index.html\">Return to Tracker</a></p>\n"
            "<center><h2>ostrel - Torrent Uploader</h2></center>\n<hr>\n"
            "<form method=\"post\" action=\"/upload.html\" enctype=\"multipart/form-data\">\n"
            "Torrent File to Upload<br>\n<input name=\"torrent\" type=file size=50><br><br>\n"
            "Name (Optional - See Note Below)<br>\n"
            "<input name=\"name\" type=text size=64 maxlength=128> <br><br>\n"
            "Informational Link (Optional - See Note Below)<br>\n"
            "<input name=\"infolink\" type=text size=64 maxlength=128 value=\"\"> <br><br>\n"
            "Tag/Category <select name=\"tag\">\n<option>Film\n<option>&lt;Music&gt;\n</select>\n"
            "<ul>\n<li>If <b>Name</b> is left blank, the torrent filename will be used.</li>\n"
            "<li>Names must be less than 128 characters long</li>\n"
            "<li>HTML cannot be used in these fields.</li>\n"
            "<li>Informational Links must start with <b>http://</b></li>\n"
            "<li><strong>Max. File Size:</strong> 512.00 KB</li>\n"
            "<li><strong>Auto Announce URL:</strong> "
            "http://t/announce?a=1&amp;b=&quot;2&quot;</li>\n"
            "</ul>\n<input type=submit value=\"Upload\">\n"
            "<input type=button value=\"Cancel\" onClick=\"javascript:history.back()\">\n"
            "</form>\n<p><a href=\"/index.html\">Return to Tracker</a></p>\n</body>\n</html>\n");
}

// With no forced URL the server leaves the host to the browser, which fills it in from the page's
// own location. No tag is configured either, so the select box must be absent.
TEST_F(UploadPageTest, FormWithoutForcedUrlWritesTheAnnounceUrlByScript) {
  startWith({{"vorn_allow_info_link", "0"}});
  const HttpResponse response = getAs("/upload.html", member("bob", access::kAll));
  EXPECT_TRUE(contains(response.body,
                       "<script type=\"text/javascript\" language=\"javascript\">\n"
                       "document.write(\"<li class=announce><strong>Announce URL:</strong> "
                       "http://\" + parent.location.host + \"/announce</li>\");\n</script>\n"));
  EXPECT_FALSE(contains(response.body, "Informational Link (Optional"));
  EXPECT_FALSE(contains(response.body, "<select"));
}

TEST_F(UploadPageTest, FormRefusals) {
  startWith();
  const HttpResponse denied = getAs("/upload.html", member("bob", access::kView));
  EXPECT_TRUE(contains(denied.body,
                       "<p class=\"denied\">You are not authorized to view this "
                       "page.</p>\n"))
      << denied.body;
  EXPECT_FALSE(contains(denied.body, "<form"));

  // Started with no settings at all, so there is no upload directory and even a member with every
  // right gets the refusal instead of the form.
  startSite();
  const HttpResponse disabled = getAs("/upload.html", member("bob", access::kAll));
  EXPECT_TRUE(contains(disabled.body,
                       "<hr>\n<p class=\"denied\">This tracker does not allow torrent "
                       "uploads.</p>\n<p><a href=\"/index.html\">Return to Tracker</a></p>\n"));

  startWith({{"vorn_max_torrents", "1"}});
  // One stored torrent fills the limit of 1, so this upload has to come before the form is
  // fetched.
  upload("a.torrent", torrentBytes("a"));
  const HttpResponse full = getAs("/upload.html", member("bob", access::kAll));
  EXPECT_TRUE(contains(full.body,
                       "<hr>\n<p class=\"denied\">This tracker has reached its torrent "
                       "limit.</p>\n</body>\n</html>\n"))
      << full.body;
}

TEST_F(UploadPageTest, PostRefusedOutright) {
  // Each row is refused before any result page is built, so only the status differs and the body
  // is empty. A nullopt in the second field of a part sends it without a file name.
  struct Row {
    const char* name;
    Settings settings;
    std::vector<FormPart> parts;
    AccessFlags access;
    const char* status;
  };
  const std::string torrent = torrentBytes("a");
  const std::vector<Row> rows = {
      {"no upload right", {}, {{"torrent", "a.torrent", torrent}}, access::kView, "403 Forbidden"},
      {"uploads disabled",
       {{"vorn_upload_dir", ""}},
       {{"torrent", "a.torrent", torrent}},
       access::kAll,
       "403 Forbidden"},
      {"torrent without a file name",
       {},
       {{"torrent", std::nullopt, torrent}},
       access::kAll,
       "400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startWith(row.settings);
    const HttpResponse response = postAs(row.parts, member("bob", row.access));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, "");
  }

  startWith();
  // A part whose disposition has no name.
  std::string request = multipartRequest({{"torrent", "a.torrent", torrent}});
  // The leading space keeps the search from matching inside "filename=". The text is 16 characters
  // long, which is the length cut out below; if it were not found, replace would throw.
  const std::size_t name = request.find(" name=\"torrent\";");
  request.replace(name, 16, "");
  // The altered request is parsed and handed to servePost directly, since postAs builds its parts
  // from names. Parsing must still succeed, so that the 400 comes from the page and not from the
  // parser.
  std::optional<BList> parts = parseMultipart(request);
  ASSERT_TRUE(parts.has_value());
  HttpResponse response;
  tracker().servePost(response, "10.0.0.1", "/upload.html", nullptr, &*parts,
                      member("bob", access::kAll));
  EXPECT_EQ(response.status, "400 Bad Request");

  startWith({{"vorn_max_torrents", "1"}});
  upload("a.torrent", torrent);
  EXPECT_EQ(upload("b.torrent", torrentBytes("b")).status, "403 Forbidden");
}

TEST_F(UploadPageTest, ChecksInTheirOrder) {
  startWith({{"vorn_tag1", "Film"}, {"vorn_tag2", "Music"}});
  const std::string known = torrentBytes("known");
  const std::string listed = torrentBytes("listed");
  // Gives the rows below a file name and an info hash that are already taken. It needs a
  // configured tag itself, or the tag check would refuse it.
  upload("listed.torrent", listed, {{"tag", std::nullopt, "Film"}});
  // Puts the hash in the tracker without a file or a list entry, so the "tracked info hash" row
  // can fail on that alone.
  tracker().setTorrentValue(infoHashOfBytes(known), BDict());
  const std::string fresh = torrentBytes("fresh");
  const std::vector<FormPart> film = {{"tag", std::nullopt, "Film"}};
  struct Row {
    const char* name;
    std::string fileName;
    std::string bytes;
    std::vector<FormPart> more;
    std::string reason;
  };
  // Most rows are valid up to the check they name: "file exists" sends fresh content under a
  // stored name, and "listed under another name" does the reverse. "empty file beats the
  // extension" breaks two rules to fix which is tested first. The NUL name passes its length, 11,
  // because a plain literal would end at the NUL. "d4:infoi1ee" decodes well, but its info is the
  // number 1.
  const std::vector<Row> rows = {
      {"empty file", "a.torrent", "", film, "The uploaded file is corrupt or invalid."},
      {"empty file beats the extension", "a.txt", "", film,
       "The uploaded file is corrupt or invalid."},
      {"NUL in the name", std::string("a\0b.torrent", 11), fresh, film,
       "The uploaded file is corrupt or invalid."},
      {"capital extension", "a.TORRENT", fresh, film, "The uploaded file is not a .torrent file."},
      {"no extension", "torrent", fresh, film, "The uploaded file is not a .torrent file."},
      {"tag not configured",
       "a.torrent",
       fresh,
       {{"tag", std::nullopt, "film"}},
       "The file tag is invalid."},
      {"no tag", "a.torrent", fresh, {}, "The file tag is invalid."},
      {"file exists", "listed.torrent", fresh, film, "The uploaded file already exists."},
      {"not bencoding", "a.torrent", "garbage", film, "The uploaded file is corrupt or invalid."},
      {"no info dictionary", "a.torrent", "d4:infoi1ee", film,
       "The uploaded file is corrupt or invalid."},
      {"tracked info hash", "a.torrent", known, film,
       "A file with the uploaded file's info hash already exists."},
      {"listed under another name", "again.torrent", listed, film,
       "A file with the uploaded file's info hash already exists."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse response = upload(row.fileName, row.bytes, row.more);
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.body, kResultStart + failure(row.reason) + "</body>\n</html>\n");
    EXPECT_EQ(storedFiles(), std::vector<std::string>{"listed.torrent"});
  }
  // The one entry belongs to listed.torrent; a refused upload must not add a tag.
  EXPECT_EQ(tracker().accounts().tags().size(), 1u);
}

TEST_F(UploadPageTest, StoredFileIsTheCanonicalEncodingWithTheForcedAnnounce) {
  startWith({{"vorn_force_announce_url", "http://here/announce"}});
  const BValue canonical = decode(torrentBytes("Film"));
  // Puts info before announce, against the sorted key order of bencoding, and names another
  // announce URL. The stored file must therefore differ from the sent bytes in both order and URL,
  // while the info dictionary and so the info hash stay the same.
  const std::string sent =
      "d4:info" + encode(*canonical.asDict()->getDict("info")) + "8:announce18:http://other/annce";
  // Name and link are both over the 128 character limit and are cut, not refused: the link keeps
  // its 12 character start and 116 of the 200 letters. With no tags configured, any tag text is
  // accepted.
  const HttpResponse response =
      upload("C:\\Users\\bob\\My Torrents/film.torrent", sent,
             {{"name", std::nullopt, std::string(200, 'n')},
              {"infolink", std::nullopt, "http://info/" + std::string(200, 'i')},
              {"tag", std::nullopt, "anything"},
              {"other", std::nullopt, "ignored"}});
  EXPECT_EQ(response.body, kResultStart + kSuccess +
                               "<p>The uploaded file is ready. You should start seeding it "
                               "now.</p>\n</body>\n</html>\n");
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"film.torrent"});
  BValue expected = decode(torrentBytes("Film"));
  expected.asDict()->setItem("announce", "http://here/announce");
  EXPECT_EQ(readBytes(file("uploads/film.torrent")), encode(expected));

  const std::string infoHash = infoHashOfBytes(sent);
  const BDict* tag = tracker().accounts().tags().getDict(infoHash);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->getString("name")->view(), std::string(128, 'n'));
  EXPECT_EQ(tag->getString("infolink")->view(),
            ("http://info/" + std::string(200, 'i')).substr(0, 128));
  EXPECT_EQ(tag->getString("uploader")->view(), "bob");
  EXPECT_EQ(tag->getString("tag")->view(), "anything");
  const BList* entry = tracker().allowedTorrents()->getList(infoHash);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)[0].toString(), "film.torrent");
  EXPECT_EQ(entry->size(), 6u);  // its announce is the forced one
  const std::vector<std::string> log = takeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "10.0.0.1 uploaded film.torrent\n"), log.end());
}

TEST_F(UploadPageTest, FileNameKeepsOnlyItsLastComponent) {
  struct Row {
    const char* sent;
    const char* stored;
  };
  // Both separators count, whichever comes last, so the mixed rows cover each order. A name ending
  // in a separator leaves nothing.
  const std::vector<Row> rows = {
      {"plain.torrent", "plain.torrent"},  {"../../etc/a.torrent", "a.torrent"},
      {"C:\\dir\\b.torrent", "b.torrent"}, {"dir\\sub/c.torrent", "c.torrent"},
      {"dir/sub\\d.torrent", "d.torrent"}, {"dir/", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sent);
    EXPECT_EQ(uploadedFileName(row.sent), row.stored);
  }
  startWith();
  // The same rule through a whole upload: the file lands in the upload directory itself, despite
  // the parent steps in the name.
  const HttpResponse response = upload("..\\../x/../up.torrent", torrentBytes("up"));
  EXPECT_TRUE(contains(response.body, kSuccess)) << response.body;
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"up.torrent"});
}

TEST_F(UploadPageTest, VisitorUploadAndTheReadinessText) {
  struct Row {
    const char* name;
    Settings settings;
    std::string text;
    bool listed;
  };
  const std::vector<Row> rows = {
      {"parse on upload", {}, "is ready. You should start seeding it now.", true},
      {"one minute",
       {{"vorn_parse_on_upload", "0"}, {"parse_allowed_interval", "1"}},
       "will be ready in 1 minute. You should start seeding it as soon as possible.",
       false},
      {"zero minutes",
       {{"vorn_parse_on_upload", "0"}, {"parse_allowed_interval", "0"}},
       "will be ready in 0 minutes. You should start seeding it as soon as possible.",
       false},
  };
  const std::string torrent = torrentBytes("t");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row stores the same name, so the file of the row before must go or the upload would be
    // refused as existing. Removing a file that is not there is no error, which covers the first
    // row.
    std::filesystem::remove(file("uploads/t.torrent"));
    startWith(row.settings);
    const HttpResponse response = upload("t.torrent", torrent, {}, visitor(access::kAll));
    EXPECT_TRUE(contains(response.body,
                         "<p class=\"login1_upload\">You are not logged in. Click <a "
                         "href=\"/login.html\">here</a> to login.</p>\n" +
                             kSuccess + "<p>The uploaded file " + row.text + "</p>\n"))
        << response.body;
    const std::string infoHash = infoHashOfBytes(torrent);
    // Only parsing on upload lists the torrent at once; in the other rows it is still absent right
    // after the answer, which is why the text speaks of minutes.
    EXPECT_EQ(tracker().allowedTorrents()->getItem(infoHash) != nullptr, row.listed);
    // A visitor's upload still gets a tag entry, but one without an uploader.
    EXPECT_EQ(tracker().accounts().tags().getDict(infoHash)->getString("uploader"), nullptr);
  }
}

TEST_F(UploadPageTest, MissingUploadDirectoryIsMade) {
  // A fresh install: neither the upload directory nor the directory above it exists yet.
  const std::string dir = file("torrents/uploads");
  startSite({{"allowed_dir", dir}, {"vorn_upload_dir", dir}, {"vorn_show_gen_time", "0"}});
  const std::string torrent = torrentBytes("t");
  const HttpResponse response = upload("t.torrent", torrent);
  EXPECT_TRUE(contains(response.body, kSuccess)) << response.body;
  // Equal to the sent bytes because they are already in canonical form and no announce URL is
  // forced.
  EXPECT_EQ(readBytes(file("torrents/uploads/t.torrent")), torrent);
  EXPECT_NE(tracker().allowedTorrents()->getItem(infoHashOfBytes(torrent)), nullptr);
}

TEST_F(UploadPageTest, FailedWriteIsReportedAndLeavesNothing) {
  // The upload directory's name is taken by a file, so no directory can be made there.
  writeBytes(file("blocked"), "a file");
  startSite({{"vorn_upload_dir", file("blocked")}, {"vorn_show_gen_time", "0"}});
  const std::string torrent = torrentBytes("t");
  const HttpResponse response = upload("t.torrent", torrent);
  EXPECT_EQ(response.body, kResultStart + failure("The uploaded file could not be stored.") +
                               "</body>\n</html>\n");
  EXPECT_EQ(readBytes(file("blocked")), "a file");
  // A failed write must not leave a tag entry for a torrent that was never stored.
  EXPECT_EQ(tracker().accounts().tags().getItem(infoHashOfBytes(torrent)), nullptr);
  const std::vector<std::string> log = takeLog();
  // Only the start of the line is compared, since the rest depends on the path and the system's
  // error.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("error creating directory - unable to create ", 0) == 0;
  }));
}

}  // namespace
}  // namespace ostrel::testing
