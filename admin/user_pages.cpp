/*
 * Manages user accounts through HTML forms: creating, editing, deleting and listing them.
 * runCreate and runEditOrDelete do the work and return a UserAction, and a separate writer turns
 * that outcome into text, one for the admin panel and one for /users.html. Because kNone means the
 * request was not for that step, callers can try the steps in turn and fall back to the list. Edit
 * and delete take two requests: the first shows a form or a question, and the second carries ok=1
 * and changes the account.
 */
#include "admin/user_pages.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "admin/query_params.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/password_digest.hpp"
#include "util/query_link.hpp"
#include "util/text_codec.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

// Ties a form field to the right it stands for. The same table draws the boxes and reads them
// back, so a new right needs one more entry and a larger array size.
struct AccessBox {
  std::string_view parameter;
  std::string_view label;
  AccessFlags bit;
};

// The rights' check boxes of the create and edit forms, in the order they show.
constexpr std::array<AccessBox, 7> kAccessBoxes = {{
    {"us_access_view", "View Access (Basic)<br>\n", access::kView},
    {"us_access_dl", "DL Access (Downloader)<br>\n", access::kDownload},
    {"us_access_comments", "Comments Access (Poster)<br>\n", access::kComments},
    {"us_access_upload", "Upload Access (Uploader)<br>\n", access::kUpload},
    {"us_access_edit", "Edit Access (Moderator)<br>\n", access::kEdit},
    {"us_access_admin", "Admin Access (Admin)<br>\n", access::kAdmin},
    {"us_access_signup", "Signup Access<br><br>\n", access::kSignup},
}};

// A login as the Edit and Delete links carry it. The page decodes the "user" parameter once
// more after the request parser (the hidden field of the edit form arrives escaped once by the
// page and once by the browser), so a link escapes it twice: a login with a space, "+" or "%"
// then arrives whole.
std::string loginInLink(std::string_view login) {
  // For the login "a%b" the first pass gives "a%25b" and the second "a%2525b". The request parser
  // takes it back to "a%25b", and urlDecode in runEditOrDelete to "a%b".
  return urlEncodeForm(urlEncodeForm(login));
}

// The link that edits or deletes `login` (with the confirmation when `confirmed`).
void appendUserLink(std::string& out, std::string_view pagePath, std::string_view login,
                    std::string_view action, bool confirmed) {
  QueryLink link(out, pagePath);
  // The login is already escaped here, so it is appended directly to what key() returns instead of
  // being passed to add().
  link.key("user") += loginInLink(login);
  link.add("action", action);
  if (confirmed) link.add("ok", "1");
}

// A browser sends nothing for an unticked box, so a missing parameter means the right is not
// granted. The result is the full set of rights, not a change to the old one.
AccessFlags submittedAccess(const BDict& params) {
  AccessFlags flags = 0;
  for (const AccessBox& box : kAccessBoxes) {
    if (paramIs(params, box.parameter, "on")) flags |= box.bit;
  }
  return flags;
}

void appendCheckboxes(std::string& out, AccessFlags checked) {
  for (const AccessBox& box : kAccessBoxes) {
    out += "<input name=\"";
    out += box.parameter;
    // The box has no value attribute, so a browser submits "on" when it is ticked, which is the
    // text submittedAccess compares with.
    out += "\" type=checkbox";
    if ((checked & box.bit) != 0) out += " checked";
    out += "> ";
    out += box.label;
  }
}

// These four field names are the ones runCreate requires; if one is renamed here alone, the
// submitted form is no longer recognised as a create request.
void appendTextFields(std::string& out) {
  out += "<input name=\"us_login\" type=text size=24> Login<br><br>\n";
  out += "<input name=\"us_password\" type=password size=20> Password<br>\n";
  out += "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n";
  out += "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n";
}

