// The comments page: its frame and script, posting, listing with masked addresses, deletion by
// editors, and the file information of the torrent.
#include "web/comments_page.hpp"

#include <gtest/gtest.h>

#include "tests/web/page_request_support.hpp"

namespace ostrel::testing {
namespace {

// Has the view and comment rights but not the edit right, so this user may post but sees masked
// addresses, and a "del" in the query is ignored.
constexpr AccessFlags kPoster = access::kView | access::kComments;
// The edit right is the one difference from kPoster, so differences between the two pages come
// from that right.
constexpr AccessFlags kEditor = access::kView | access::kComments | access::kEdit;

// Serves a site with one allowed torrent and talks to the comments page through plain GET
// requests. startWith() must run first, because visit(), post() and stored() all use the hash it
// computes; a test then compares the returned HTML, or reads the list back through stored() to see
// what the request changed.
class CommentsPageTest : public PageRequestTest {
 protected:
  void startWith(const Settings& extra = {}) {
    // The angle brackets in the name make the file information show whether it is escaped: the
    // page must print "Film &lt;1&gt;".
    torrent = torrentBytes("Film <1>");
    Settings settings = {{"allowed_dir", directory("torrents", {{"film.torrent", torrent}})},
                         {"vorn_allow_comments", "1"},
                         {"vorn_comments_file", file("comments.vorn")},
                         {"vorn_show_gen_time", "0"}};
    // Extra settings go behind the defaults so that a later entry for the same name takes effect;
    // passing "vorn_allow_comments" as "0" relies on this.
    settings.insert(settings.end(), extra.begin(), extra.end());
    startSite(settings);
    infoHash = infoHashOfBytes(torrent);
    hex = hashToHex(infoHash);
  }

  // The query is appended directly after the hash, so it must be empty or start with "&", and its
  // values must already be URL-encoded.
  HttpResponse visit(const std::string& query, const UserRecord& user,
                     const std::string& address = "10.1.2.3") {
    return getAs("/comments.html?info_hash=" + hex + query, user, address);
  }

  // A comment is posted by the same GET request that shows the page, with one more parameter.
  // Encoding keeps characters such as "&" inside the text from ending the parameter early.
  HttpResponse post(const std::string& text, const UserRecord& user,
                    const std::string& address = "10.1.2.3") {
    return visit("&comment=" + urlEncodeForm(text), user, address);
  }

  // Gives null when the torrent has no list, as after "Delete All". Tests call it again after a
  // request instead of keeping the pointer, since a request may remove the list it points to.
  const BList* stored() { return tracker().accounts().comments().getList(infoHash); }

