// The data behind the site's accounts and annotations: user accounts with their rights,
// per-torrent tag information, per-torrent comments, and the banned client addresses.
//
// Users, tags and comments are bencoded dictionaries loaded from their files and written back
// after every change; the ban list is a plain-text file of addresses. Everything runs on the
// main thread, so nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "accounts/user_record.hpp"
#include "bencode/bvalue.hpp"
#include "config/config.hpp"
#include "http/http_response.hpp"
#include "util/password_digest.hpp"
#include "util/text_hash.hpp"

namespace ostrel {

// The settings the tracker's applyConfig hands over.
struct AccountSettings {
  std::string usersFile = "users.vorn";  // vorn_users_file
  std::string tagFile = "tags.vorn";     // vorn_tag_file
  std::string commentsFile;              // vorn_comments_file; empty means no file
  std::string banFile = "bans.vorn";     // vorn_ban_file
  AccessFlags guestAccess = 0;           // vorn_guest_access
};

// The body of the refusal sent to a banned address when no static ban page is set.
inline constexpr std::string_view kDefaultBanPage = "<html><h1>403 Access Denied</h1></html>";

class Accounts {
 public:
  // Seconds since the epoch; stamps "created" of new accounts.
  using Clock = std::function<std::int64_t()>;

  Accounts();
  explicit Accounts(Clock clock);

  void configure(const AccountSettings& settings);
  const AccountSettings& settings() const { return settings_; }

  // vorn_tag1, vorn_tag2, ... up to the first empty one. A value is "name|image", split at its
  // first "|"; a value without one is a name with no image.
  void readTagDefinitions(const Config& config);

  // Comments, tags and users from their files; a missing file, or one that does not hold a
  // dictionary, gives an empty dictionary.
  void loadFiles();

  // Enters every torrent whose tag entry's "flags" integer has the bit of value 2 in
  // `globalTorrents` (info hash -> BInt(1); only membership is read). Null does nothing.
  void enterGlobalTorrents(BDict* globalTorrents) const;

  // The account `login` names when `md5` is its password digest; otherwise the guest record,
  // which has every right while no account exists at all.
  UserRecord checkUser(std::string_view login, std::string_view md5) const;

  // Creates or replaces the account and saves the users file. The password itself is never
  // kept: only its digest over login, realm and password. False when the save failed (the
  // account is in memory regardless).
  bool addUser(std::string_view login, std::string_view password, AccessFlags access,
               std::string_view email);
  // Removes the account if there is one and saves the users file.
  bool deleteUser(std::string_view login);

  // Updates the torrent's tag entry and saves the tag file. A blank name, uploader or info link
  // leaves the stored one; "REMOVE" clears the uploader or the info link; the tag is always
  // set; flags -1 leaves the stored flags. With the bit of value 2 set, the torrent is also
  // entered in `globalTorrents` when that exists.
  bool setTagInfo(std::string_view infoHash, std::string_view tag, std::string_view name,
                  std::string_view uploader, std::string_view infoLink, std::int64_t flags,
                  BDict* globalTorrents);

  // True when no tags are defined, else exactly when `name` is one of the defined names.
  bool isValidTag(std::string_view name) const;

  bool saveUsers() const;
  bool saveTags() const;
  // Without a comments file there is nothing to write, which counts as success.
  bool saveComments() const;

  // The body of the refusal sent to banned addresses; empty gives kDefaultBanPage.
  void setStaticBanText(std::string text) { staticBanText_ = std::move(text); }
  const std::string& staticBanText() const { return staticBanText_; }

  // Rebuilds the ban list from the ban file: addresses separated by runs of spaces, carriage
  // returns and line feeds.
  void loadBans();

  // True (with the refusal filled into `response`) when `clientAddress` is banned; the
  // response is left alone otherwise.
  bool isBanned(HttpResponse& response, std::string_view clientAddress) const;

  BDict& users() { return users_; }
  const BDict& users() const { return users_; }
  BDict& tags() { return tags_; }
  const BDict& tags() const { return tags_; }
  BDict& comments() { return comments_; }
  const BDict& comments() const { return comments_; }
  const BList& banList() const { return banList_; }

  struct TagDefinition {
    std::string name;
    std::string image;
    bool operator==(const TagDefinition&) const = default;
  };
  const std::vector<TagDefinition>& tagDefinitions() const { return tagDefinitions_; }

 private:
  Clock clock_;
  AccountSettings settings_;
  BDict users_;
  BDict tags_;
  BDict comments_;
  BList banList_;
  // The addresses of banList_, for the lookup every request makes.
  std::unordered_set<std::string, TextHash, std::equal_to<>> bannedAddresses_;
  std::string staticBanText_;
  std::vector<TagDefinition> tagDefinitions_;
};

}  // namespace ostrel
