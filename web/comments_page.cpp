/*
 * Builds the comments page of one torrent and carries out the changes asked for in its request
 * parameters. serveCommentsPage writes the page frame and gathers the request, the output and the
 * torrent's hash in a CommentsView, which the helpers share. appendTorrentComments then takes one
 * path: an editor's deletion, else a new comment, else the list followed by the form. Comments are
 * kept in the accounts' dictionary as one list per hash, and each is a dictionary with "ip",
 * "comment", "time" and, for a logged-in poster, "name". Posting and deleting change that
 * dictionary in memory first and then call saveComments.
 */
#include "web/comments_page.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "bencode/bvalue.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/query_link.hpp"
#include "util/text_codec.hpp"
#include "web/file_information.hpp"
#include "web/masked_address.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

// The page's view of one request.
struct CommentsView {
  // The references and `hex` point into objects of the caller, so a view must not outlive the
  // serveCommentsPage call that makes it.
  Tracker& tracker;
  std::string& out;
  const PageRequest& request;
  std::string infoHash;  // 20 raw bytes
  std::string_view hex;  // the request's info_hash: 40 hexadecimal digits, safe in HTML and URLs
  bool editor;
};

void appendDocumentStart(std::string& out) {
  out += "<html>\n<head>\n<title>Torrent Comments</title>\n";
  styleSheetLink(out, "\n");
  out += "</head>\n";
}

// The script the form runs before it submits: refuses an empty comment and one above the limit.
void appendCheckingScript(std::string& out) {
  // Taken from the constant that postComment cuts by, so the script and the server follow the same
  // number.
  const std::string limit = std::to_string(kMaxCommentBytes);
  out += "<script language=\"javascript\">\n";
  out += "function validate( theform ) {\n";
  out += "if( theform.comment.value == \"\" ) {\n";
  out += "\talert( \"You must fill in all the fields.\" );\n";
  out += "\treturn false; }\n";
  out += "if( theform.comment.value.length > " + limit + " ) {\n";
  // The doubled backslash sends the two characters \n to the browser; a real line feed would break
  // the script's string literal.
  out += "\talert( \"Your message is too long.\\nReduce your message to " + limit +
         " characters.\\nIt is currently \" + theform.comment.value.length + \" characters "
         "long.\" );\n";
  out += "\treturn false; }\n";
  out += "else { return true; }\n";
  out += "}\n";
  out += "function checklength( theform ) {\n";
  out += "alert( \"Your message is \" + theform.comment.value.length + \" characters long.\" );\n";
  out += "}\n";
  out += "</script>\n";
}

void appendReturnToComments(CommentsView& view) {
  view.out += "<p><a href=\"/comments.html?info_hash=";
  view.out += view.hex;
  view.out += "\">Return to Comments</a></p>\n";
}

// The number of a comment as atoi reads it: blanks, a sign, digits; 0 for text that is not a
// number. Out-of-range numbers clamp, and are invalid comment numbers either way.
std::int64_t commentNumber(const std::string& text) {
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise be taken
  // for this call's.
  errno = 0;
  const long long number = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? (number < 0 ? LLONG_MIN : LLONG_MAX) : number;
}

bool saveComments(Tracker& tracker) {
  return tracker.accounts().saveComments();
}

// The editors' deletions. True when the request asked for one (the page then ends).
bool deleteComments(CommentsView& view) {
  BDict& comments = view.tracker.accounts().comments();
  const BString* deleteAll = view.request.params.getString("delall");
  // Tested before "del", so a request with both removes the whole list.
  if (deleteAll != nullptr && deleteAll->view() == "1") {
    comments.delItem(view.infoHash);
    saveComments(view.tracker);
    view.out += "<p>Deleted all comments.</p>\n";
    appendReturnToComments(view);
    return true;
  }
  const BString* del = view.request.params.getString("del");
  BList* list = comments.getList(view.infoHash);
  // Without a number, or without a list to delete from, nothing is written and the normal page
  // follows.
  if (del == nullptr || list == nullptr) return false;
  const std::int64_t number = commentNumber(del->getValue());
  // The lower bound comes first: 0 would pass the unsigned comparison and turn into a huge index
  // below. Comment 1 is element 0, and erasing it moves the later comments down by one number.
  if (number >= 1 && static_cast<std::uint64_t>(number) <= list->size()) {
    list->erase(static_cast<std::size_t>(number - 1), 1);
    saveComments(view.tracker);
    view.out += "<p>Deleted comment ";
    appendHtmlEscaped(view.out, del->view());
    view.out += ".</p>\n";
    appendReturnToComments(view);
  } else {
    // An invalid number still ends the page, but without a save, since nothing has changed.
    view.out += "<p>Unable to delete comment ";
    appendHtmlEscaped(view.out, del->view());
    view.out += ". The comment number is invalid.</p>\n";
  }
  return true;
}

