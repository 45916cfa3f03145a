/*
 * Serves account creation from one handler that both shows the form and takes its values.
 * serveSignupPage checks the signup right, then looks for the four form parameters: if one is
 * absent it writes the form, otherwise signUp tests the entries and either adds the account or
 * explains the refusal. The helpers append to the response body, so the order of calls is the
 * order on the page. Accounts live in the tracker; nothing is kept here between requests.
 */
#include "web/signup_page.hpp"

#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "tracker/tracker.hpp"
#include "util/text_codec.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

void appendSignupForm(std::string& out) {
  const std::string limit = std::to_string(kMaxLoginBytes);
  out += "<form method=\"get\" action=\"/signup.html\">\n<p><strong>Signup</strong></p>\n";
  out += "<ul>\n<li>Names must be less than " + limit + " characters long</li>\n";
  out += "<li>Names are case sensitive</li>\n<li>No HTML</li>\n</ul>\n";
  out += "<input name=\"us_login\" type=text size=24 maxlength=" + limit + "> Login<br><br>\n";
  out += "<input name=\"us_password\" type=password size=20> Password<br>\n";
  out += "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n";
  out += "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n";
  out += "<input type=submit value=\"Signup\">\n</form>\n";
}

void appendRefusal(std::string& out, std::string_view reason) {
  out += "<p>Unable to signup. ";
  out += reason;
  out += " Click <a href=\"/signup.html\">here</a> to return to the signup page.</p>\n";
}

bool isValidLogin(std::string_view login) {
  // front() and back() need a non-empty view, so signUp must rule out an empty login before it
  // calls this.
  return login.size() <= kMaxLoginBytes && login.front() != ' ' && login.back() != ' ';
}

bool isValidEmail(std::string_view email) {
  // Asks just for the two characters, wherever they stand; it is no proof that the address exists.
  return email.find('@') != std::string_view::npos && email.find('.') != std::string_view::npos;
}

// Checks the entries in their fixed order and adds the account when all pass. The password is
// handed to addUser only, which keeps its digest; it is never written into the page or a log.
void signUp(Tracker& tracker, std::string& out, std::string_view login, std::string_view password,
            std::string_view verify, std::string_view email) {
  // This test has to stay first, because isValidLogin reads the first and last character of the
  // login.
  if (login.empty() || password.empty() || verify.empty() || email.empty()) {
    appendRefusal(out, "You must fill in all the fields.");
  } else if (!isValidLogin(login)) {
    appendRefusal(out, "Your name must be less than " + std::to_string(kMaxLoginBytes) +
                           " characters long and it must not start or end with whitespace.");
  } else if (!isValidEmail(email)) {
    appendRefusal(out, "Your e-mail address is invalid.");
  } else if (password != verify) {
    appendRefusal(out, "The passwords did not match.");
  } else if (tracker.accounts().users().getItem(login) != nullptr) {
    // The login comes from the request and has passed no test for markup, so it is escaped before
    // it goes into the page.
    appendRefusal(out, "The user \"" + htmlEscape(login) + "\" already exists.");
  } else {
    tracker.accounts().addUser(login, password, tracker.settings().memberAccess, email);
    out +=
        "<p>Thanks! You've successfully signed up! Click <a href=\"/login.html\">here</a> to "
        "login.</p>\n";
  }
}

}  // namespace

void serveSignupPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  htmlPreamble(response);
  std::string& out = response.body;
  pageHead(out, tracker, "Tracker Signup", request.user.login, "signup");
  out += "<hr>\n";
  // The right is tested before the parameters are read, so a request that carries all four values
  // still creates no account without it.
  if (!request.user.has(access::kSignup)) {
    deniedParagraph(out);
  } else {
    const BDict& params = request.params;
    const BString* login = params.getString("us_login");
    const BString* password = params.getString("us_password");
    const BString* verify = params.getString("us_password_verify");
    const BString* email = params.getString("us_email");
    // Absent and empty differ here: a parameter that is not there brings up the form, while one
    // that is present but empty goes on to signUp and is refused there.
    if (login == nullptr || password == nullptr || verify == nullptr || email == nullptr) {
      appendSignupForm(out);
    } else {
      signUp(tracker, out, login->view(), password->view(), verify->view(), email->view());
    }
  }
  pageEnd(out);
}

}  // namespace ostrel
