// The pieces every HTML page is built from. Each appends to the page being built, so that a
// page is one buffer written front to back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/user_record.hpp"
#include "http/http_response.hpp"

namespace ostrel {

class Tracker;

// Status "200 OK" and the HTML content type in the configured character set.
void htmlPreamble(HttpResponse& response);

// The document head and the login line; with a title suffix (not empty) the title is
// "<tracker title> - <suffix>" and a centred heading repeats it. The suffix is HTML-escaped.
void pageHead(std::string& out, const Tracker& tracker, std::string_view titleSuffix,
              std::string_view login, std::string_view pageClass);
// "Logged in as" or "You are not logged in", with the classes login2_<pageClass> or
// login1_<pageClass>.
void loginLine(std::string& out, std::string_view login, std::string_view pageClass);
void pageEnd(std::string& out);
// The style sheet's link element when vorn_style_sheet is set, followed by `after`; nothing
// otherwise.
void styleSheetLink(std::string& out, std::string_view after = {});
// The plainer login paragraph of the upload result and the users page ("You are logged in as
// ..." or "You are not logged in. ...").
void loginParagraph(std::string& out, std::string_view login);

void deniedParagraph(std::string& out);
// A whole page that refuses the request: the frame around the denied paragraph.
void deniedPage(HttpResponse& response, const Tracker& tracker, std::string_view titleSuffix,
                const UserRecord& user);

void returnToTrackerLink(std::string& out);
void returnToAdminLink(std::string& out);
// <a href="url">text</a>, the URL as text when `text` is empty. Neither is escaped: callers pass
// text that is safe in the page.
void htmlLink(std::string& out, std::string_view url, std::string_view text = {});
// The "+" and "-" links of a column: `baseUrl` (a path, or a link with a query written by a
// QueryLink) with "sort" added.
void sortLinks(std::string& out, std::string_view baseUrl, int ascending, int descending);
// The page-number row of a list: links to the other pages (`baseUrl` as for sortLinks, with
// "page" added), the current one as a span.
void pageLinks(std::string& out, std::string_view baseUrl, std::int64_t currentPage,
               std::int64_t itemCount, std::int64_t perPage);

// The page timer: file-time ticks at the start of a page.
std::uint64_t startClock();
// "Generated in 0.004 seconds." when vorn_show_gen_time is on.
void generationTimeParagraph(std::string& out, const Tracker& tracker, std::uint64_t start);

}  // namespace ostrel