  // infoHash is the raw key used for lookups in the tracker's tables, while hex is the same hash
  // as it appears in URLs and HTML.
  std::string torrent, infoHash, hex;
};

// Contains the login line of a user who is not logged in, so whole-page comparisons with it work
// for visitor() and not for member(). The script rejects lengths above 800, so exactly 800
// characters pass in the browser.
const std::string kStart =
    "<html>\n<head>\n<title>Torrent Comments</title>\n</head>\n"
    "<script language=\"javascript\">\n"
    "function validate( theform ) {\n"
    "if( theform.comment.value == \"\" ) {\n"
    "\talert( \"You must fill in all the fields.\" );\n"
    "\treturn false; }\n"
    "if( theform.comment.value.length > 800 ) {\n"
    "\talert( \"Your message is too long.\\nReduce your message to 800 characters.\\nIt is "
    "currently \" + theform.comment.value.length + \" characters long.\" );\n"
    "\treturn false; }\n"
    "else { return true; }\n"
    "}\n"
    "function checklength( theform ) {\n"
    "alert( \"Your message is \" + theform.comment.value.length + \" characters long.\" );\n"
    "}\n"
    "</script>\n"
    "<body>\n"
    "<p class=\"login1_comments\">You are not logged in | <a href=\"/login.html\">Login</a> | "
    "<a href=\"/index.html\">Return to Tracker</a></p>\n"
    "<h3>Torrent Comments</h3>\n<hr>\n<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
const std::string kEnd = "</body>\n</html>\n";

// The user holds every right in both halves, so the refusal can come from the settings alone:
// first no allowed directory, then comments switched off.
TEST_F(CommentsPageTest, ForbiddenWithoutAnAllowedListOrWithCommentsOff) {
  startSite({{"vorn_allow_comments", "1"}});
  EXPECT_EQ(getAs("/comments.html", visitor(access::kAll)).status, "403 Forbidden");
  startWith({{"vorn_allow_comments", "0"}});
  const HttpResponse response = visit("", visitor(access::kAll));
  EXPECT_EQ(response.status, "403 Forbidden");
  // This refusal has no page around it, unlike a missing view right, which is answered inside the
  // usual frame.
  EXPECT_EQ(response.body, "");
}

TEST_F(CommentsPageTest, FrameAloneWithoutViewRightOrAValidHash) {
  startWith();
  // Removing just the view bit from the full set shows that the other rights do not make up for
  // it.
  EXPECT_EQ(visit("", visitor(access::kAll & ~access::kView)).body,
            kStart + "<p class=\"denied\">You are not authorized to view this page.</p>\n" + kEnd);
  // The hash is absent, then "<b>" once decoded, then two letters that are not hex digits.
  // Comparing with the bare frame also proves that the bad value is not echoed.
  for (const char* target :
       {"/comments.html", "/comments.html?info_hash=%3Cb%3E", "/comments.html?info_hash=zz"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(getAs(target, visitor(access::kAll)).body, kStart + kEnd);
  }
}

TEST_F(CommentsPageTest, EmptyTorrentShowsFileInformationNoCommentsAndTheForm) {
  startWith();
  // The "Added" text depends on when the site read the torrent, so the expected page takes it from
  // item 2 of the list entry.
  const BList& entry = *tracker().allowedTorrents()->getList(infoHash);
  const HttpResponse response = visit("", visitor(kPoster));
  // The hidden info_hash field matters because a GET form builds its query from its own fields;
  // without it a submitted comment would not name a torrent.
  EXPECT_EQ(
      response.body,
      kStart + "<p>File Information</p>\n<ul>\n<li><strong>Name:</strong> Film &lt;1&gt;</li>\n" +
          "<li><strong>Info Hash:</strong> " + hex + "</li>\n<li><strong>Added:</strong> " +
          entry[2].toString() +
          "</li>\n<li><strong>Size:</strong> 1000 B</li>\n<li><strong>Files:</strong> "
          "1</li>\n</ul>\n<p>File Comment</p>\n<table summary=\"file comment\">\n<tr><td "
          "class=\"com_body\"><code></code></td></tr>\n</table>\n"
          "<p>No Comments Posted</p>\n<p>Post A Comment</p>\n"
          "<form method=\"get\" action=\"/comments.html\" name=\"form\" onSubmit=\"return "
          "validate( this )\">\n<ul>\n<li>Comments must be less than 800 characters "
          "long</li>\n<li>No HTML</li>\n</ul>\n<input name=\"info_hash\" type=hidden value=\"" +
          hex +
          "\">\n<textarea name=\"comment\" rows=8 cols=64></textarea><br><br>\n<a "
          "href=\"javascript:checklength( document.form );\">[check message "
          "length]</a><br><br>\n<input type=submit value=\"Submit\">\n</form>\n" +
          kEnd);
  // The empty list entered for the torrent is not saved yet.
  EXPECT_FALSE(fileExists(file("comments.vorn")));

  // This user may view but not comment, yet sends a comment text. The closing tags directly after
  // the denial show that the form is left out as well.
  const HttpResponse reader = visit("&comment=hello", visitor(access::kView));
  EXPECT_TRUE(contains(reader.body,
                       "<p>No Comments Posted</p>\n<p class=\"denied\">You are not "
                       "authorized to post comments.</p>\n" +
                           kEnd))
      << reader.body;
  // The dereference is valid because the visit has already entered an empty list for the torrent.
  EXPECT_TRUE(stored()->isEmpty());
}

TEST_F(CommentsPageTest, EntryThatIsNoListShowsTheFormAlone) {
  startWith();
  // Puts a string where the page expects a list, so it can neither show comments nor append the
  // new one.
  tracker().accounts().comments().setItem(infoHash, BString("damaged"));
  const HttpResponse response = visit("&comment=hello", visitor(kPoster));
  // Lower-case "posted" appears both in the confirmation and in comment headers, so one search
  // rules out both. "No Comments Posted" has a capital and needs its own check.
  EXPECT_FALSE(contains(response.body, "posted"));
  EXPECT_FALSE(contains(response.body, "No Comments Posted"));
  EXPECT_TRUE(contains(response.body, "</table>\n<p>Post A Comment</p>\n")) << response.body;
}

TEST_F(CommentsPageTest, PostingStoresTheRecordCutTo800BytesAndSavesTheFile) {
  startWith();
  const std::string posted =
      "<p>Your comment has been posted. DO NOT REFRESH THIS PAGE OR YOUR COMMENT WILL BE POSTED "
      "TWICE. Click <a href=\"/comments.html?info_hash=" +
      hex + "\">here</a> to view your comment.</p>\n";
  const std::string fileInformation = "</table>\n";  // the end of the file comment table
  // Drops everything up to the file comment table, including the login line, which differs between
  // a visitor and bob. If the table were absent, npos + 9 would wrap to 8, and the remainder would
  // still not match the expected text.
  const auto after = [&](const HttpResponse& response) {
    return response.body.substr(response.body.find(fileInformation) + fileInformation.size());
  };
  // An empty text is refused and stores nothing, which the count of 2 below confirms after three
  // requests.
  EXPECT_EQ(after(post("", visitor(kPoster))), "<p>You must fill in all the fields.</p>\n" + kEnd);
  // 900 bytes exceed the limit that the browser script would enforce, so the server itself has to
  // cut the text to 800 and still accept it.
  EXPECT_EQ(after(post(std::string(900, 'x'), member("bob", kPoster), "10.0.0.9")), posted + kEnd);
  EXPECT_EQ(after(post("short", visitor(kPoster))), posted + kEnd);
  // Has to stop the test on a mismatch, because the lines below index both records.
  ASSERT_EQ(stored()->size(), 2u);
  const BDict& first = *(*stored())[0].asDict();
  EXPECT_EQ(first.getString("comment")->view(), std::string(800, 'x'));
  EXPECT_EQ(first.getString("name")->view(), "bob");
  EXPECT_EQ(first.getString("ip")->view(), "10.0.0.9");
  // The time is the moment of posting and cannot be known beforehand, so the length of the text is
  // checked instead.
  EXPECT_EQ(first.getString("time")->size(), 24u);  // "Mon Jun 21 13:10:49 2004"
  const BDict& second = *(*stored())[1].asDict();
  // A visitor's record has no "name" key at all, rather than an empty one.
  EXPECT_EQ(second.getItem("name"), nullptr);
  EXPECT_EQ(second.getString("comment")->view(), "short");
  // The form uses GET: the same request again posts the comment again.
  post("short", visitor(kPoster));
  EXPECT_EQ(stored()->size(), 3u);
  // Comparing the encoded forms covers the whole table, so the file must hold the third comment
  // too and not just the first save.
  EXPECT_EQ(encode(decodeFile(file("comments.vorn"))), encode(tracker().accounts().comments()));
}

// Three comments: a visitor's, a member's, and one whose record lacks its time (counted, not
// shown).
class CommentListTest : public CommentsPageTest {
 protected:
  // The base class sets up first, then the site starts, and the list goes in last because it needs
  // the running tracker and infoHash. Filling the table directly gives fixed times and addresses,
  // which posting could not.
  void SetUp() override {
    CommentsPageTest::SetUp();
    startWith();
    BList list;
    // An empty name makes this a visitor's comment. Its "\r\n" must come out as a single "<br>",
    // and its tags as escaped text.
    list.addItem(record("10.1.2.3", "", "<b>bold</b>\r\nnext", "Mon Jun 21 13:10:49 2004"));
    list.addItem(record("10.0.0.9", "a<b", "second", "Tue Jun 22 08:00:00 2004"));
    // Placed third on purpose: the following comment must still be number 4, since numbers are
    // positions in the stored list.
    BDict broken;
    broken.setItem("ip", "1.1.1.1");
    broken.setItem("comment", "no time");
    list.addItem(std::move(broken));
    list.addItem(record("10.0.0.7", "carol", "fourth", "Wed Jun 23 08:00:00 2004"));
    tracker().accounts().comments().setItem(infoHash, std::move(list));
  }

  static BDict record(const char* ip, const char* name, const char* text, const char* time) {
    BDict comment;
    comment.setItem("ip", ip);
    // Leaves the key out for an empty name, the same shape that posting as a visitor gives.
    if (*name != '\0') comment.setItem("name", name);
    comment.setItem("comment", text);
    comment.setItem("time", time);
    return comment;
  }

  // The number counts from 1 and also goes into the delete link, so the number a reader sees is
  // the one that "del" expects.
  std::string header(int number, const std::string& by, const std::string& time, bool editor) {
    std::string text = "<tr class=\"com_header\"><td class=\"com_header\"><code>Comment " +
                       std::to_string(number) + " posted by " + by + " on " + time;
    if (editor) {
      text += " [<a href=\"/comments.html?info_hash=" + hex + "&amp;del=" + std::to_string(number) +
              "\">Delete</a>]";
    }
    return text + "</code></td></tr>\n";
  }

  // The text is inserted as it is, so callers pass it already escaped and with "<br>" for line
  // breaks.
  static std::string body(const std::string& text) {
    return "<tr class=\"com_body\"><td class=\"com_body\"><code>" + text + "</code></td></tr>\n";
  }
};

TEST_F(CommentListTest, AddressesAreMaskedForAllButEditors) {
  struct Row {
    const char* name;
    AccessFlags access;
    bool editor;
    const char* visitorAddress;
    const char* memberAddress;
  };
  // A visitor's address loses its last part, while a member's is replaced by "HIDDEN" because the
  // name already identifies the poster. Editors get both in full.
  const std::vector<Row> rows = {
      {"poster", kPoster, false, "10.1.2.xxx", "HIDDEN"},
      {"editor", kEditor, true, "10.1.2.3", "10.0.0.9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse response = visit("", visitor(row.access));
    std::string list = "<p>Comments";
    if (row.editor) {
      list += " [<a href=\"/comments.html?info_hash=" + hex + "&amp;delall=1\">Delete All</a>]";
    }
    // One continuous text from header 1 to the form, so it also proves that nothing is printed for
    // comment 3 and that carol keeps number 4.
    list +=
        "</p>\n<table summary=\"comments\">\n" +
        header(1, row.visitorAddress, "Mon Jun 21 13:10:49 2004", row.editor) +
        body("&lt;b&gt;bold&lt;/b&gt;<br>next") +
        header(2, "<strong>a&lt;b</strong> (" + std::string(row.memberAddress) + ")",
               "Tue Jun 22 08:00:00 2004", row.editor) +
        body("second") +
        header(4,
               "<strong>carol</strong> (" + std::string(row.editor ? "10.0.0.7" : "HIDDEN") + ")",
               "Wed Jun 23 08:00:00 2004", row.editor) +
        body("fourth") + "</table>\n<p>Post A Comment</p>\n";
    EXPECT_TRUE(contains(response.body, list)) << response.body;
  }
  // A text with neither "." nor ":" has no part to mask and comes back unchanged.
  EXPECT_EQ(shownAddress("host", false, false), "host");
  // An IPv6 poster was shown whole to every visitor, for want of a ".".
  EXPECT_EQ(shownAddress("2001:db8:85a3::7", false, false), "2001:db8:85a3:xxx");
  // With the last argument true, as for an editor, the address is returned whole.
  EXPECT_EQ(shownAddress("2001:db8:85a3::7", false, true), "2001:db8:85a3::7");
  // An address that ends in dotted form is cut at its last dot, so just the "3" is replaced
  // although the text also has colons.
  EXPECT_EQ(shownAddress("::ffff:10.1.2.3", false, false), "::ffff:10.1.2.xxx");
}

TEST_F(CommentListTest, EditorsDeleteOneByNumberOrAll) {
  const std::string back =
      "<p><a href=\"/comments.html?info_hash=" + hex + "\">Return to Comments</a></p>\n";
  struct Row {
    std::string del;
    std::string paragraph;
    std::size_t left;
  };
  // The rows share one list, so the deletion that succeeds comes last and the refused ones can all
  // expect 4. Zero lies below the first number and 5 is one past the end; the twenty nines exceed
  // a 64-bit integer and must be refused, not wrapped to some valid number.
  const std::vector<Row> rows = {
      {"0", "<p>Unable to delete comment 0. The comment number is invalid.</p>\n", 4},
      {"5", "<p>Unable to delete comment 5. The comment number is invalid.</p>\n", 4},
      {"<x>", "<p>Unable to delete comment &lt;x&gt;. The comment number is invalid.</p>\n", 4},
      {"99999999999999999999",
       "<p>Unable to delete comment 99999999999999999999. The comment "
       "number is invalid.</p>\n",
       4},
      {"2", "<p>Deleted comment 2.</p>\n" + back, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.del);
    const HttpResponse response = visit("&del=" + urlEncodeForm(row.del), visitor(kEditor));
    // A deletion request is answered with its result alone, without the file information or the
    // list.
    EXPECT_EQ(response.body, kStart + row.paragraph + kEnd);
    EXPECT_EQ(stored()->size(), row.left);
  }
  // The former third comment is now the second; a reader's "del" is no deletion.
  EXPECT_TRUE(contains(visit("&del=1", visitor(kPoster)).body, "Comment 3 posted by "));
  EXPECT_EQ(stored()->size(), 3u);
  // Index 1 now holds the record without a time: it was hidden from the page but still took part
  // in the numbering and moved up.
  EXPECT_EQ((*stored())[1].asDict()->getString("comment")->view(), "no time");
  // Reads the file rather than memory, which shows that the deletion was saved.
  EXPECT_EQ(decodeFile(file("comments.vorn")).asDict()->getList(infoHash)->size(), 3u);

  EXPECT_EQ(visit("&delall=1", visitor(kEditor)).body,
            kStart + "<p>Deleted all comments.</p>\n" + back + kEnd);
  // "Delete All" removes the torrent's entry itself instead of leaving an empty list, so the saved
  // dictionary ends up empty too.
  EXPECT_EQ(stored(), nullptr);
  EXPECT_TRUE(decodeFile(file("comments.vorn")).asDict()->isEmpty());
  // The page must cope with the entry being gone and treat it like a torrent without comments.
  EXPECT_TRUE(contains(visit("", visitor(kEditor)).body, "<p>No Comments Posted</p>\n"));
}

}  // namespace
}  // namespace ostrel::testing