// What a create, edit or delete request came to. Both pages word the outcomes their own way.
enum class UserOutcome {
  // The request did not ask for this step: nothing was changed, and the writers append nothing.
  kNone,
  kCreateMissingField,
  kCreatePasswordsDiffer,
  kCreateExists,
  kCreated,
  kEditNoUser,
  kEditPasswordsDiffer,
  kEdited,
  kEditForm,
  kDeleted,
  kDeleteAsk,
};

// Owns the login text, because the writers take a string_view of it while they build the page.
struct UserAction {
  UserOutcome outcome = UserOutcome::kNone;
  std::string login;  // the login the request names (raw, escaped where written)
};

// Creates the account when all checks pass. The outcome starts as kCreated and each failed check
// replaces it, so addUser runs in the one branch that leaves it alone.
UserAction runCreate(Tracker& tracker, const BDict& params) {
  const BValue* login = params.getItem("us_login");
  const BValue* password = params.getItem("us_password");
  const BValue* verify = params.getItem("us_password_verify");
  const BValue* email = params.getItem("us_email");
  // An absent field means this is not the create form, while a field that is present but empty is
  // a user's mistake and is reported below. Browsers send empty text fields, so the two cases
  // differ.
  if (login == nullptr || password == nullptr || verify == nullptr || email == nullptr) return {};
  UserAction action{UserOutcome::kCreated, login->toString()};
  const std::string passwordText = password->toString();
  const std::string emailText = email->toString();
  if (action.login.empty() || passwordText.empty() || verify->toString().empty() ||
      emailText.empty()) {
    action.outcome = UserOutcome::kCreateMissingField;
  } else if (passwordText != verify->toString()) {
    action.outcome = UserOutcome::kCreatePasswordsDiffer;
  } else if (tracker.accounts().users().getItem(action.login) != nullptr) {
    // Checked before addUser so that a create request for a taken login is reported and leaves the
    // existing account as it is.
    action.outcome = UserOutcome::kCreateExists;
  } else {
    tracker.accounts().addUser(action.login, passwordText, submittedAccess(params), emailText);
  }
  return action;
}

// Picks the step from "action" for the login in "user". Any other action leaves kNone, so the
// caller treats the request as not meant for it.
UserAction runEditOrDelete(Tracker& tracker, const BDict& params) {
  const BValue* user = params.getItem("user");
  if (user == nullptr) return {};
  // Links and hidden fields carry the login URL-escaped: it is decoded once more.
  UserAction action{UserOutcome::kNone, urlDecode(user->toString())};
  const bool confirmed = paramIs(params, "ok", "1");
  if (paramIs(params, "action", "edit")) {
    // The pointer leads into the live users dictionary, so the setItem calls below change the
    // account itself; saveUsers then has to follow.
    BDict* entry = tracker.accounts().users().getDict(action.login);
    if (entry == nullptr) {
      action.outcome = UserOutcome::kEditNoUser;
      return action;
    }
    // Without ok=1 the edit stops here and the form is shown; its hidden "ok" field makes the
    // submitted form the confirmed step.
    if (!confirmed) {
      action.outcome = UserOutcome::kEditForm;
      return action;
    }
    const BValue* password = params.getItem("us_password");
    const BValue* verify = params.getItem("us_password_verify");
    // Leaving both password fields blank keeps the old password. Filling just one counts as a
    // mismatch, and that return comes before the first setItem, so a rejected edit leaves the
    // account untouched.
    if (password != nullptr && verify != nullptr &&
        (!password->toString().empty() || !verify->toString().empty())) {
      if (password->toString() != verify->toString()) {
        action.outcome = UserOutcome::kEditPasswordsDiffer;
        return action;
      }
      // The digest is made from the login as well as the password, so it must be given the decoded
      // login under which the account is stored.
      entry->setItem("md5", passwordDigest(action.login, password->toString()));
    }
    // Unlike the password, an e-mail field that is present but empty overwrites the stored
    // address; an absent one leaves it.
    if (const BValue* email = params.getItem("us_email"))
      entry->setItem("email", email->toString());
    // Rights are replaced as a whole. A confirmed request that carries no check boxes therefore
    // takes every right away, which is why the form shows the current ones ticked.
    entry->setItem("access", BInt(submittedAccess(params)));
    tracker.accounts().saveUsers();
    action.outcome = UserOutcome::kEdited;
  } else if (paramIs(params, "action", "delete")) {
    if (confirmed) {
      tracker.accounts().deleteUser(action.login);
      action.outcome = UserOutcome::kDeleted;
    } else {
      action.outcome = UserOutcome::kDeleteAsk;
    }
  }
  return action;
}

