/*
 * Checks what Accounts grants a login, what its changes leave in memory, on disk and in the log,
 * and how it loads users, tags, comments and bans. The tests share a fixture that points the paths
 * at a scratch directory, holds the clock still and sets the global realm, which goes into
 * password digests. Those that need stored entries load prepared files first and then switch the
 * paths back. Several tests run a table of rows against one Accounts object, so a row either
 * resets the state or builds on what the row before left. takeLog() returns the captured lines and
 * empties the capture, so each check sees only new ones.
 */
#include "tracker/accounts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bencode/bcodec.hpp"
#include "config/config.hpp"
#include "core/globals.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tz_guard.hpp"
#include "util/md5.hpp"

namespace ostrel {
namespace {

using Strings = std::vector<std::string>;

const std::string kFixtures = std::string(OSTREL_TEST_DATA_DIR) + "/tracker/accounts/";

// 2004-06-09 14:03:59 UTC.
constexpr std::int64_t kJune9 = 1086789839;

std::string hash(char byte) {
  return std::string(20, byte);
}

// The keys of a dictionary, in order.
Strings keysOf(const BDict& dict) {
  Strings keys;
  for (std::string_view key : dict.getKeys()) keys.emplace_back(key);
  return keys;
}

// now_ is declared before accounts_, whose clock reads it at each call through the captured this;
// a test moves time on by changing now_.
class AccountsTest : public LogCaptureTest {
 protected:
  // The base class comes first so that logging is already captured when Accounts is set up. The
  // realm is a global shared with other tests, so its old value is kept for TearDown.
  void SetUp() override {
    LogCaptureTest::SetUp();
    savedRealm_ = globals().realm;
    globals().realm = "VORN";
    settings_.usersFile = dir_.file("users.vorn");
    settings_.tagFile = dir_.file("tags.vorn");
    settings_.commentsFile = dir_.file("comments.vorn");
    settings_.banFile = dir_.file("bans.vorn");
    // The access a refused login falls back to; the tests below recognise a refusal by an empty
    // login together with this value.
    settings_.guestAccess = access::kView;
    accounts_.configure(settings_);
  }
  void TearDown() override {
    globals().realm = savedRealm_;
    LogCaptureTest::TearDown();
  }

  // Points the users or tags file at a fixture and loads it.
  void loadFixtures(const std::string& usersFile, const std::string& tagFile) {
    // Works on a copy so that settings_ keeps the scratch paths. configure() only sets the paths
    // and leaves loaded entries alone, which is why the second call below does not lose what
    // loadFiles() read.
    AccountSettings settings = settings_;
    settings.usersFile = kFixtures + usersFile;
    settings.tagFile = kFixtures + tagFile;
    accounts_.configure(settings);
    accounts_.loadFiles();
    accounts_.configure(settings_);  // saves go to the scratch directory
    takeLog();                       // the comments file does not exist
  }

  testing::TempDir dir_;
  AccountSettings settings_;
  std::int64_t now_ = kJune9;
  Accounts accounts_{[this] { return now_; }};

