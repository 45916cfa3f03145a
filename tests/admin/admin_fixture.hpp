// A tracker with the site and the admin pages installed, and requests made as a given user.
#pragma once

#include <string>

#include "admin/admin_pages.hpp"
#include "tests/tracker/tracker_fixture.hpp"
#include "web/site.hpp"

namespace ostrel::testing {

class AdminTest : public TrackerTest {
 protected:
  Tracker& startPages(const Settings& settings = {}) {
    start(settings);
    installSitePages(tracker());
    installAdminPages(tracker());
    return tracker();
  }

  // An account with every right, and the record a request of it carries.
  UserRecord addAdmin(const std::string& login = "root") {
    tracker().accounts().addUser(login, "secret", 127, "root@example.org");
    return tracker().checkUser(login, passwordDigest(login, "secret"));
  }

  // "GET <target>" as `user`.
  HttpResponse getAs(const UserRecord& user, const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: tracker\r\n\r\n";
    std::optional<BDict> params = parseQuery(request);
    HttpResponse response;
    tracker().serveGet(response, "10.0.0.1", requestPath(request), params ? &*params : nullptr,
                       user);
    return response;
  }

  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

}  // namespace ostrel::testing
