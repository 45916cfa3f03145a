/*
 * Keeps accounts, tag entries and comments as in-memory dictionaries, and writes a whole
 * dictionary back to its file when it is saved. The file paths come from the stored settings, so
 * configure has to run before loadFiles and loadBans; it only stores them and reloads nothing.
 * Edits change memory first and then save, so a failed write is reported while the change stays in
 * effect. Torrents flagged global are also copied into a dictionary the caller owns, in bulk from
 * the loaded tags or singly when a tag entry is edited. Ban checks use a set that loadBans fills
 * in advance, so a request does not read the ban file.
 */
#include "tracker/accounts.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "bencode/bcodec.hpp"
#include "http/address_set.hpp"
#include "platform/clock.hpp"
#include "util/file_util.hpp"
#include "util/text_codec.hpp"

namespace ostrel {
namespace {

// Used as a mask, so flags of 2, 3 or 6 mark a torrent global, while 1 or 4 do not.
constexpr std::int64_t kGlobalFlag = 2;
constexpr std::string_view kRemove = "REMOVE";

// A number as the smallest integer kind that holds it, the way the pages and files expect.
BValue integerValue(std::int64_t number) {
  // Both limits are inclusive: 2147483647 still becomes a BInt, 2147483648 a BLong.
  if (number >= std::numeric_limits<std::int32_t>::min() &&
      number <= std::numeric_limits<std::int32_t>::max()) {
    return BInt(static_cast<std::int32_t>(number));
  }
  return BLong(number);
}

bool isGlobal(const BDict& tagEntry) {
  std::int64_t flags = 0;
  return tagEntry.getInteger("flags", flags) && (flags & kGlobalFlag) != 0;
}

// Sets `key` to `value` when it is not blank, or removes it when removal is allowed and the
// value is exactly "REMOVE".
void setOptionalText(BDict& entry, std::string_view key, std::string_view value, bool removable) {
  if (value.empty()) return;
  if (removable && value == kRemove) {
    entry.delItem(key);
  } else {
    entry.setItem(key, value);
  }
}

}  // namespace

Accounts::Accounts() : Accounts(platform::nowSeconds) {}

Accounts::Accounts(Clock clock) : clock_(std::move(clock)) {}

void Accounts::configure(const AccountSettings& settings) {
  settings_ = settings;
}

void Accounts::readTagDefinitions(const Config& config) {
  tagDefinitions_.clear();
  // Numbering must have no gaps: with only vorn_tag1 and vorn_tag3 set, the loop ends at 2 and the
  // third is not read.
  for (int n = 1;; ++n) {
    std::string value = config.getString("vorn_tag" + std::to_string(n), "");
    if (value.empty()) break;
    std::size_t bar = value.find('|');
    if (bar == std::string::npos) {
      tagDefinitions_.push_back({std::move(value), ""});
    } else {
      // Later bars stay in the image: "a|b|c" gives the name "a" and the image "b|c".
      tagDefinitions_.push_back({value.substr(0, bar), value.substr(bar + 1)});
    }
  }
}

void Accounts::loadFiles() {
  comments_ = loadDictFile(settings_.commentsFile);
  tags_ = loadDictFile(settings_.tagFile);
  users_ = loadDictFile(settings_.usersFile);
}

void Accounts::enterGlobalTorrents(BDict* globalTorrents) const {
  if (globalTorrents == nullptr) return;
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    const BDict* entry = tags_.valueAt(i).asDict();
    if (entry != nullptr && isGlobal(*entry)) globalTorrents->setItem(tags_.keyAt(i), BInt(1));
  }
}

UserRecord Accounts::checkUser(std::string_view login, std::string_view md5) const {
  UserRecord record;
  // Start from the guest record; each early return below hands it back with no login filled in.
  // Adding the first account therefore moves every other visitor from full rights to guestAccess.
  record.access = users_.isEmpty() ? access::kAll : settings_.guestAccess;

  const BDict* entry = users_.getDict(login);
  if (entry == nullptr) return record;
  const BString* digest = entry->getString("md5");
  const BString* email = entry->getString("email");
  std::int64_t rights = 0;
  // All three fields are required before anything is copied, so an incomplete entry yields the
  // plain guest record, not a half-filled one.
  if (digest == nullptr || email == nullptr || !entry->getInteger("access", rights)) {
    return record;
  }
  // An entry whose digest is empty would otherwise let in a request that sends none.
  if (digest->view().empty() || digest->view() != md5) return record;

  record.login = std::string(login);
  record.lowerLogin = toLower(login);
  record.md5 = digest->getValue();
  record.email = email->getValue();
  record.lowerEmail = toLower(record.email);
  if (const BString* created = entry->getString("created")) record.created = created->getValue();
  record.access = static_cast<AccessFlags>(rights);
  return record;
}