 private:
  std::string savedRealm_;
};

// --- checkUser ---

TEST_F(AccountsTest, CheckUserMatchesOnlyCompleteEntriesWithTheExactDigest) {
  loadFixtures("users.vorn", "tags.vorn");
  struct Row {
    const char* name;
    std::string login;
    std::string password;  // the digest sent is the one of this password
    std::string expectedLogin;
    AccessFlags expectedAccess;
  };
  // A refusal is an ordinary result and not an error: the record comes back with guest access and
  // empty fields, and nothing is logged. Entries that lack a field or hold one of the wrong type
  // are refused even though the password sent is "secret", as for the accounts that work.
  const std::vector<Row> rows = {
      {"right password", "Alice", "secret", "Alice", 7},
      {"every right", "Bob", "secret", "Bob", access::kAll},
      {"wrong password", "Alice", "Secret", "", access::kView},
      {"login in another case", "alice", "secret", "", access::kView},
      {"unknown login", "Carol", "secret", "", access::kView},
      {"no login", "", "", "", access::kView},
      {"entry without md5", "NoMd5", "secret", "", access::kView},
      {"entry without email", "NoEmail", "secret", "", access::kView},
      {"access is text", "TextAccess", "secret", "", access::kView},
      {"entry without access", "NoAccess", "secret", "", access::kView},
      {"entry is not a dictionary", "NotADict", "secret", "", access::kView},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The digest is made from the login as the row spells it, so "alice" differs from the stored
    // "Alice" in both the key and the digest.
    UserRecord user = accounts_.checkUser(row.login, passwordDigest(row.login, row.password));
    EXPECT_EQ(user.login, row.expectedLogin);
    EXPECT_EQ(user.access, row.expectedAccess);
    if (row.expectedLogin.empty()) {
      EXPECT_EQ(user.md5, "");
      EXPECT_EQ(user.email, "");
    }
  }
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(AccountsTest, CheckUserFillsTheWholeRecord) {
  loadFixtures("users.vorn", "tags.vorn");
  // The digest covers login, realm and password joined by colons, so the same password gives each
  // login a different one.
  const std::string digest = md5Of("Alice:VORN:secret");
  UserRecord user = accounts_.checkUser("Alice", digest);
  EXPECT_EQ(user.login, "Alice");
  EXPECT_EQ(user.lowerLogin, "alice");
  EXPECT_EQ(user.md5, digest);
  EXPECT_EQ(user.email, "Alice@Example.ORG");
  EXPECT_EQ(user.lowerEmail, "alice@example.org");
  EXPECT_EQ(user.created, "2004 06/09 14:03:59");
  EXPECT_EQ(user.access, 7);
  // Bob is accepted with an empty creation time, so that field has no say in whether a login
  // succeeds.
  EXPECT_EQ(accounts_.checkUser("Bob", md5Of("Bob:VORN:secret")).created, "");
}

// Comparing the two digests would not be enough here, since an empty one equals an empty one; an
// entry with an empty md5 must be refused whatever is sent.
TEST_F(AccountsTest, CheckUserRefusesAStoredEmptyDigest) {
  loadFixtures("users.vorn", "tags.vorn");
  // A request without an md5 cookie sends an empty digest.
  EXPECT_EQ(accounts_.checkUser("EmptyMd5", "").login, "");
  EXPECT_EQ(accounts_.checkUser("EmptyMd5", "").access, access::kView);
}

// While there are no users, each visitor gets full access, even one who sends an unknown login.
// The first addUser ends that at once: the same empty login drops to guest access, and so does the
// new account's name without its digest.
TEST_F(AccountsTest, CheckUserGivesEveryRightUntilTheFirstAccountExists) {
  UserRecord visitor = accounts_.checkUser("", "");
  EXPECT_EQ(visitor.login, "");
  EXPECT_EQ(visitor.access, access::kAll);
  EXPECT_EQ(accounts_.checkUser("Alice", md5Of("Alice:VORN:secret")).access, access::kAll);

  ASSERT_TRUE(accounts_.addUser("Alice", "secret", access::kAdmin, "a@example.org"));
  EXPECT_EQ(accounts_.checkUser("", "").access, access::kView);
  EXPECT_EQ(accounts_.checkUser("Alice", "").access, access::kView);
  EXPECT_EQ(accounts_.checkUser("Alice", md5Of("Alice:VORN:secret")).access, access::kAdmin);
}

TEST_F(AccountsTest, PasswordDigestUsesTheRealmSetting) {
  EXPECT_EQ(passwordDigest("Alice", "secret"), md5Of("Alice:VORN:secret"));
  // The realm is read at each call and not remembered. Digests stored under the old realm
  // therefore stop matching once it changes, and the passwords have to be set again.
  globals().realm = "Other";
  EXPECT_EQ(passwordDigest("Alice", "secret"), md5Of("Alice:Other:secret"));
}

// --- addUser and deleteUser ---

TEST_F(AccountsTest, AddUserStoresTheDigestAndSavesTheFile) {
  // The creation time is written in local time, so the text expected below for kJune9 holds only
  // in UTC.
  testing::ZoneGuard zone("UTC");
  ASSERT_TRUE(accounts_.addUser("Alice", "hunter2", access::kView | access::kDownload,
                                "Alice@Example.org"));
  // Bencoded dictionaries list their keys in sorted order and put each string's length before it:
  // 17 for the address and 16 for the md5, which is stored as raw bytes and not as 32 hex digits.
  // The access value 3 is the two rights combined.
  const std::string expected =
      "d5:Aliced6:accessi3e7:created19:2004 06/09 14:03:59"
      "5:email17:Alice@Example.org3:md516:" +
      md5Of("Alice:VORN:hunter2") + "ee";
  EXPECT_EQ(encode(accounts_.users()), expected);
  const std::string file = testing::readBytes(settings_.usersFile);
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(AccountsTest, AddUserReplacesAnExistingEntryCreatedIncluded) {
  testing::ZoneGuard zone("UTC");
  ASSERT_TRUE(accounts_.addUser("Alice", "old", access::kAll, "old@example.org"));
  ASSERT_TRUE(accounts_.addUser("Zed", "zed", access::kView, "z@example.org"));
  // One hour later, so that the entry's creation time has to turn from 14:03:59 into 15:03:59. An
  // entry that was merged with the old one instead of replaced would keep the earlier time.
  now_ += 3600;
  ASSERT_TRUE(accounts_.addUser("Alice", "new", access::kView, "new@example.org"));

  EXPECT_EQ(keysOf(accounts_.users()), (Strings{"Alice", "Zed"}));
  UserRecord user = accounts_.checkUser("Alice", md5Of("Alice:VORN:new"));
  EXPECT_EQ(user.email, "new@example.org");
  EXPECT_EQ(user.access, access::kView);
  EXPECT_EQ(user.created, "2004 06/09 15:03:59");
  EXPECT_EQ(accounts_.checkUser("Alice", md5Of("Alice:VORN:old")).login, "");
  EXPECT_EQ(encode(loadDictFile(settings_.usersFile)), encode(accounts_.users()));
}

TEST_F(AccountsTest, DeleteUserRemovesTheEntryAndSaves) {
  ASSERT_TRUE(accounts_.addUser("Alice", "a", access::kView, "a@example.org"));
  ASSERT_TRUE(accounts_.addUser("Bob", "b", access::kView, "b@example.org"));
  ASSERT_TRUE(accounts_.deleteUser("Alice"));
  EXPECT_EQ(keysOf(loadDictFile(settings_.usersFile)), Strings{"Bob"});
  // Deleting a login that does not exist counts as success and leaves the others alone, so a true
  // result does not tell whether there was an entry.
  ASSERT_TRUE(accounts_.deleteUser("Nobody"));
  EXPECT_EQ(keysOf(accounts_.users()), Strings{"Bob"});
  EXPECT_EQ(keysOf(loadDictFile(settings_.usersFile)), Strings{"Bob"});
}

// --- saving ---

TEST_F(AccountsTest, FailedSavesAreLoggedAndKeepTheChange) {
  // The directory does not exist, so opening the file for writing fails whatever rights the test
  // runs with.
  const std::string missing = dir_.file("no-such-dir/file.vorn");
  AccountSettings settings = settings_;
  settings.usersFile = settings.tagFile = settings.commentsFile = missing;
  accounts_.configure(settings);
  const Strings failure = {"tracker error - unable to open " + missing + " for writing\n"};

  struct Row {
    const char* name;
    std::function<bool()> change;
    std::function<bool()> changed;
  };
  // The order of the rows matters: deleteUser removes the Alice that the row before left in memory
  // although her save had failed.
  const std::vector<Row> rows = {
      {"addUser", [&] { return accounts_.addUser("Alice", "a", 1, "a@example.org"); },
       [&] { return accounts_.users().getDict("Alice") != nullptr; }},
      {"deleteUser", [&] { return accounts_.deleteUser("Alice"); },
       [&] { return accounts_.users().isEmpty(); }},
      {"setTagInfo",
       [&] { return accounts_.setTagInfo(hash('a'), "Music", "", "", "", -1, nullptr); },
       [&] { return accounts_.tags().getDict(hash('a')) != nullptr; }},
      {"saveComments",
       [&] {
         accounts_.comments().ensureDict(hash('a'));
         return accounts_.saveComments();
       },
       [&] { return accounts_.comments().size() == 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A false result means that the file was not written, not that the change was refused. The
    // entry is in place in memory, so a caller must not take the result as a sign that nothing
    // happened.
    EXPECT_FALSE(row.change());
    EXPECT_TRUE(row.changed());
    EXPECT_EQ(takeLog(), failure);
  }
}

TEST_F(AccountsTest, SaveCommentsWithoutACommentsFileWritesNothing) {
  AccountSettings settings = settings_;
  // An empty path switches saving off: the call succeeds without a log line, unlike a path that
  // cannot be opened.
  settings.commentsFile = "";
  accounts_.configure(settings);
  accounts_.comments().ensureDict(hash('a'));
  EXPECT_TRUE(accounts_.saveComments());
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(AccountsTest, SavedFilesLoadBack) {
  ASSERT_TRUE(accounts_.addUser("Alice", "a", access::kView, "a@example.org"));
  ASSERT_TRUE(accounts_.setTagInfo(hash('a'), "Music", "Name", "Alice", "", 2, nullptr));
  // Comments are edited directly in the dictionary, so they reach the file only through
  // saveComments(); addUser and setTagInfo save by themselves.
  accounts_.comments().ensureDict(hash('a')).setItem("comment", "hello");
  ASSERT_TRUE(accounts_.saveComments());

  Accounts reloaded;
  // The paths come from configure(), so it has to run before loadFiles(). Comparing the encoded
  // forms covers each key and value at once.
  reloaded.configure(settings_);
  reloaded.loadFiles();
  EXPECT_EQ(encode(reloaded.users()), encode(accounts_.users()));
  EXPECT_EQ(encode(reloaded.tags()), encode(accounts_.tags()));
  EXPECT_EQ(encode(reloaded.comments()), encode(accounts_.comments()));
}

// --- loadFiles ---

TEST_F(AccountsTest, LoadFilesGivesEmptyDictionariesForMissingOrOtherFiles) {
  struct Row {
    const char* name;
    std::string file;
  };
  const std::vector<Row> rows = {
      {"missing", dir_.file("missing.vorn")},
      {"a list", kFixtures + "not_a_dict.vorn"},
      {"no file", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The values go in by position: one path for users, tags and comments, then the ban file and
    // no guest access.
    accounts_.configure({row.file, row.file, row.file, settings_.banFile, 0});
    // An entry that is not in the file, to show that loading replaces the dictionary and empties
    // it even when nothing usable is read.
    accounts_.users().setItem("stale", "x");
    accounts_.loadFiles();
    EXPECT_TRUE(accounts_.users().isEmpty());
    EXPECT_TRUE(accounts_.tags().isEmpty());
    EXPECT_TRUE(accounts_.comments().isEmpty());
    takeLog();
  }
}

// --- setTagInfo ---

TEST_F(AccountsTest, SetTagInfoUpdatesTheEntry) {
  // The tag is stored as given, even when empty. A blank name, uploader or info link keeps the
  // stored value, and so does -1 for the flags. The word REMOVE deletes the uploader or the info
  // link, but as a name it is stored like other text.
  struct Row {
    const char* name;
    std::string before;  // encoded entry, empty for none
    std::string tag, name_, uploader, infoLink;
    std::int64_t flags;
    std::string after;  // encoded entry
  };
  const std::string full = "d5:flagsi1e8:infolink4:link4:name4:Name3:tag5:Music8:uploader5:Alicee";
  const std::vector<Row> rows = {
      {"new entry, all blank", "", "", "", "", "", -1, "d3:tag0:e"},
      {"new entry, all set", "", "Music", "Name", "Alice", "link", 1, full},
      {"blank values keep the stored ones", full, "Music", "", "", "", -1, full},
      {"the tag is set also when empty", full, "", "", "", "", -1,
       "d5:flagsi1e8:infolink4:link4:name4:Name3:tag0:8:uploader5:Alicee"},
      {"new values replace", full, "Video", "Other", "Bob", "url", 0,
       "d5:flagsi0e8:infolink3:url4:name5:Other3:tag5:Video8:uploader3:Bobe"},
      {"REMOVE clears uploader and info link", full, "Music", "", "REMOVE", "REMOVE", -1,
       "d5:flagsi1e4:name4:Name3:tag5:Musice"},
      {"REMOVE is a name like any other", full, "Music", "REMOVE", "", "", -1,
       "d5:flagsi1e8:infolink4:link4:name6:REMOVE3:tag5:Music8:uploader5:Alicee"},
      {"REMOVE of an absent value", "", "", "", "REMOVE", "REMOVE", -1, "d3:tag0:e"},
      {"flags beyond 32 bits", "", "", "", "", "", 1LL << 40, "d5:flagsi1099511627776e3:tag0:e"},
      {"entry that is not a dictionary", "i5e", "Music", "", "", "", 2, "d5:flagsi2e3:tag5:Musice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows use the same info hash, so what the row before stored has to go first.
    accounts_.tags().clear();
    // decode() also lets a row store something other than a dictionary: "i5e" is the integer 5,
    // which setTagInfo has to replace with a new dictionary instead of failing.
    if (!row.before.empty()) accounts_.tags().setItem(hash('a'), decode(row.before));
    ASSERT_TRUE(accounts_.setTagInfo(hash('a'), row.tag, row.name_, row.uploader, row.infoLink,
                                     row.flags, nullptr));
    EXPECT_EQ(encode(*accounts_.tags().getItem(hash('a'))), row.after);
    EXPECT_EQ(testing::readBytes(settings_.tagFile), encode(accounts_.tags()));
  }
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(AccountsTest, SetTagInfoEntersGlobalTorrents) {
  // The bit with value 2 decides, so 7 (4 + 2 + 1) enters the torrent and 1 does not. As an
  // argument -1 means "leave the flags alone" and must not be tested for the bit, though its
  // binary form has it set; the row before stored 0, so nothing is entered.
  struct Row {
    const char* name;
    std::int64_t flags;
    bool global;
  };
  const std::vector<Row> rows = {
      {"flag 2", 2, true},    {"flag 2 among others", 7, true}, {"flag 1 only", 1, false},
      {"no flags", 0, false}, {"flags unchanged", -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BDict globalTorrents;
    ASSERT_TRUE(accounts_.setTagInfo(hash('a'), "", "", "", "", row.flags, &globalTorrents));
    EXPECT_EQ(globalTorrents.getItem(hash('a')) != nullptr, row.global);
  }
  // Without the dictionary (global torrents switched off) the flag is only stored.
  ASSERT_TRUE(accounts_.setTagInfo(hash('b'), "", "", "", "", 2, nullptr));
  std::int64_t flags = 0;
  EXPECT_TRUE(accounts_.tags().getDict(hash('b'))->getInteger("flags", flags));
  EXPECT_EQ(flags, 2);
}

TEST_F(AccountsTest, ClearingTheGlobalFlagKeepsTheTorrentGlobalUntilRestart) {
  BDict globalTorrents;
  ASSERT_TRUE(accounts_.setTagInfo(hash('a'), "", "", "", "", 2, &globalTorrents));
  // setTagInfo only adds to the dictionary. The stored flags are 0 after this call, so a
  // dictionary filled anew by enterGlobalTorrents would no longer contain the torrent.
  ASSERT_TRUE(accounts_.setTagInfo(hash('a'), "", "", "", "", 0, &globalTorrents));
  EXPECT_NE(globalTorrents.getItem(hash('a')), nullptr);
}

// --- enterGlobalTorrents ---

TEST_F(AccountsTest, EnterGlobalTorrentsTakesTagEntriesWithFlagTwo) {
  loadFixtures("users.vorn", "tags.vorn");
  BDict globalTorrents;
  accounts_.enterGlobalTorrents(&globalTorrents);
  // 0x11 flags 2, 0x22 flags 3, 0x33 flags 6 and 0x88 flags -1 have the bit; 0x44 flags 1,
  // 0x55 flags as text, 0x66 without flags and 0x77 a list do not.
  EXPECT_EQ(keysOf(globalTorrents),
            (Strings{hash('\x11'), hash('\x22'), hash('\x33'), hash('\x88')}));
  // The entries without the bit, or of the wrong type, are passed over and not dropped from the
  // tags.
  EXPECT_EQ(accounts_.tags().size(), 8u);
  // A null dictionary stands for global torrents being switched off and has to be accepted.
  accounts_.enterGlobalTorrents(nullptr);
}

// --- isValidTag and readTagDefinitions ---

TEST_F(AccountsTest, IsValidTag) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string tag;
    bool valid;
  };
  // With no definitions at all, any name is valid, even the empty one. As soon as one exists, a
  // name has to equal the part before the bar of some definition, case included.
  const std::vector<Row> rows = {
      {"no definitions, any name", {}, "Anything", true},
      {"no definitions, empty name", {}, "", true},
      {"defined name", {{"vorn_tag1", "Movies"}, {"vorn_tag2", "Music|m.png"}}, "Music", true},
      {"other case", {{"vorn_tag1", "Movies"}}, "movies", false},
      {"undefined name", {{"vorn_tag1", "Movies"}}, "Music", false},
      {"empty name", {{"vorn_tag1", "Movies"}}, "", false},
      {"image is not a name", {{"vorn_tag1", "Music|m.png"}}, "m.png", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config;
    for (const auto& [key, value] : row.config) config.setString(key, value);
    // Reading replaces the definitions of the row before: "Music" is valid in one row and refused
    // two rows later, when only "Movies" is defined.
    accounts_.readTagDefinitions(config);
    EXPECT_EQ(accounts_.isValidTag(row.tag), row.valid);
  }
}

TEST_F(AccountsTest, ReadTagDefinitions) {
  using Definitions = std::vector<Accounts::TagDefinition>;
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    Definitions expected;
  };
  // Keys are looked up by number from vorn_tag1 on, and the first missing or empty one ends the
  // list; with 1 and 3 defined, 3 is never reached. The value "|" is not empty, so it counts as a
  // definition with an empty name and image.
  const std::vector<Row> rows = {
      {"none", {}, {}},
      {"name and image",
       {{"vorn_tag1", "Movies|/files/movies.png"}, {"vorn_tag2", "Music"}},
       {{"Movies", "/files/movies.png"}, {"Music", ""}}},
      {"split at the first bar", {{"vorn_tag1", "a|b|c"}}, {{"a", "b|c"}}},
      {"bar alone", {{"vorn_tag1", "|"}}, {{"", ""}}},
      {"a gap ends the list", {{"vorn_tag1", "Movies"}, {"vorn_tag3", "Music"}}, {{"Movies", ""}}},
      {"empty first tag", {{"vorn_tag1", ""}, {"vorn_tag2", "Music"}}, {}},
      {"order of the file does not matter",
       {{"vorn_tag2", "Music"}, {"vorn_tag1", "Movies"}},
       {{"Movies", ""}, {"Music", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config;
    for (const auto& [key, value] : row.config) config.setString(key, value);
    accounts_.readTagDefinitions(config);
    EXPECT_EQ(accounts_.tagDefinitions(), row.expected);
  }
}

// --- loadBans and isBanned ---

TEST_F(AccountsTest, LoadBansSplitsAtSpacesAndLineEnds) {
  struct Row {
    const char* name;
    std::string text;
    Strings expected;
  };
  // Spaces, carriage returns and line feeds separate entries, and a run of them yields no empty
  // entry. A tab does not separate: the two addresses around it stay one entry, which is then
  // matched as plain text.
  const std::vector<Row> rows = {
      {"one per line", "10.0.0.1\n10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
      {"two on one line", "10.0.0.1 10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"carriage returns", "10.0.0.1\r\n10.0.0.2\r", {"10.0.0.1", "10.0.0.2"}},
      {"runs of separators", "\r\n  10.0.0.1 \r\n\r\n 10.0.0.2\n\n", {"10.0.0.1", "10.0.0.2"}},
      {"tabs are not separators", "10.0.0.1\t10.0.0.2", {"10.0.0.1\t10.0.0.2"}},
      {"separators only", " \r\n ", {}},
      {"empty", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::writeBytes(settings_.banFile, row.text);
    accounts_.loadBans();
    Strings list;
    for (const BValue& entry : accounts_.banList()) list.push_back(entry.toString());
    EXPECT_EQ(list, row.expected);
    for (const std::string& address : row.expected) {
      HttpResponse response;
      EXPECT_TRUE(accounts_.isBanned(response, address)) << address;
    }
  }
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(AccountsTest, LoadBansReplacesTheListAndLogsAMissingFile) {
  testing::writeBytes(settings_.banFile, "10.0.0.1\n");
  accounts_.loadBans();
  // With the file gone, the next load empties the list instead of keeping the old one, so the
  // address banned a moment ago is let in again; the log line is the only sign of it.
  std::remove(settings_.banFile.c_str());
  accounts_.loadBans();
  EXPECT_TRUE(accounts_.banList().isEmpty());
  HttpResponse response;
  EXPECT_FALSE(accounts_.isBanned(response, "10.0.0.1"));
  EXPECT_EQ(takeLog(),
            Strings{"error reading file - unable to open " + settings_.banFile + " for reading\n"});
}

TEST_F(AccountsTest, IsBannedMatchesExactlyAndFillsTheRefusal) {
  testing::writeBytes(settings_.banFile,
                      "10.0.0.1\r\n192.168.1.7\r\n2001:DB8:0:0::0001\r\n::ffff:10.9.9.9\r\n");
  accounts_.loadBans();
  struct Row {
    const char* name;
    std::string address;
    bool banned;
  };
  const std::vector<Row> rows = {
      {"listed", "10.0.0.1", true},
      {"listed with a carriage return in the file", "192.168.1.7", true},
      {"longer address", "10.0.0.10", false},
      {"prefix", "10.0.0.", false},
      {"trailing space", "10.0.0.1 ", false},
      {"empty", "", false},
      {"ipv6 listed in another text", "2001:db8::1", true},
      {"other ipv6", "2001:db8::2", false},
      {"ipv4-mapped listed, client dotted", "10.9.9.9", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponse response;
    // A body set beforehand shows that the response is filled only on a match; otherwise it has to
    // pass through unchanged.
    response.body = "untouched";
    EXPECT_EQ(accounts_.isBanned(response, row.address), row.banned);
    if (row.banned) {
      EXPECT_EQ(response.status, "403 Access Denied");
      EXPECT_EQ(response.body, "<html><h1>403 Access Denied</h1></html>");
    } else {
      EXPECT_EQ(response.status, "200 OK");
      EXPECT_EQ(response.body, "untouched");
    }
  }

  // Set after the table because it replaces the built-in refusal page that the rows expect. It
  // takes effect without loading the bans again.
  accounts_.setStaticBanText("<p>go away</p>");
  HttpResponse response;
  EXPECT_TRUE(accounts_.isBanned(response, "10.0.0.1"));
  EXPECT_EQ(response.body, "<p>go away</p>");
}

TEST_F(AccountsTest, LoadBansWithoutABanFileGivesAnEmptyList) {
  testing::writeBytes(settings_.banFile, "10.0.0.1\n");
  accounts_.loadBans();
  AccountSettings settings = settings_;
  // An empty path means that no bans are wanted: the loaded list is emptied as for a missing file,
  // but nothing is logged.
  settings.banFile = "";
  accounts_.configure(settings);
  accounts_.loadBans();
  EXPECT_TRUE(accounts_.banList().isEmpty());
  EXPECT_EQ(takeLog(), Strings{});
}

}  // namespace
}  // namespace ostrel
