// The administration pages: "/admin.html" with its commands and tabs, and "/users.html".
#pragma once

#include "tracker/page_route.hpp"

namespace ostrel {

class Tracker;

// Registers the admin panel and the users page with the tracker.
void installAdminPages(Tracker& tracker);

// "/admin.html": checks the right, runs at most one command of the query, shows one tab.
void serveAdmin(Tracker& tracker, HttpResponse& response, const PageRequest& request);

}  // namespace ostrel
