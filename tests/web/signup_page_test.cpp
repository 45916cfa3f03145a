// The signup page: the form, every refusal in its order, and the new account.
#include "web/signup_page.hpp"

#include <gtest/gtest.h>

#include "tests/web/page_request_support.hpp"
#include "util/password_digest.hpp"

namespace ostrel::testing {
namespace {

// Drives the signup page through GET requests and checks both the returned HTML and the accounts
// behind it. After the common head the page holds one of four things: the form, the denied
// paragraph, a refusal with its reason, or the thanks for a new account. The last test goes on to
// look the account up through checkUser and searches the users file and the log for the password.
class SignupPageTest : public PageRequestTest {
 protected:
  // Encodes each value, so spaces, tabs and at signs reach the page as written. An empty value
  // still sends its key, which brings a refusal where a missing key brings the form.
  HttpResponse signUp(const std::string& login, const std::string& password,
                      const std::string& verify, const std::string& email,
                      const UserRecord& user = visitor(access::kAll)) {
    return getAs("/signup.html?us_login=" + urlEncodeForm(login) + "&us_password=" +
                     urlEncodeForm(password) + "&us_password_verify=" + urlEncodeForm(verify) +
                     "&us_email=" + urlEncodeForm(email),
                 user);
  }
};

// Fits only a visitor with no login; a logged-in user would get the login2 line instead.
const std::string kHead =
    "<html>\n<head><title>ostrel - Tracker Signup</title></head>\n<body>\n"
    "<p class=\"login1_signup\">You are not logged in | <a href=\"/login.html\">Login</a> | "
    "<a href=\"/index.html\">Return to Tracker</a></p>\n"
    "<center><h2>ostrel - Tracker Signup</h2></center>\n<hr>\n";

TEST_F(SignupPageTest, FormUntilAllFourParametersArePresent) {
  startSite();
  const std::string form =
      "<form method=\"get\" action=\"/signup.html\">\n<p><strong>Signup</strong></p>\n"
      "<ul>\n<li>Names must be less than 32 characters long</li>\n"
      "<li>Names are case sensitive</li>\n<li>No HTML</li>\n</ul>\n"
      "<input name=\"us_login\" type=text size=24 maxlength=32> Login<br><br>\n"
      "<input name=\"us_password\" type=password size=20> Password<br>\n"
      "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n"
      "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n"
      "<input type=submit value=\"Signup\">\n</form>\n";
  // The second target leaves out only us_email: three of the four fields still give the plain
  // form, not a refusal.
  for (const char* target :
       {"/signup.html", "/signup.html?us_login=a&us_password=b&us_password_verify=b"}) {
    SCOPED_TRACE(target);
    const HttpResponse response = getAs(target, visitor(access::kAll));
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.body, kHead + form + "</body>\n</html>\n");
  }
  EXPECT_TRUE(tracker().accounts().users().isEmpty());
}

TEST_F(SignupPageTest, WithoutTheSignupRightOnlyTheDeniedParagraph) {
  startSite();
  // The fields are all valid, so the missing signup right alone decides the answer.
  const HttpResponse response =
      signUp("amy", "pw", "pw", "a@b.c", visitor(access::kAll & ~access::kSignup));
  EXPECT_EQ(response.body, kHead +
                               "<p class=\"denied\">You are not authorized to view this page.</p>\n"
                               "</body>\n</html>\n");
  EXPECT_TRUE(tracker().accounts().users().isEmpty());
}

TEST_F(SignupPageTest, EachCheckInItsOrder) {
  startSite();
  // Makes the name clash of the "taken" row; "Taken" further down is a different name, as letter
  // case counts.
  tracker().accounts().addUser("taken", "x", 1, "t@t.t");
  const std::string name32(32, 'n');
  struct Row {
    const char* name;
    std::string login, password, verify, email;
    std::string reason;  // empty: the account is made
  };
  // Rows that break two rules show which check comes first: " amy" without an e-mail is told about
  // the fields, and "a@b" with unequal passwords about the address. A name of 32 bytes passes and
  // one of 33 does not. The rows share one tracker, so a name may be accepted only once.
  const std::vector<Row> rows = {
      {"empty login", "", "pw", "pw", "a@b.c", "You must fill in all the fields."},
      {"empty verification", "amy", "pw", "", "a@b.c", "You must fill in all the fields."},
      {"empty e-mail beats a bad name", " amy", "pw", "pw", "", "You must fill in all the fields."},
      {"leading space", " amy", "pw", "pw", "a@b.c",
       "Your name must be less than 32 characters long and it must not start or end with "
       "whitespace."},
      {"trailing space", "amy ", "pw", "pw", "a@b.c",
       "Your name must be less than 32 characters long and it must not start or end with "
       "whitespace."},
      {"33 bytes", name32 + "n", "pw", "pw", "a@b.c",
       "Your name must be less than 32 characters long and it must not start or end with "
       "whitespace."},
      {"no full stop beats a mismatch", "amy", "pw", "px", "a@b",
       "Your e-mail address is invalid."},
      {"no at sign", "amy", "pw", "pw", "a.b", "Your e-mail address is invalid."},
      {"mismatch", "amy", "pw", "px", "a@b.c", "The passwords did not match."},
      {"taken", "taken", "pw", "pw", "a@b.c", "The user \"taken\" already exists."},
      {"32 bytes", name32, "pw", "pw", "a@b.c", ""},
      {"trailing tab", "tab\t", "pw", "pw", "a@b.c", ""},
      {"full stop before the at sign", "dot", "pw", "pw", "a.b@c", ""},
      {"other letter case", "Taken", "pw", "pw", "a@b.c", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken anew for each row, since accepted rows leave their accounts behind.
    const std::size_t before = tracker().accounts().users().size();
    const HttpResponse response = signUp(row.login, row.password, row.verify, row.email);
    const std::string paragraph =
        row.reason.empty()
            ? "<p>Thanks! You've successfully signed up! Click <a href=\"/login.html\">here</a> "
              "to login.</p>\n"
            : "<p>Unable to signup. " + row.reason +
                  " Click <a href=\"/signup.html\">here</a> to return to the signup page.</p>\n";
    EXPECT_EQ(response.body, kHead + paragraph + "</body>\n</html>\n");
    EXPECT_EQ(tracker().accounts().users().size(), before + (row.reason.empty() ? 1 : 0));
  }
}

TEST_F(SignupPageTest, NewAccountHasTheMemberAccessAndLogsInWithItsPassword) {
  // Fixes the access a new account gets, so the check below does not depend on the default.
  startSite({{"vorn_member_access", "15"}});
  signUp("amy", "secret pw", "secret pw", "Amy@Example.org");
  // The digest is made from the name and the password together; one that does not match gives back
  // a record with an empty login.
  const UserRecord user = tracker().checkUser("amy", passwordDigest("amy", "secret pw"));
  EXPECT_EQ(user.login, "amy");
  EXPECT_EQ(user.access, 15);
  EXPECT_EQ(user.email, "Amy@Example.org");
  EXPECT_EQ(tracker().checkUser("amy", passwordDigest("amy", "wrong")).login, "");
  // The users file holds the digest only, and no line of the log the password.
  EXPECT_FALSE(contains(readBytes(file("users.vorn")), "secret pw"));
  // Looks for the first word only, so a password whose space was logged in encoded form is caught
  // too.
  for (const std::string& line : takeLog()) EXPECT_FALSE(contains(line, "secret")) << line;
}

}  // namespace
}  // namespace ostrel::testing
