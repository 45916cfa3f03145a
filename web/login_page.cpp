#include "web/login_page.hpp"

#include "bencode/bvalue.hpp"
#include "core/globals.hpp"
#include "platform/clock.hpp"
#include "tracker/tracker.hpp"
#include "util/text_codec.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar; `month` counts
// from 1. Days beyond the end of the month run on into the next, as calendar arithmetic wants.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// One cookie of the pair. HttpOnly keeps page scripts away from it (the md5 cookie is as good
// as the password); SameSite=Lax keeps it off requests that other sites start.
void appendCookie(std::string& out, std::string_view name, std::string_view value,
                  std::string_view expires) {
  out += name;
  out += "=\"";
  out += urlEncodeForm(value);
  out += "\"; expires=";
  out += expires;
  out += "; path=/; HttpOnly; SameSite=Lax";
}

// Both cookies in the one Set-Cookie entry the header dictionary can hold: the line feed
// between them makes the connection write each as a Set-Cookie line of its own. The login is
// URL-escaped like the digest, so that no byte of it can end the cookie or the header line;
// the connection code URL-decodes cookie values as it reads them back.
void setLoginCookies(HttpResponse& response, const UserRecord& user, std::string_view expires) {
  std::string cookies;
  appendCookie(cookies, "login", user.login, expires);
  cookies += "\nSet-Cookie: ";
  appendCookie(cookies, "md5", user.md5, expires);
  response.headers.setItem("Set-Cookie", cookies);
}

void appendDocumentStart(std::string& out, const UserRecord& user) {
  out += "<html>\n<head>\n<title>Login - ";
  appendHtmlEscaped(out, user.login);
  out += "</title>\n";
  styleSheetLink(out, "\n");
  out += "</head>\n<body>\n<h3>VORN Login - ";
  appendHtmlEscaped(out, user.login);
  out += "</h3>\n<hr>\n";
}

void appendGreeting(std::string& out, const UserRecord& user) {
  out += "<p>You signed up on ";
  appendHtmlEscaped(out, user.created);
  out += ".</p>\n";
  out +=
      "<p><a href=\"/login.html?logout=1\">Logout</a> | <a href=\"/index.html\">Return to "
      "Tracker</a></p>\n";
  if (user.has(access::kUpload)) {
    out += "<p class=\"uploadlink\"><a href=\"/upload.html\">Upload a New Torrent</a></p>\n";
  }
  if (user.has(access::kAdmin)) {
    out += "<p class=\"adminlinks\"><a href=\"/users.html\">User Configuration</a> | \n";
    out += "<a href=\"/admin.html\">Admin Panel</a></p>\n";
  }
}

bool isUploadedBy(const BValue* tagEntry, std::string_view login) {
  const BDict* entry = tagEntry == nullptr ? nullptr : tagEntry->asDict();
  const BString* uploader = entry == nullptr ? nullptr : entry->getString("uploader");
  return uploader != nullptr && uploader->view() == login;
}

void appendDeleteRefusal(std::string& out, std::string_view delText, std::string_view reason) {
  out += "<p>Unable to delete torrent ";
  appendHtmlEscaped(out, delText);
  out += ". ";
  out += reason;
  out += " Click <a href=\"/login.html\">here</a> to return to the login page.</p>\n";
}

// Deletes one of the user's own torrents. True when the page ends after it; false when there
// was nothing to delete from (no allowed list) and the page goes on with the user's torrents.
bool deleteOwnTorrent(Tracker& tracker, std::string& out, const UserRecord& user,
                      std::string_view delText) {
  const std::string infoHash = hexToHash(delText);
  if (infoHash.empty()) {
    appendDeleteRefusal(out, delText, "The info hash is invalid.");
    return true;
  }
  if (!isUploadedBy(tracker.accounts().tags().getItem(infoHash), user.login)) {
    appendDeleteRefusal(out, delText, "You didn't upload that torrent.");
    return true;
  }
  if (tracker.allowedTorrents() == nullptr) return false;
  tracker.removeTorrent(infoHash);
  out += "<p>Deleted torrent ";
  appendHtmlEscaped(out, delText);
  out += ". Click <a href=\"/login.html\">here</a> to return to the login page.</p>\n";
  return true;
}

