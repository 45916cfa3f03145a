// User management: the create, edit and delete steps and the user list, as the admin panel's
// Users tab uses them, and the stand-alone page "/users.html" built from the same steps.
#pragma once

#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "tracker/page_route.hpp"

namespace ostrel {

class Tracker;

// The create-user form, submitting to `baseUrl`; the very first account is offered with every
// right ticked.
void createUserForm(std::string& out, const Tracker& tracker, std::string_view baseUrl);

// Creates a user when the request carries the create form (us_login, us_password,
// us_password_verify and us_email all present) and appends the outcome; false, with nothing
// appended, for any other request.
bool createUserFromForm(std::string& out, Tracker& tracker, const BDict& params,
                        std::string_view baseUrl);

// Handles "user" with "action" edit or delete (asking first, acting on ok=1) and appends the
// outcome; false, with nothing appended, for any other request.
bool editOrDeleteUser(std::string& out, Tracker& tracker, const BDict& params,
                      std::string_view baseUrl);

// The page-number row and the table of users, sorted by `sort` and filtered by `search` (a
// part of the login, any letter case). `listBaseUrl` is the link the list's page and sort links
// add their parameters to (a path, or a path with a query: "/admin.html?ap_users=1");
// `pagePath` is where the Edit and Delete links go.
void userListTable(std::string& out, const Tracker& tracker, std::string_view listBaseUrl,
                   std::string_view pagePath, int page, int sort, std::string_view search);

// "/users.html".
void serveUsersPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

}  // namespace ostrel