// Draws the form with the account's present e-mail and rights filled in. The user is looked up
// again because UserAction carries the login but not the record; a null entry would give an empty
// address and no ticks.
void appendEditForm(std::string& out, const Tracker& tracker, std::string_view login,
                    std::string_view baseUrl) {
  const BDict* entry = tracker.accounts().users().getDict(login);
  out += "<form method=\"get\" action=\"";
  // A browser replaces the query of a GET form's address with the form's fields, so anything the
  // next request needs must be a field, such as the hidden ones below.
  out += baseUrl;
  out += "\">\n<p><strong>Edit User \"";
  appendHtmlEscaped(out, login);
  out += "\"</strong></p>\n<input name=\"user\" type=hidden value=\"";
  // Escaped once here; the browser adds the second layer on submitting, which matches the two
  // layers loginInLink puts into links.
  out += urlEncodeForm(login);
  out += "\">\n<input name=\"action\" type=hidden value=\"edit\">\n";
  out += "<input name=\"ok\" type=hidden value=1>\n";
  out += "<input name=\"us_password\" type=password size=20> Password (optional)<br>\n";
  out +=
      "<input name=\"us_password_verify\" type=password size=20> Verify Password "
      "(optional)<br><br>\n";
  out += "<input name=\"us_email\" type=text size=40";
  if (const BValue* email = entry ? entry->getItem("email") : nullptr) {
    out += " value=\"";
    appendHtmlEscaped(out, email->toString());
    out += '"';
  }
  out += "> E-Mail<br><br>\n";
  // Rights of either integer width: the users file gives 64-bit ones, a change made here
  // stores 32-bit ones.
  std::int64_t access = 0;
  if (entry != nullptr) entry->getInteger("access", access);
  appendCheckboxes(out, static_cast<AccessFlags>(access));
  out += "<input type=submit value=\"Edit User\">\n";
  out += "<input type=button value=\"Cancel Edit\" onClick=\"javascript:history.back()\">\n";
  out += "</form>\n";
}

// Escapes the login alone. The text before and after it is written as markup, so it must come from
// literals in the code.
void appendQuoted(std::string& out, std::string_view before, std::string_view login,
                  std::string_view after) {
  out += before;
  appendHtmlEscaped(out, login);
  out += after;
}

constexpr std::string_view kMakeCorrections =
    "<p><a href=\"javascript:history.back()\">Make Corrections</a></p>\n";

void appendNoSuchUser(std::string& out, std::string_view login) {
  appendQuoted(out, "<p>Unable to edit user. The user \"", login, "\" does not exist.</p>\n");
  out += "<p><a href=\"javascript:history.back()\">Go Back to Previous Page</a></p>\n";
}

// Adds its own "?", so `baseUrl` must be a path without a query.
void appendReturnToUsers(std::string& out, std::string_view baseUrl) {
  out += "<p><center><a href=\"";
  out += baseUrl;
  out += "?ap_users=1\">Return to the users page.</a></center></p>\n";
}