void postComment(CommentsView& view, BList& list, std::string_view text) {
  // Cut before the empty test and before storing, so the limit holds for requests that never ran
  // the form's script.
  text = text.substr(0, kMaxCommentBytes);
  if (text.empty()) {
    view.out += "<p>You must fill in all the fields.</p>\n";
    return;
  }
  BDict record;
  record.setItem("ip", view.request.clientAddress);
  // The presence of "name" later marks the poster as logged in, which decides how appendComment
  // shows the address.
  if (!view.request.user.login.empty()) record.setItem("name", view.request.user.login);
  record.setItem("comment", text);
  record.setItem("time", nowText());
  list.addItem(std::move(record));
  saveComments(view.tracker);
  // The comment travels in the page's own URL, so a reload would post it again; the link leads to
  // the same page without it.
  view.out +=
      "<p>Your comment has been posted. DO NOT REFRESH THIS PAGE OR YOUR COMMENT WILL BE POSTED "
      "TWICE. Click <a href=\"/comments.html?info_hash=";
  view.out += view.hex;
  view.out += "\">here</a> to view your comment.</p>\n";
}

// `comment` must hold "ip", "time" and "comment": they are dereferenced without a test here, and
// appendComments has checked them.
void appendComment(CommentsView& view, const BDict& comment, std::size_t number) {
  std::string& out = view.out;
  const BString* name = comment.getString("name");
  const bool named = name != nullptr && !name->view().empty();
  out += "<tr class=\"com_header\"><td class=\"com_header\"><code>Comment ";
  out += std::to_string(number);
  out += " posted by ";
  if (named) {
    out += "<strong>";
    appendHtmlEscaped(out, name->view());
    out += "</strong> (";
  }
  // The stored address is whole; it is shortened only here, for each viewer.
  appendHtmlEscaped(out, shownAddress(comment.getItem("ip")->bytes(), named, view.editor));
  if (named) out += ")";
  out += " on ";
  appendHtmlEscaped(out, comment.getItem("time")->bytes());
  if (view.editor) {
    out += " [<a href=\"";
    QueryLink(out, "/comments.html")
        .add("info_hash", view.hex)
        .add("del", static_cast<std::int64_t>(number));
    out += "\">Delete</a>]";
  }
  out += "</code></td></tr>\n";
  out += "<tr class=\"com_body\"><td class=\"com_body\"><code>";
  appendHtmlEscaped(out, comment.getItem("comment")->bytes());
  out += "</code></td></tr>\n";
}

void appendComments(CommentsView& view, const BList& list) {
  std::string& out = view.out;
  bool shown = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const BDict* comment = list[i].asDict();
    // A record that lacks one of the fields appendComment needs is passed over but stays in the
    // list.
    if (comment == nullptr || comment->getItem("ip") == nullptr ||
        comment->getItem("comment") == nullptr || comment->getItem("time") == nullptr) {
      continue;
    }
    // The heading and the table open at the first record that can be shown, so a list without one
    // gives the "No Comments" line instead of an empty table.
    if (!shown) {
      out += "<p>Comments";
      if (view.editor) {
        out += " [<a href=\"";
        QueryLink(out, "/comments.html").add("info_hash", view.hex).add("delall", "1");
        out += "\">Delete All</a>]";
      }
      out += "</p>\n<table summary=\"comments\">\n";
      shown = true;
    }
    // The number is the position in the stored list, not a count of shown rows, because
    // deleteComments erases by position. With the second of three records passed over, the page
    // shows comments 1 and 3.
    appendComment(view, *comment, i + 1);
  }
  out += shown ? "</table>\n" : "<p>No Comments Posted</p>\n";
}