// The label of an own torrent: its name from the allowed list, else its hash.
void appendTorrentLabel(std::string& out, Tracker& tracker, std::string_view infoHash,
                        std::string_view hex) {
  const BDict* allowed = tracker.allowedTorrents();
  const BList* entry = allowed == nullptr ? nullptr : allowed->getList(infoHash);
  const BString* name = entry != nullptr && entry->size() >= 6 ? (*entry)[1].asString() : nullptr;
  if (name != nullptr) {
    appendHtmlEscaped(out, name->view());
  } else {
    out += hex;
  }
}

void appendOwnTorrents(std::string& out, Tracker& tracker, const UserRecord& user) {
  const BDict& tags = tracker.accounts().tags();
  const bool deletable = tracker.settings().deleteOwnTorrents;
  bool opened = false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!isUploadedBy(&tags.valueAt(i), user.login)) continue;
    const std::string_view infoHash = tags.keyAt(i);
    const std::string hex = hashToHex(infoHash);
    if (!opened) {
      out += "<p>Your Torrents</p>\n<ul>\n";
      opened = true;
    }
    out += "<li><a href=\"/stats.html?info_hash=";
    out += hex;
    out += "\">";
    appendTorrentLabel(out, tracker, infoHash, hex);
    out += "</a>";
    if (deletable) {
      out += " [<a href=\"/login.html?del=";
      out += hex;
      out += "\">DELETE</a>]";
    }
    out += "</li>\n";
  }
  if (opened) out += "</ul>\n";
}

}  // namespace

std::string cookieExpiryDate(std::int64_t seconds, int months) {
  const std::tm now = platform::utcTime(seconds);
  const std::int64_t monthIndex = std::int64_t{now.tm_year} * 12 + now.tm_mon + months;
  std::int64_t year = monthIndex / 12;
  std::int64_t month = monthIndex % 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  const std::int64_t days = daysFromCivil(year + 1900, month + 1, now.tm_mday);
  const std::int64_t moved =
      days * 86400 + std::int64_t{now.tm_hour} * 3600 + std::int64_t{now.tm_min} * 60 + now.tm_sec;
  return platform::formatTime("%a, %d-%b-%Y %H:%M:%S GMT", platform::utcTime(moved));
}

void serveLoginPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  const UserRecord& user = request.user;
  if (user.login.empty()) {
    response.status = "401 Unauthorized";
    response.headers.setItem("WWW-Authenticate", "Basic realm=\"" + globals().realm + "\"");
    return;
  }
  const std::uint64_t start = startClock();
  const BString* logout = request.params.getString("logout");
  const bool loggingOut = logout != nullptr && logout->view() == "1";
  htmlPreamble(response);
  response.headers.setItem("Pragma", "No-Cache");
  setLoginCookies(response, user, cookieExpiryDate(platform::nowSeconds(), loggingOut ? -1 : 1));

  std::string& out = response.body;
  appendDocumentStart(out, user);
  if (loggingOut) {
    out +=
        "<p>Logging out... You may need to close your browser window to completely "
        "logout.</p>\n";
    returnToTrackerLink(out);
  } else {
    appendGreeting(out, user);
    const BString* del = request.params.getString("del");
    const bool deleted = tracker.settings().deleteOwnTorrents && del != nullptr &&
                         deleteOwnTorrent(tracker, out, user, del->view());
    if (!deleted) appendOwnTorrents(out, tracker, user);
  }
  generationTimeParagraph(out, tracker, start);
  pageEnd(out);
}

}  // namespace ostrel