// The admin panel's wording of an outcome.
void appendPanelText(std::string& out, const Tracker& tracker, const UserAction& action,
                     std::string_view baseUrl) {
  const std::string_view login = action.login;
  // There is no default label, so a compiler can warn when a new outcome lacks a case here;
  // appendUsersPageText needs the same addition.
  switch (action.outcome) {
    case UserOutcome::kNone:
      return;
    case UserOutcome::kCreateMissingField:
      out += "<p>Unable to create user. You must fill in all the fields.</p>\n";
      out += kMakeCorrections;
      return;
    case UserOutcome::kCreatePasswordsDiffer:
      out += "<center><p>Unable to create user. The passwords did not match.</p>\n";
      out += "<p><a href=\"javascript:history.back()\">Make Corrections</a></p></center>\n";
      return;
    case UserOutcome::kCreateExists:
      appendQuoted(out, "<p>Unable to create user. The user \"", login, "\" already exists.</p>\n");
      out += kMakeCorrections;
      return;
    case UserOutcome::kCreated:
      appendQuoted(out, "<center><p>Created user \"", login, "\".</p>\n");
      out += "<p><a href=\"";
      out += baseUrl;
      out += "?ap_users=1\">Return to the users page.</a></p></center>\n";
      return;
    case UserOutcome::kEditNoUser:
      appendNoSuchUser(out, login);
      return;
    case UserOutcome::kEditPasswordsDiffer:
      out += "<p>Unable to edit user. The passwords did not match.</p>\n";
      out += kMakeCorrections;
      return;
    case UserOutcome::kEdited:
      appendQuoted(out, "<p>Edited user \"", login, "\".</p>\n");
      appendReturnToUsers(out, baseUrl);
      return;
    case UserOutcome::kEditForm:
      appendEditForm(out, tracker, login, baseUrl);
      return;
    case UserOutcome::kDeleted:
      appendQuoted(out, "<p>Deleted user \"", login, "\".</p>\n");
      appendReturnToUsers(out, baseUrl);
      return;
    case UserOutcome::kDeleteAsk:
      appendQuoted(out, "<p>Are you sure you want to delete the user \"", login, "\"? ");
      out += "<a href=\"";
      // Leads back to runEditOrDelete with ok=1, which is what turns the question into the
      // deletion.
      appendUserLink(out, baseUrl, login, "delete", true);
      out += "\">YES</a> | <a href=\"javascript:history.back()\">NO</a></p>\n";
      out +=
          "<p>WARNING! If there are no admin users, you won't be able to administrate your "
          "tracker!</p>\n";
      return;
  }
}

constexpr std::string_view kStartOver =
    "<p>What would you like to do?</p>\n"
    "<p><a href=\"javascript:history.back()\">Make Corrections</a> | "
    "<a href=\"/users.html\">Start Over</a></p>\n";

// The wording of "/users.html".
void appendUsersPageText(std::string& out, const Tracker& tracker, const UserAction& action) {
  const std::string_view login = action.login;
  switch (action.outcome) {
    case UserOutcome::kNone:
      return;
    case UserOutcome::kCreateMissingField:
      out += "<p>Unable to create user. You must fill in all the fields.</p>\n";
      out += kStartOver;
      return;
    case UserOutcome::kCreatePasswordsDiffer:
      out += "<p>Unable to create user. The passwords did not match.</p>\n";
      out += kStartOver;
      return;
    case UserOutcome::kCreateExists:
      appendQuoted(out, "<p>Unable to create user. The user \"", login, "\" already exists.</p>\n");
      out += kStartOver;
      return;
    case UserOutcome::kCreated:
      appendQuoted(out, "<p>Created user \"", login, "\".</p>\n");
      out += "<p><a href=\"/users.html\">Return to User Configuration</p>\n";
      return;
    case UserOutcome::kEditNoUser:
      appendNoSuchUser(out, login);
      return;
    case UserOutcome::kEditPasswordsDiffer:
      out += "<p>Unable to edit user. The passwords did not match.</p>\n";
      out += kStartOver;
      return;
    case UserOutcome::kEdited:
      appendQuoted(out, "<p>Edited user \"", login,
                   "\". Click <a href=\"/users.html\">here</a> to return to the users page.</p>\n");
      return;
    case UserOutcome::kEditForm:
      // The form submits to this page's own path, so the confirmed edit is answered by
      // serveUsersPage and in this wording.
      appendEditForm(out, tracker, login, "/users.html");
      return;
    case UserOutcome::kDeleted:
      appendQuoted(out, "<p>Deleted user \"", login,
                   "\". Click <a href=\"/users.html\">here</a> to return to the users page.</p>\n");
      return;
    case UserOutcome::kDeleteAsk:
      appendQuoted(out, "<p>Are you sure you want to delete the user \"", login,
                   "\"? WARNING! If there are no admin users, you won't be able to administrate "
                   "your tracker!</p>\n");
      out += "<p><a href=\"";
      appendUserLink(out, "/users.html", login, "delete", true);
      out += "\">YES</a> | <a href=\"javascript:history.back()\">NO</a></p>\n";
      return;
  }
}

