/*
 * Appends the shared pieces of the HTML pages to one growing string. A page calls htmlPreamble for
 * the status and content type, pageHead to open the document, then adds its own content, and calls
 * pageEnd last, because pageHead leaves the body element open. deniedPage runs that whole sequence
 * by itself. The tracker title, style sheet and character set come from the settings and globals,
 * so callers pass only what differs between pages.
 */
#include "web/page_frame.hpp"

#include "core/globals.hpp"
#include "platform/clock.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/query_link.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

void htmlPreamble(HttpResponse& response) {
  response.status = "200 OK";
  response.headers.setItem("Content-Type", "text/html; charset=" + globals().charset);
}

void pageHead(std::string& out, const Tracker& tracker, std::string_view titleSuffix,
              std::string_view login, std::string_view pageClass) {
  const std::string& trackerTitle = tracker.settings().trackerTitle;
  // Shared by the title element and the heading, so both show the same text. With an empty suffix
  // it writes the tracker title alone, and no heading follows.
  const auto appendTitle = [&] {
    out += trackerTitle;
    if (!titleSuffix.empty()) {
      out += " - ";
      appendHtmlEscaped(out, titleSuffix);
    }
  };
  out += "<html>\n<head><title>";
  appendTitle();
  out += "</title>";
  styleSheetLink(out);
  out += "</head>\n<body>\n";
  loginLine(out, login, pageClass);
  if (!titleSuffix.empty()) {
    out += "<center><h2>";
    appendTitle();
    out += "</h2></center>\n";
  }
}

void loginLine(std::string& out, std::string_view login, std::string_view pageClass) {
  // An empty login is what marks a visitor as not logged in.
  if (!login.empty()) {
    out += "<p class=\"login2_";
    out += pageClass;
    out += "\">Logged in as: <span class=\"username\">";
    appendHtmlEscaped(out, login);
    out += "</span> | <a href=\"/login.html?logout=1\">Logout</a> | ";
  } else {
    out += "<p class=\"login1_";
    out += pageClass;
    out += "\">You are not logged in | <a href=\"/login.html\">Login</a> | ";
  }
  out += "<a href=\"/index.html\">Return to Tracker</a></p>\n";
}

void styleSheetLink(std::string& out, std::string_view after) {
  const std::string& styleSheet = globals().styleSheet;
  if (styleSheet.empty()) return;
  out += "<link rel=stylesheet type=\"text/css\" href=\"";
  out += styleSheet;
  out += "\">";
  out += after;
}

void loginParagraph(std::string& out, std::string_view login) {
  if (!login.empty()) {
    out += "<p class=\"login2_upload\">You are logged in as <span class=\"username\">";
    appendHtmlEscaped(out, login);
    out += "</span>. Click <a href=\"/login.html?logout=1\">here</a> to logout.</p>\n";
  } else {
    out +=
        "<p class=\"login1_upload\">You are not logged in. Click <a href=\"/login.html\">here</a> "
        "to login.</p>\n";
  }
}

void pageEnd(std::string& out) {
  out += "</body>\n</html>\n";
}

void deniedParagraph(std::string& out) {
  out += "<p class=\"denied\">You are not authorized to view this page.</p>\n";
}

void deniedPage(HttpResponse& response, const Tracker& tracker, std::string_view titleSuffix,
                const UserRecord& user) {
  htmlPreamble(response);
  std::string& out = response.body;
  pageHead(out, tracker, titleSuffix, user.login, "index");
  out += "<center><hr>\n";
  deniedParagraph(out);
  returnToTrackerLink(out);
  out += "</center>";
  pageEnd(out);
}

void returnToTrackerLink(std::string& out) {
  out += "<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
}

void returnToAdminLink(std::string& out) {
  out += "<p><a href=\"/admin.html\">Return to the admin page.</a></p>\n";
}

void htmlLink(std::string& out, std::string_view url, std::string_view text) {
  out += "<a href=\"";
  out += url;
  out += "\">";
  out += text.empty() ? url : text;
  out += "</a>";
}

void sortLinks(std::string& out, std::string_view baseUrl, int ascending, int descending) {
  out += "<a class=\"sort\" href=\"";
  // The temporary QueryLink writes straight into `out`, so this call must stand between the two
  // halves of the href attribute.
  QueryLink(out, baseUrl).add("sort", ascending);
  out += "\">+</a> <a class=\"sort\" href=\"";
  QueryLink(out, baseUrl).add("sort", descending);
  out += "\">-</a>";
}

void pageLinks(std::string& out, std::string_view baseUrl, std::int64_t currentPage,
               std::int64_t itemCount, std::int64_t perPage) {
  // A page size of zero would divide by zero below, and a negative one would move `offset`
  // backwards, away from the loop's end.
  if (perPage <= 0) return;
  const std::int64_t start = currentPage * perPage;
  // `offset` is the index of a page's first item. Pages count from 0 in the link and from 1 in the
  // label: 45 items at 20 per page give offsets 0, 20 and 40, and with `currentPage` 1 `start` is
  // 20, so "2" becomes the span while "1" and "3" link to pages 0 and 2.
  for (std::int64_t offset = 0; offset < itemCount; offset += perPage) {
    const std::string number = std::to_string(offset / perPage + 1);
    out += ' ';
    if (offset == start) {
      out += "<span class=\"page_number\">";
      out += number;
      out += "</span>";
    } else {
      out += "<a href=\"";
      QueryLink(out, baseUrl).add("page", offset / perPage);
      out += "\">";
      out += number;
      out += "</a>";
    }
    out += ' ';
    // A bar goes only between pages: after offset 20 of 45 items another page follows, after 40
    // none does.
    if (offset + perPage < itemCount) out += '|';
  }
}

std::uint64_t startClock() {
  return platform::nowFileTime();
}

void generationTimeParagraph(std::string& out, const Tracker& tracker, std::uint64_t start) {
  if (!tracker.settings().showGenTime) return;
  out += "<p class=\"gen\">Generated in ";
  // `start` must come from startClock, which reads the same clock, or the difference means
  // nothing.
  out += elapsedSeconds(start, platform::nowFileTime());
  out += " seconds.</p>\n";
}

}  // namespace ostrel