bool Accounts::addUser(std::string_view login, std::string_view password, AccessFlags access,
                       std::string_view email) {
  // Built from scratch, so replacing an account also renews its "created" stamp and drops any
  // other field the old entry had.
  BDict entry;
  entry.setItem("access", BInt(access));
  entry.setItem("created",
                platform::formatTime("%Y %m/%d %H:%M:%S", platform::localTime(clock_())));
  entry.setItem("email", email);
  entry.setItem("md5", passwordDigest(login, password));
  users_.setItem(login, std::move(entry));
  return saveUsers();
}

bool Accounts::deleteUser(std::string_view login) {
  users_.delItem(login);
  return saveUsers();
}

bool Accounts::setTagInfo(std::string_view infoHash, std::string_view tag, std::string_view name,
                          std::string_view uploader, std::string_view infoLink, std::int64_t flags,
                          BDict* globalTorrents) {
  // A reference into tags_, created if absent, so the edits below land directly in the stored
  // entry.
  BDict& entry = tags_.ensureDict(infoHash);
  entry.setItem("tag", tag);
  // The name is not removable: "REMOVE" is stored here as an ordinary name.
  setOptionalText(entry, "name", name, false);
  setOptionalText(entry, "uploader", uploader, true);
  setOptionalText(entry, "infolink", infoLink, true);
  // -1 must be kept out here, because it has every bit set and would otherwise mark the torrent
  // global.
  if (flags != -1) {
    entry.setItem("flags", integerValue(flags));
    if ((flags & kGlobalFlag) != 0 && globalTorrents != nullptr) {
      globalTorrents->setItem(infoHash, BInt(1));
    }
  }
  return saveTags();
}

bool Accounts::isValidTag(std::string_view name) const {
  if (tagDefinitions_.empty()) return true;
  for (const TagDefinition& definition : tagDefinitions_) {
    if (definition.name == name) return true;
  }
  return false;
}

bool Accounts::saveUsers() const {
  return encodeToFile(users_, settings_.usersFile);
}

bool Accounts::saveTags() const {
  return encodeToFile(tags_, settings_.tagFile);
}

bool Accounts::saveComments() const {
  if (settings_.commentsFile.empty()) return true;
  return encodeToFile(comments_, settings_.commentsFile);
}

void Accounts::loadBans() {
  // Both containers are emptied before the path is checked, so reloading with no ban file
  // configured lifts all earlier bans.
  banList_.clear();
  bannedAddresses_.clear();
  if (settings_.banFile.empty()) return;
  const std::string text = readFile(settings_.banFile);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find_first_not_of(" \r\n", pos);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(" \r\n", start);
    // The last address needs no line end after it.
    if (end == std::string::npos) end = text.size();
    std::string_view address(text.data() + start, end - start);
    // The list keeps the text as written in the file, repeats included; the set below holds the
    // form used for matching, once each.
    banList_.addItem(BString(address));
    // A client's address arrives in one text (dotted, or canonical IPv6), so an address listed
    // in another ("2001:DB8::0001", "::ffff:10.0.0.1") is looked up in that one.
    const std::optional<IpAddress> parsed = parseIpAddress(address);
    // A word that does not parse as an address is kept unchanged and matches only an identical
    // client text.
    bannedAddresses_.emplace(parsed ? ipAddressText(*parsed) : std::string(address));
    pos = end;
  }
}

bool Accounts::isBanned(HttpResponse& response, std::string_view clientAddress) const {
  if (bannedAddresses_.find(clientAddress) == bannedAddresses_.end()) return false;
  response.status = "403 Access Denied";
  response.body = staticBanText_.empty() ? std::string(kDefaultBanPage) : staticBanText_;
  return true;
}

}  // namespace ostrel
