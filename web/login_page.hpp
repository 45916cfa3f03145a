// "/login.html": where a browser logs in. Logging in is HTTP Basic authentication; once a request
// carries a known account, the page keeps the credentials in the "login" and "md5" cookies,
// greets the user, lists the torrents the user uploaded and deletes them on request. With
// "logout=1" it expires both cookies instead.
#pragma once

#include <cstdint>
#include <string>

#include "tracker/page_route.hpp"

namespace ostrel {

void serveLoginPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

// The expiry date of the login cookies: `seconds` since the epoch broken down in UTC with its
// month moved by `months` and normalised as calendar arithmetic does (31 January plus one month
// is 3 March in a common year), as "Sun, 03-Mar-2024 10:00:00 GMT".
std::string cookieExpiryDate(std::int64_t seconds, int months);

}  // namespace ostrel