// One row of the user list.
struct UserEntry {
  // A view of the key in the users dictionary, not a copy: the entries must not be used after that
  // dictionary changes.
  std::string_view login;
  // Lower-case copies are made once per user, so sorting and searching ignore case without
  // converting again at every comparison.
  std::string lowerLogin;
  std::string email;
  std::string lowerEmail;
  std::string created;
  std::int64_t access = 0;
};

std::vector<UserEntry> userEntries(const Tracker& tracker) {
  const BDict& users = tracker.accounts().users();
  std::vector<UserEntry> entries;
  entries.reserve(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    UserEntry entry;
    entry.login = users.keyAt(i);
    entry.lowerLogin = toLower(entry.login);
    // Set before the record is read, so a user whose value is not a dictionary is still listed,
    // with the guest rights and blank e-mail and creation fields.
    entry.access = tracker.settings().guestAccess;
    if (const BDict* fields = users.valueAt(i).asDict()) {
      if (const BValue* email = fields->getItem("email")) entry.email = email->toString();
      if (const BValue* created = fields->getItem("created")) entry.created = created->toString();
      fields->getInteger("access", entry.access);
    }
    entry.lowerEmail = toLower(entry.email);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Codes 1 to 4 are the "+" links of the four columns and 5 to 8 the "-" links. Access runs the
// other way round from the rest: 2 puts the highest value first and 6 the lowest. Creation times
// are compared as text.
void sortUsers(std::vector<UserEntry>& entries, int sort) {
  const auto by = [&entries](auto key, bool descending) {
    std::stable_sort(entries.begin(), entries.end(), [&](const UserEntry& a, const UserEntry& b) {
      // Descending order swaps the operands instead of reversing the result, so with the stable
      // sort users with equal keys keep their dictionary order in both directions.
      return descending ? key(b) < key(a) : key(a) < key(b);
    });
  };
  // The explicit reference return type matters: without it the lambda would copy the string on
  // every comparison.
  const auto login = [](const UserEntry& e) -> const std::string& { return e.lowerLogin; };
  const auto access = [](const UserEntry& e) { return e.access; };
  const auto email = [](const UserEntry& e) -> const std::string& { return e.lowerEmail; };
  const auto created = [](const UserEntry& e) -> const std::string& { return e.created; };
  switch (sort) {
    case 1:
      return by(login, false);
    case 2:
      return by(access, true);
    case 3:
      return by(email, false);
    case 4:
      return by(created, false);
    case 5:
      return by(login, true);
    case 6:
      return by(access, false);
    case 7:
      return by(email, true);
    default:
      // Reached by code 8 and by any unknown code, including the 0 that typedParam gives when no
      // sort was requested.
      return by(created, true);
  }
}

// The "+" and "-" links of a column: `base` with the sort code and the search text.
void appendSortPair(std::string& out, std::string_view base, int ascending, int descending,
                    std::string_view search) {
  // The two codes must differ, since comparing with `ascending` decides which link is being
  // written.
  for (const int code : {ascending, descending}) {
    out += code == ascending ? "<br><a class=\"sort\" href=\"" : " <a class=\"sort\" href=\"";
    QueryLink link(out, base);
    link.add("sort", code);
    if (!search.empty()) link.addEscaped("search", search);
    out += code == ascending ? "\">+</a>" : "\">-</a>";
  }
}

}  // namespace

void createUserForm(std::string& out, const Tracker& tracker, std::string_view baseUrl) {
  out += "<form method=\"get\" action=\"";
  out += baseUrl;
  out += "\">\n";
  appendTextFields(out);
  // With no users yet every box starts ticked, so that the first account can administer the
  // tracker unless boxes are cleared.
  appendCheckboxes(out, tracker.accounts().users().isEmpty() ? access::kAll : 0);
  out += "<input type=submit value=\"Create User\"> ";
  out += "<input type=button value=\"Cancel\" onClick=\"javascript:history.back()\">\n";
  out += "</form>\n";
}

// Runs the step first and writes afterwards, so the text describes what has already happened. A
// false result lets the caller go on to another step or show the list.
bool createUserFromForm(std::string& out, Tracker& tracker, const BDict& params,
                        std::string_view baseUrl) {
  const UserAction action = runCreate(tracker, params);
  appendPanelText(out, tracker, action, baseUrl);
  return action.outcome != UserOutcome::kNone;
}

bool editOrDeleteUser(std::string& out, Tracker& tracker, const BDict& params,
                      std::string_view baseUrl) {
  const UserAction action = runEditOrDelete(tracker, params);
  appendPanelText(out, tracker, action, baseUrl);
  return action.outcome != UserOutcome::kNone;
}

// Collects all users, sorts them, drops those the search does not match, and only then cuts out
// the page, so page numbers count matching users.
void userListTable(std::string& out, const Tracker& tracker, std::string_view listBaseUrl,
                   std::string_view pagePath, int page, int sort, std::string_view search) {
  std::vector<UserEntry> entries = userEntries(tracker);
  sortUsers(entries, sort);
  if (!search.empty()) {
    const std::string needle = toLower(search);
    // erase_if keeps the remaining entries in their sorted order, so no second sort is needed.
    std::erase_if(entries, [&needle](const UserEntry& entry) {
      return entry.lowerLogin.find(needle) == std::string::npos;
    });
  }
  const std::int64_t count = static_cast<std::int64_t>(entries.size());
  const std::int64_t perPage = tracker.settings().usersPerPage;
  std::int64_t start = 0;
  std::int64_t end = count;
  // A page size of zero or less turns paging off, and the range stays the whole list.
  if (perPage > 0) {
    // Pages count from zero. With 50 per page and 120 users, page 2 gives start 100 and end 120,
    // so 20 rows; page 5 gives start 250, beyond the end, and the row loop does not run. A
    // negative page shows the first.
    start = page < 0 ? 0 : perPage * page;
    end = std::min(start + perPage, count);
    if (count > perPage) {
      // Page links keep the sort code and search text, so moving to another page stays within the
      // same list.
      std::string pageBase;
      QueryLink link(pageBase, listBaseUrl);
      link.add("sort", sort);
      if (!search.empty()) link.addEscaped("search", search);
      out += "<p class=\"pagenum\">Page: ";
      pageLinks(out, pageBase, page, count, perPage);
      out += "</p>\n";
    }
  }
  std::string sortBase;
  // The counterpart of pageBase: it keeps the page number, and appendSortPair adds the sort code
  // and search text.
  QueryLink(sortBase, listBaseUrl).add("page", page);
  out += "<table summary=\"users\">\n<tr><th class=\"name\">Login";
  appendSortPair(out, sortBase, 1, 5, search);
  out += "</th><th>Access";
  appendSortPair(out, sortBase, 2, 6, search);
  out += "</th><th>E-Mail";
  appendSortPair(out, sortBase, 3, 7, search);
  out += "</th><th>Created";
  appendSortPair(out, sortBase, 4, 8, search);
  out += "</th><th>Admin</th></tr>\n";
  for (std::int64_t i = start; i < end; ++i) {
    const UserEntry& entry = entries[static_cast<std::size_t>(i)];
    // Counted from the start of the page, so every page begins with an "odd" row whatever its
    // offset.
    out += (i - start) % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">";
    out += "<td class=\"name\">";
    appendHtmlEscaped(out, entry.login);
    out += "</td><td>";
    out += accessLevelName(static_cast<unsigned>(entry.access));
    out += "</td><td><a href=\"mailto:";
    appendHtmlEscaped(out, entry.email);
    out += "\">";
    appendHtmlEscaped(out, entry.email);
    out += "</a></td><td>";
    // Drops the first five characters of the creation text, so "abcdefgh" would show as "fgh". The
    // length test matters because substr throws when its start lies past the end; shorter texts
    // leave the cell empty.
    if (entry.created.size() > 5) appendHtmlEscaped(out, std::string_view(entry.created).substr(5));
    out += "</td><td>[<a href=\"";
    appendUserLink(out, pagePath, entry.login, "edit", false);
    out += "\">Edit</a>] [<a href=\"";
    appendUserLink(out, pagePath, entry.login, "delete", false);
    out += "\">Delete</a>]</td></tr>\n";
  }
  out += "</table>\n";
}

// Writes a whole page, and each early return closes the body and html tags itself. A request ends
// in a refusal, in the outcome of one step, or in the create form followed by the list.
void serveUsersPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  htmlPreamble(response);
  std::string& out = response.body;
  const UserRecord& user = request.user;
  out += "<html>\n<head>\n<title>VORN Users Info</title>\n";
  styleSheetLink(out, "\n");
  out += "</head>\n<body>\n";
  loginParagraph(out, user.login);
  out += "<h3>VORN Users Info</h3>\n";
  returnToTrackerLink(out);
  // This test has to stay ahead of runCreate and runEditOrDelete, which check no rights themselves
  // and act as soon as they are called.
  if (!user.has(access::kAdmin)) {
    deniedParagraph(out);
    out += "</body>\n</html>\n";
    return;
  }
  UserAction action = runCreate(tracker, request.params);
  // Edit and delete are tried only when the request is not a create form, so one request performs
  // at most one step.
  if (action.outcome == UserOutcome::kNone) action = runEditOrDelete(tracker, request.params);
  // An outcome replaces the form and the list; the text it writes holds the link or button that
  // leads onward.
  if (action.outcome != UserOutcome::kNone) {
    appendUsersPageText(out, tracker, action);
    out += "</body>\n</html>\n";
    return;
  }
  out += "<form method=\"get\" action=\"/users.html\">\n<p><strong>Create User</strong></p>\n";
  appendTextFields(out);
  // The boxes start empty here even for the first account, unlike in createUserForm.
  appendCheckboxes(out, 0);
  out += "<input type=submit value=\"Create User\">\n</form>\n";
  if (tracker.accounts().users().isEmpty()) {
    out +=
        "<p><strong>WARNING! Your tracker does not have any users. Guests will have full "
        "access until someone creates the first user.</strong></p>\n";
  } else {
    // Absent page and sort parameters arrive as 0, meaning the first page and the order by
    // creation text, descending. The same path serves the list links and the Edit and Delete
    // links.
    userListTable(out, tracker, "/users.html", "/users.html", typedParam(request.params, "page"),
                  typedParam(request.params, "sort"), paramText(request.params, "search"));
  }
  out += "</body>\n</html>\n";
}

}  // namespace ostrel