void appendPostForm(CommentsView& view) {
  std::string& out = view.out;
  if (!view.request.user.has(access::kComments)) {
    out += "<p class=\"denied\">You are not authorized to post comments.</p>\n";
    return;
  }
  const std::string limit = std::to_string(kMaxCommentBytes);
  out += "<p>Post A Comment</p>\n";
  out +=
      "<form method=\"get\" action=\"/comments.html\" name=\"form\" onSubmit=\"return validate( "
      "this )\">\n";
  out += "<ul>\n<li>Comments must be less than " + limit + " characters long</li>\n";
  out += "<li>No HTML</li>\n</ul>\n";
  // Sent along with the text, so that the submitted request names the same torrent.
  out += "<input name=\"info_hash\" type=hidden value=\"";
  out += view.hex;
  out += "\">\n";
  out += "<textarea name=\"comment\" rows=8 cols=64></textarea><br><br>\n";
  out +=
      "<a href=\"javascript:checklength( document.form );\">[check message length]</a><br><br>\n";
  out += "<input type=submit value=\"Submit\">\n</form>\n";
}

// Everything after the return link for a valid info hash.
void appendTorrentComments(CommentsView& view) {
  // Runs before anything else is written, as a handled deletion replaces the rest of the page.
  if (view.editor && deleteComments(view)) return;
  BDict* allowed = view.tracker.allowedTorrents();
  // `allowed` is not null here: serveCommentsPage has refused the request otherwise.
  appendFileInformation(view.out, view.tracker, torrentEntryOf(allowed->getItem(view.infoHash)),
                        view.hex);
  BDict& comments = view.tracker.accounts().comments();
  BValue* entry = comments.getItem(view.infoHash);
  // Gives a torrent without comments an empty list that postComment can append to; this alone
  // saves nothing.
  if (entry == nullptr) entry = &comments.setItem(view.infoHash, BList());
  if (BList* list = entry->asList()) {
    const BString* posted = view.request.params.getString("comment");
    // Without the right to comment, a posted text is ignored and the page appears as usual.
    if (posted != nullptr && view.request.user.has(access::kComments)) {
      postComment(view, *list, posted->view());
      return;
    }
    appendComments(view, *list);
  }
  appendPostForm(view);
}

}  // namespace

std::string shownAddress(std::string_view address, bool named, bool editor) {
  if (editor) return std::string(address);
  // Tested before the masking, so a logged-in poster's address is not shown even in part.
  if (named) return "HIDDEN";
  if (std::optional<std::string> masked = maskedIpv6(address)) return std::move(*masked);
  const std::size_t dot = address.rfind('.');
  if (dot == std::string_view::npos) return std::string(address);
  // "a.b.c.d" has its last dot at 5, so the first 6 characters stay and the result is "a.b.c.xxx".
  return std::string(address.substr(0, dot + 1)) + "xxx";
}

void serveCommentsPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  // Refused before any output, so the 403 goes out without a page; the check also covers the later
  // use of the allowed list.
  if (tracker.allowedTorrents() == nullptr || !tracker.settings().allowComments) {
    response.status = "403 Forbidden";
    return;
  }
  const std::uint64_t start = startClock();
  htmlPreamble(response);
  std::string& out = response.body;
  appendDocumentStart(out);
  appendCheckingScript(out);
  out += "<body>\n";
  loginLine(out, request.user.login, "comments");
  out += "<h3>Torrent Comments</h3>\n<hr>\n";
  returnToTrackerLink(out);
  if (!request.user.has(access::kView)) {
    deniedParagraph(out);
  } else if (const BString* hex = request.params.getString("info_hash")) {
    // The hash is copied into a string at once, because the result of hexToHash is a temporary
    // that ends with this statement.
    CommentsView view{tracker,     out,
                      request,     std::string(tracker.primaryHashOf(hexToHash(hex->view()))),
                      hex->view(), request.user.has(access::kEdit)};
    // hexToHash accepts 40 hexadecimal digits and nothing else. The helpers write `hex` into the
    // page unescaped and rely on this test; on failure only the frame is shown.
    if (!view.infoHash.empty()) appendTorrentComments(view);
  }
  generationTimeParagraph(out, tracker, start);
  pageEnd(out);
}

}  // namespace ostrel
