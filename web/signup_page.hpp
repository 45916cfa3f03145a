// "/signup.html": a visitor with the signup right creates an account with the member access.
// Without the form's parameters the page shows the form; with them it checks the entries and
// adds the user, who then logs in through the login page.
#pragma once

#include <cstddef>

#include "tracker/page_route.hpp"

namespace ostrel {

// The longest login name, in bytes.
inline constexpr std::size_t kMaxLoginBytes = 32;

void serveSignupPage(Tracker& tracker, HttpResponse& response, const PageRequest& request);

}  // namespace ostrel
