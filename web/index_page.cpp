// The index page: one row per torrent of the peer table, built fresh for every request.
#include "web/index_page.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/query_link.hpp"
#include "util/text_codec.hpp"
#include "web/link_text.hpp"
#include "web/page_frame.hpp"
#include "web/progress_bar.hpp"
#include "web/torrent_entry.hpp"

namespace ostrel {

namespace {

// One shown row of the table; the views point into the tracker's tables, which do not change
// while the page is built.
struct TorrentRow {
  std::string_view infoHash;
  const swarm::Swarm* peers = nullptr;  // the swarm of the row's primary hash, where it has one
  std::string_view name = "unknown";
  std::int32_t seeders = 0;
  std::int32_t leechers = 0;
  std::string_view fileName;
  std::string_view added;
  std::int64_t size = 0;
  std::int32_t files = 0;
  std::int32_t comments = 0;
  std::int64_t averageLeft = 0;
  std::int32_t averagePercentLeft = 0;
  std::int64_t minLeft = 0;
  std::int64_t maxLeft = 0;
  std::string_view tag;
  std::int64_t completed = 0;
  std::int64_t transferred = 0;
  std::string_view uploader;
  std::string_view infoLink;
  std::string_view trackerBaseUrl;
  std::int64_t flags = 0;
};

// What the request asks for, as far as the settings let it ask.
struct IndexQuery {
  bool sortRead = false;  // a "sort" parameter was read
  std::int64_t sort = 0;
  bool searchEnabled = false;
  bool searchPresent = false;
  std::string_view search;
  std::string lowerSearch;
  bool filterSet = false;
  std::string_view filter;
  bool paging = false;
  std::int64_t perPage = 0;
  std::int64_t start = 0;  // the first matching row of the page
};

// Which columns the table has.
struct Columns {
  bool type, infoHash, name, download, size, files, info, notes, added, done, total, min, average,
      max, tracker, user, admin, userAgain;
};

// Everything the blocks of the page share.
struct IndexContext {
  Tracker& tracker;
  const TrackerSettings& settings;
  const UserRecord& user;
  const BDict& params;
  std::string& out;
  bool listed;
  IndexQuery query;
  Columns columns;
};

std::string_view textParam(const BDict& params, std::string_view key) {
  const BValue* value = params.getItem(key);
  return value == nullptr ? std::string_view() : value->bytes();
}

// The tracker's own address from an announce URL: one trailing "\" and then one trailing "/"
// dropped, then a final "announce".
std::string_view trackerBaseUrlOf(std::string_view announceUrl) {
  if (!announceUrl.empty() && announceUrl.back() == '\\') announceUrl.remove_suffix(1);
  if (!announceUrl.empty() && announceUrl.back() == '/') announceUrl.remove_suffix(1);
  constexpr std::string_view kAnnounce = "announce";
  if (announceUrl.size() >= kAnnounce.size() &&
      announceUrl.substr(announceUrl.size() - kAnnounce.size()) == kAnnounce) {
    announceUrl.remove_suffix(kAnnounce.size());
  }
  return announceUrl;
}

IndexQuery readQuery(const IndexContext& page) {
  const TrackerSettings& settings = page.settings;
  const BDict& params = page.params;
  IndexQuery query;
  if (settings.allowSort) {
    if (const BValue* sort = params.getItem("sort")) {
      query.sortRead = true;
      if (!sort->getInteger(query.sort)) query.sort = 0;
    }
  }
  query.searchEnabled = page.listed && settings.showNames && settings.allowSearch;
  if (query.searchEnabled) {
    if (const BValue* search = params.getItem("search")) {
      query.searchPresent = true;
      query.search = search->bytes();
      query.lowerSearch = toLower(query.search);
    }
  }
  if (!page.tracker.accounts().tagDefinitions().empty()) {
    if (const BValue* filter = params.getItem("filter")) {
      query.filterSet = true;
      query.filter = filter->bytes();
    }
  }
  query.paging = settings.perPage >= 1;
  if (query.paging) {
    query.perPage = settings.perPage;
    std::int64_t number = 0;
    if (const BValue* pageNumber = params.getItem("page"); pageNumber != nullptr) {
      if (!pageNumber->getInteger(number)) number = 0;
    }
    query.start = number * query.perPage;
  }
  return query;
}

Columns columnsOf(const IndexContext& page) {
  const TrackerSettings& s = page.settings;
  const bool listed = page.listed;
  const bool edit = page.user.has(access::kEdit);
  Columns c{};
  c.type = !page.tracker.accounts().tagDefinitions().empty();
  c.infoHash = s.showInfoHash;
  c.name = listed && s.showNames;
  c.download = page.user.has(access::kDownload) && s.allowTorrentDownloads;
  c.size = listed && s.showSize;
  c.files = listed && s.showNumFiles;
  c.info = s.allowInfoLink;
  c.notes = listed && s.allowComments;  // the comments dictionary always exists
  c.added = listed && s.showAdded;
  c.done = s.showCompleted;
  c.total = listed && s.showTransferred;
  c.min = s.showMinLeft;
  c.average = s.showAverageLeft;
  c.max = s.showMaxLeft;
  c.tracker = page.user.has(access::kAdmin);
  c.user = s.showUploader;
  c.admin = edit && listed;
  c.userAgain = edit && !s.showUploader;
  return c;
}

// ---- Rows -------------------------------------------------------------------------------

// A string element of the row's entry, or the empty text.
std::string_view entryText(const BList* entry, std::size_t index) {
  return entry == nullptr ? std::string_view() : (*entry)[index].bytes();
}

// The row's allowed entry when it is a list that the pages read (at least 6 elements).
const BList* entryList(const BValue* entry) {
  const BList* list = entry == nullptr ? nullptr : entry->asList();
  return list != nullptr && list->size() >= 6 ? list : nullptr;
}

// An integer of either width, 0 for anything else (or nothing).
std::int64_t integerOr0(const BValue* value) {
  std::int64_t number = 0;
  if (value != nullptr) value->getInteger(number);
  return number;
}

std::int64_t entrySize(const BList* entry) {
  return entry == nullptr ? 0 : integerOr0(&(*entry)[3]);
}

// The average left as a whole percentage of the size (0 without a size).
std::int32_t averagePercentOf(std::int64_t averageLeft, std::int64_t size) {
  if (size <= 0) return 0;
  return static_cast<std::int32_t>(static_cast<double>(averageLeft) / static_cast<double>(size) *
                                   100.0);
}

// Completed times size, wrapping as a 64-bit product does.
std::int64_t transferredOf(std::int64_t completed, std::int64_t size) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(completed) *
                                   static_cast<std::uint64_t>(size));
}

// Seeders, leechers and the left amounts of the leechers of the row's peers: the tracker's
// figures, and a walk over the records only for the minimum and maximum, when they are shown.
// A hybrid torrent's row counts the peers of both its hashes.
void countPeers(const IndexContext& page, TorrentRow& row) {
  const PeerFigures figures = page.tracker.torrentFigures(row.infoHash, row.peers);
  row.seeders = figures.seeders;
  row.leechers = figures.leechers;
  if (page.settings.showAverageLeft) {
    row.averageLeft = figures.averageLeft();
    row.averagePercentLeft = averagePercentOf(row.averageLeft, row.size);
  }
  if (row.leechers == 0 || (!page.columns.min && !page.columns.max)) return;
  bool first = true;
  const auto note = [&](std::int64_t value) {
    if (first || value < row.minLeft) row.minLeft = value;
    if (first || value > row.maxLeft) row.maxLeft = value;
    first = false;
  };
  const std::string_view second = page.tracker.secondHashOf(row.infoHash);
  const swarm::Swarm* own =
      row.peers != nullptr ? row.peers : page.tracker.swarms().find(row.infoHash);
  const swarm::Swarm* more = second.empty() ? nullptr : page.tracker.swarms().find(second);
  for (const swarm::Swarm* torrent : {own, more}) {
    if (torrent == nullptr) continue;
    // Only 64-bit amounts count, as for the leechers' figures.
    for (std::size_t p = 0; p < torrent->flatCount(); ++p) {
      const swarm::PeerRecord& record = torrent->record(p);
      if (!record.has(swarm::kNarrowLeft) && record.left != 0) note(record.left);
    }
    for (const auto& entry : torrent->odd()) {
      const BDict* record = entry.second.value.asDict();
      const BValue* leftValue = record == nullptr ? nullptr : record->getItem("left");
      const BLong* left = leftValue == nullptr ? nullptr : leftValue->asLong();
      if (left != nullptr && left->getValue() != 0) note(left->getValue());
    }
  }
}

// The completed count of a torrent: a hybrid's two hashes summed.
bool completedOf(Tracker& tracker, std::string_view infoHash, std::int64_t& count) {
  const BDict* counts = tracker.completed();
  if (counts == nullptr) return false;
  const bool found = counts->getInteger(infoHash, count);
  std::int64_t more = 0;
  const std::string_view second = tracker.secondHashOf(infoHash);
  if (second.empty() || !counts->getInteger(second, more)) return found;
  count = found ? count + more : more;
  return true;
}

// Whether the peer-table entry `infoHash` has a row of its own: a hybrid's second hash has
// none while its primary hash is in the table, whose row counts it. Else `identity` is the
// hash whose entries the row shows.
bool ownsRow(Tracker& tracker, std::string_view infoHash, std::string_view& identity) {
  identity = tracker.primaryHashOf(infoHash);
  return identity == infoHash || !tracker.hasTorrent(identity);
}

void readTagEntry(TorrentRow& row, const BDict& entry) {
  if (const BString* tag = entry.getString("tag")) row.tag = tag->view();
  if (const BString* name = entry.getString("name")) row.name = name->view();
  if (const BString* uploader = entry.getString("uploader")) row.uploader = uploader->view();
  if (const BString* link = entry.getString("infolink")) row.infoLink = link->view();
  // An integer of either width: the tag file loads 64-bit ones, setTagInfo may store 32-bit.
  entry.getInteger("flags", row.flags);
}

// The keys of a dictionary read in ascending positions, gathered a window at a time: reads
// that do not wait on each other bring a window's key texts in at once, and the window is small
// enough to stay at hand while it is compared.
class KeyWindow {
 public:
  explicit KeyWindow(const BDict* dict) : dict_(dict), size_(dict == nullptr ? 0 : dict->size()) {}
  std::size_t size() const { return size_; }
  // The key at `index`, which is never below one asked before.
  std::string_view at(std::size_t index) {
    if (index >= first_ + count_) {
      first_ = index;
      count_ = std::min(kWindow, size_ - index);
      for (std::size_t i = 0; i < count_; ++i) keys_[i] = dict_->keyAt(first_ + i);
    }
    return keys_[index - first_];
  }

 private:
  static constexpr std::size_t kWindow = 256;
  const BDict* dict_;
  std::size_t size_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::array<std::string_view, kWindow> keys_;
};

// Finds the entries of a dictionary for keys asked in ascending order, moving forward only:
// a table keyed by info hash is walked side by side with the peer table in one pass. Without
// a dictionary it finds nothing.
class KeyCursor {
 public:
  explicit KeyCursor(const BDict* dict) : dict_(dict), keys_(dict) {}
  const BValue* seek(std::string_view key) {
    while (next_ < keys_.size() && keys_.at(next_) < key) ++next_;
    if (next_ < keys_.size() && keys_.at(next_) == key) return &dict_->valueAt(next_);
    return nullptr;
  }
  // The entry of `key` wherever it is, without moving the cursor; for the key `seek`, the
  // entry of `other` instead when that is not `key` (a hybrid's row shown at its second hash).
  const BValue* seek(std::string_view key, std::string_view other) {
    if (other == key) return seek(key);
    seek(key);
    return dict_ == nullptr ? nullptr : dict_->getItem(other);
  }

 private:
  const BDict* dict_;
  KeyWindow keys_;
  std::size_t next_ = 0;
};

// Everything of a shown row but its peer counts.
void readDetails(const IndexContext& page, TorrentRow& row) {
  const TrackerSettings& settings = page.settings;
  Tracker& tracker = page.tracker;
  const std::string_view infoHash = row.infoHash;
  if (page.listed) {
    const TorrentEntry entry = torrentEntryOf(tracker.allowedTorrents()->getItem(infoHash));
    if (entry.valid) {
      row.fileName = entry.fileName;
      row.name = entry.name;
      row.added = entry.added;
      row.size = entry.size;
      row.files = entry.files;
      if (entry.hasAnnounce) row.trackerBaseUrl = trackerBaseUrlOf(entry.announceUrl);
    }
    if (settings.allowComments) {
      if (const BList* comments = tracker.accounts().comments().getList(infoHash)) {
        row.comments = static_cast<std::int32_t>(comments->size());
      }
    }
  }
  if (completedOf(tracker, infoHash, row.completed)) {
    if (page.listed && settings.showTransferred) {
      row.transferred = transferredOf(row.completed, row.size);
    }
  }
  if (const BDict* entry = tracker.accounts().tags().getDict(infoHash)) readTagEntry(row, *entry);
}

// ---- Sorting ----------------------------------------------------------------------------

// What a sort code orders the rows by, once its condition holds.
enum class SortField {
  kNone,  // the peer table's order
  kName,
  kSeeders,
  kLeechers,
  kAdded,
  kSize,
  kFiles,
  kComments,
  kAverage,
  kCompleted,
  kTransferred,
};

struct RowOrder {
  SortField field = SortField::kNone;
  bool descending = false;
};

// Codes 1 to 10 sort ascending by their key, 11 to 20 descending by the same keys; a code whose
// column is not shown leaves the peer table's order. Without a code (or with an unknown one)
// the newest torrents come first.
RowOrder rowOrderOf(const IndexContext& page) {
  const TrackerSettings& s = page.settings;
  const bool listed = page.listed;
  const std::int64_t code = page.query.sortRead ? page.query.sort : 0;
  if (code < 1 || code > 20) {
    return listed && s.showAdded ? RowOrder{SortField::kAdded, true} : RowOrder{};
  }
  const bool descending = code > 10;
  const auto when = [descending](bool condition, SortField field) {
    return condition ? RowOrder{field, descending} : RowOrder{};
  };
  switch (descending ? code - 10 : code) {
    case 1:
      return when(listed && s.showNames, SortField::kName);
    case 2:
      return when(true, SortField::kSeeders);
    case 3:
      return when(true, SortField::kLeechers);
    case 4:
      return when(listed && s.showAdded, SortField::kAdded);
    case 5:
      return when(listed && s.showSize, SortField::kSize);
    case 6:
      return when(listed && s.showNumFiles, SortField::kFiles);
    case 7:
      return when(listed && s.allowComments, SortField::kComments);
    case 8:
      if (!s.showAverageLeft) return {};
      // Listed, by percent left: descending is progress ascending.
      return {SortField::kAverage, listed ? descending != s.showLeftAsProgress : descending};
    case 9:
      return when(s.showCompleted, SortField::kCompleted);
    case 10:
      return when(listed && s.showTransferred, SortField::kTransferred);
    default:
      return {};
  }
}

// A row that passed the filter and the search, with what its sort compares: small, so that the
// sort moves little and reads no text block for most comparisons.
struct RowKey {
  std::int64_t number = 0;
  std::string_view text;        // the name (compared in lower case) or the date added
  std::array<char, 24> head{};  // the first bytes of `text`, the name's in lower case
  std::uint32_t index = 0;      // the row's position in the peer table
};

constexpr std::size_t kHeadSize = std::tuple_size_v<decltype(RowKey::head)>;

char lowerCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void setText(RowKey& key, std::string_view text, bool lowered) {
  key.text = text;
  const std::size_t n = std::min(text.size(), kHeadSize);
  for (std::size_t i = 0; i < n; ++i) key.head[i] = lowered ? lowerCase(text[i]) : text[i];
}

// Byte order of the texts (in lower case when `lowered`), from the heads where they decide.
int compareText(const RowKey& a, const RowKey& b, bool lowered) {
  const std::size_t common = std::min({a.text.size(), b.text.size(), kHeadSize});
  if (const int order = std::memcmp(a.head.data(), b.head.data(), common); order != 0) {
    return order;
  }
  if (common == kHeadSize) {
    const std::size_t shorter = std::min(a.text.size(), b.text.size());
    for (std::size_t i = kHeadSize; i < shorter; ++i) {
      const auto x = static_cast<unsigned char>(lowered ? lowerCase(a.text[i]) : a.text[i]);
      const auto y = static_cast<unsigned char>(lowered ? lowerCase(b.text[i]) : b.text[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a.text.size() < b.text.size() ? -1 : a.text.size() > b.text.size() ? 1 : 0;
}

// Rows with equal keys keep the peer table's order, so that a page shows the same rows from
// request to request.
void sortKeys(std::vector<RowKey>& keys, RowOrder order) {
  const bool text = order.field == SortField::kName || order.field == SortField::kAdded;
  const bool lowered = order.field == SortField::kName;
  std::sort(keys.begin(), keys.end(), [&](const RowKey& a, const RowKey& b) {
    const int compared = text                  ? compareText(a, b, lowered)
                         : a.number < b.number ? -1
                         : a.number > b.number ? 1
                                               : 0;
    if (compared != 0) return order.descending ? compared > 0 : compared < 0;
    return a.index < b.index;
  });
}

// Whether `text` in lower case contains `lowered` (already in lower case); ASCII letters only,
// as toLower, without making the lower-case copy.
bool containsLowered(std::string_view text, std::string_view lowered) {
  if (lowered.size() > text.size()) return false;
  for (std::size_t at = 0; at + lowered.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < lowered.size() && lowerCase(text[at + k]) == lowered[k]) ++k;
    if (k == lowered.size()) return true;
  }
  return false;
}

// One key per peer-table entry that passes the filter and the search, in the peer table's
// order. Of each entry only what the filter, the search and the sort compare is read; the
// tables it comes from are walked side by side with the peer table.
std::vector<RowKey> matchingRows(const IndexContext& page, RowOrder order) {
  Tracker& tracker = page.tracker;
  const auto& torrents = tracker.swarms().sorted();
  const IndexQuery& query = page.query;
  const SortField field = order.field;
  const bool filter = query.filterSet;
  const bool search = !query.lowerSearch.empty();
  const bool needName = search || field == SortField::kName;
  const bool needEntry =
      page.listed && (needName || field == SortField::kAdded || field == SortField::kSize ||
                      field == SortField::kFiles || field == SortField::kTransferred ||
                      field == SortField::kAverage);
  KeyCursor allowed(needEntry ? tracker.allowedTorrents() : nullptr);
  KeyCursor tags(filter || needName ? &tracker.accounts().tags() : nullptr);
  KeyCursor comments(field == SortField::kComments ? &tracker.accounts().comments() : nullptr);
  std::vector<RowKey> keys;
  keys.reserve(torrents.size());
  // Tag entries mostly hold the same keys: each is looked for first where the last entry had it.
  std::size_t tagHint = BDict::kNoHint;
  std::size_t nameHint = BDict::kNoHint;
  const auto textAt = [](const BDict& entry, std::string_view key,
                         std::size_t& hint) -> const BValue* {
    const std::ptrdiff_t at = entry.indexOf(key, hint);
    if (at < 0) return nullptr;
    hint = static_cast<std::size_t>(at);
    const BValue& value = entry.valueAt(hint);
    return value.isString() ? &value : nullptr;
  };
  for (std::size_t t = 0; t < torrents.size(); ++t) {
    const std::string_view tableKey = torrents[t].infoHash;
    std::string_view infoHash;
    if (!ownsRow(tracker, tableKey, infoHash)) continue;
    const BList* entry = needEntry ? entryList(allowed.seek(tableKey, infoHash)) : nullptr;
    std::string_view name = entry == nullptr ? std::string_view("unknown") : entryText(entry, 1);
    std::string_view tag;
    if (const BValue* tagged = tags.seek(tableKey, infoHash);
        tagged != nullptr && tagged->isDict()) {
      const BDict& tagEntry = *tagged->asDict();
      if (const BValue* text = textAt(tagEntry, "tag", tagHint)) tag = text->bytes();
      if (needName) {
        if (const BValue* text = textAt(tagEntry, "name", nameHint)) name = text->bytes();
      }
    }
    if (filter && tag != query.filter) continue;
    if (search && !containsLowered(name, query.lowerSearch)) continue;
    RowKey key;
    key.index = static_cast<std::uint32_t>(t);
    const auto figures = [&] {
      return tracker.torrentFigures(infoHash, infoHash == tableKey ? torrents[t].swarm : nullptr);
    };
    const auto completedCount = [&]() -> std::int64_t {
      std::int64_t count = 0;
      completedOf(tracker, infoHash, count);
      return count;
    };
    switch (field) {
      case SortField::kNone:
        break;
      case SortField::kName:
        setText(key, name, true);
        break;
      case SortField::kSeeders:
        key.number = figures().seeders;
        break;
      case SortField::kLeechers:
        key.number = figures().leechers;
        break;
      case SortField::kAdded:
        setText(key, entryText(entry, 2), false);
        break;
      case SortField::kSize:
        key.number = entrySize(entry);
        break;
      case SortField::kFiles:
        key.number = entry == nullptr ? 0 : integerOr0(&(*entry)[4]);
        break;
      case SortField::kComments: {
        const BValue* list = comments.seek(tableKey, infoHash);
        key.number = list != nullptr && list->isList() ? list->asList()->size() : 0;
        break;
      }
      case SortField::kAverage: {
        const std::int64_t averageLeft = figures().averageLeft();
        key.number = page.listed ? averagePercentOf(averageLeft, entrySize(entry)) : averageLeft;
        break;
      }
      case SortField::kCompleted:
        key.number = completedCount();
        break;
      case SortField::kTransferred:
        key.number = transferredOf(completedCount(), entrySize(entry));
        break;
    }
    keys.push_back(key);
  }
  return keys;
}

// ---- Links ------------------------------------------------------------------------------

// "search=..." when there is a search text, "filter=..." when a filter is set.
void addSearchAndFilter(const IndexContext& page, QueryLink& link, bool search, bool filter) {
  if (search && !page.query.search.empty()) link.addEscaped("search", page.query.search);
  if (filter && page.query.filterSet) link.addEscaped("filter", page.query.filter);
}

void addSortCode(const IndexContext& page, QueryLink& link) {
  if (page.query.sortRead) link.add("sort", page.query.sort);
}

// The "+" and "-" links of a sortable column, when sorting is allowed.
void appendSortLinks(const IndexContext& page, int ascending, int descending) {
  if (!page.settings.allowSort) return;
  std::string& out = page.out;
  for (const int code : {ascending, descending}) {
    out += code == ascending ? "<br><a class=\"sort\" href=\"" : " <a class=\"sort\" href=\"";
    QueryLink link(out, "/index.html");
    link.add("sort", code);
    addSearchAndFilter(page, link, true, true);
    out += code == ascending ? "\">+</a>" : "\">-</a>";
  }
}

// ---- Blocks of the page -----------------------------------------------------------------

void appendRefusal(const IndexContext& page) {
  std::string& out = page.out;
  out += "<p class=\"denied\">You are not authorized to view this page.";
  if (page.user.has(access::kSignup)) {
    out += " Click <a href=\"/signup.html\">here</a> to sign up for an account!";
  }
  out += "</p>\n";
}

void endPage(const IndexContext& page, std::uint64_t clock) {
  generationTimeParagraph(page.out, page.tracker, clock);
  pageEnd(page.out);
}

// The deletion of the torrent named by "del": asks first, then deletes on "ok=1". True when
// it has ended the page; false when the normal page follows (a confirmed deletion without an
// allowed list, which deletes nothing).
bool runDeletion(const IndexContext& page, std::uint64_t clock) {
  std::string& out = page.out;
  const std::string_view del = textParam(page.params, "del");
  const std::string infoHash = del.size() == 40 ? hexToHash(del) : std::string();
  if (infoHash.empty()) {
    out += "<p>Unable to delete torrent ";
    appendHtmlEscaped(out, del);
    out +=
        ". The info hash is invalid. Click <a href=\"/index.html\">here</a> to return to the "
        "tracker.</p>\n";
    endPage(page, clock);
    return true;
  }
  if (textParam(page.params, "ok") != "1") {
    out += "<p>Are you sure you want to delete the torrent ";
    appendHtmlEscaped(out, del);
    out += "?</p>\n<p><a href=\"";
    QueryLink(out, "/index.html").addEscaped("del", del).add("ok", "1");
    out += "\">YES</a>\n | <a href=\"javascript:history.back()\">NO</a></p>\n";
    pageEnd(out);
    return true;
  }
  if (!page.listed) return false;
  page.tracker.removeTorrent(infoHash);
  out += "<p>Deleted torrent ";
  appendHtmlEscaped(out, del);
  out += ".</p>\n";
  returnToTrackerLink(out);
  endPage(page, clock);
  return true;
}

void appendSearchNotice(const IndexContext& page) {
  if (!page.query.searchPresent) return;
  page.out += "<p class=\"search_results\">Search results for \"";
  appendHtmlEscaped(page.out, page.query.search);
  page.out += "\".</p>\n";
}

// The tag's image, or its name when it has none.
void appendTagLabel(const IndexContext& page, const Accounts::TagDefinition& tag) {
  std::string& out = page.out;
  if (tag.image.empty()) {
    appendHtmlEscaped(out, tag.name);
    return;
  }
  std::string escapedName;
  appendUrlEncoded(escapedName, tag.name);
  out += "<img src=\"";
  appendHtmlEscaped(out, tag.image);
  out += "\" border=\"0\" title=\"";
  out += escapedName;
  out += "\" name=\"";
  out += escapedName;
  out += '"';
  if (page.settings.useMouseovers) {
    out += " onMouseOver=\"hoverOn";
    out += escapedName;
    out += "()\" onMouseOut=\"hoverOff";
    out += escapedName;
    out += "()\"; return true";
  }
  out += '>';
}

void appendFilterBar(const IndexContext& page) {
  const auto& tags = page.tracker.accounts().tagDefinitions();
  if (tags.empty()) return;
  std::string& out = page.out;
  out += "<p align=\"center\">";
  out +=
      "<p class=\"clearfilter\"><a href=\"/index.html\">Clear Filter and Search Results</a></p>\n";
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (t > 0) out += " <span class=\"pipe\">|</span> ";
    out += "<a href=\"";
    QueryLink link(out, "/index.html");
    link.addEscaped("filter", tags[t].name);
    addSortCode(page, link);
    addSearchAndFilter(page, link, true, false);
    out += "\">";
    appendTagLabel(page, tags[t]);
    out += "</a>";
  }
  out += "</p>\n";
}

void appendTopPageLine(const IndexContext& page) {
  if (!page.query.paging) return;
  page.out += "<p class=\"pagenum_top\">You are viewing page ";
  page.out += std::to_string(page.query.start / page.query.perPage + 1);
  page.out +=
      "\n<span class=\"pagenavjumplink\">| <a href=\"#search\">Jump to Page Navigation and "
      "Torrent Search</a></span></p>\n";
}

void appendHeaderRow(const IndexContext& page) {
  const Columns& c = page.columns;
  const TrackerSettings& s = page.settings;
  const bool progress = page.listed && s.showLeftAsProgress;
  std::string& out = page.out;
  out += "<tr>";
  if (c.type) out += "<th>Type</th>";
  if (c.infoHash) out += "<th class=\"hash\">Info Hash</th>";
  if (c.name) {
    out += "<th class=\"name\">Name";
    appendSortLinks(page, 1, 11);
    out += "</th>";
  }
  if (c.download) out += "<th class=\"download\">Torrent</th>\n";
  if (c.size) {
    out += "<th class=\"bytes\">Size";
    appendSortLinks(page, 5, 15);
    out += "</th>";
  }
  if (c.files) {
    out += "<th class=\"number\">Files";
    appendSortLinks(page, 6, 16);
    out += "</th>";
  }
  out += "<th class=\"number\">Seed";
  appendSortLinks(page, 2, 12);
  out += "</th><th class=\"number\">Peer";
  appendSortLinks(page, 3, 13);
  out += "</th>";
  if (c.info) out += "<th class=\"infolink\">Info</th>";
  if (c.notes) {
    out += "<th class=\"number\">Notes";
    appendSortLinks(page, 7, 17);
    out += "</th>";
  }
  if (c.added) {
    out += "<th class=\"date\">Added";
    appendSortLinks(page, 4, 14);
    out += "</th>";
  }
  if (c.done) {
    out += "<th class=\"number\">Done";
    appendSortLinks(page, 9, 19);
    out += "</th>";
  }
  if (c.total) {
    out += "<th class=\"bytes\">Total";
    appendSortLinks(page, 10, 20);
    out += "</th>";
  }
  if (c.min)
    out += progress ? "<th class=\"percent\">Min Progress</th>"
                    : "<th class=\"percent\">Min Left</th>";
  if (c.average) {
    out +=
        progress ? "<th class=\"percent\">Average Progress" : "<th class=\"percent\">Average Left";
    appendSortLinks(page, 8, 18);
    out += "</th>";
  }
  if (c.max)
    out += progress ? "<th class=\"percent\">Max Progress</th>"
                    : "<th class=\"percent\">Max Left</th>";
  if (c.tracker) out += "<th>Tracker</th>";
  if (c.user) out += "<th class=\"name\">User</th>";
  if (c.admin) out += "<th>Admin</th>";
  if (c.userAgain) out += "<th class=\"name\">User</th>";
  out += "</tr>\n";
}

// A seeder or leecher count coloured by how well the torrent is served.
void appendCountCell(std::string& out, std::int32_t count) {
  out += "<td class=\"number_";
  out += count == 0 ? "red" : count < 5 ? "yellow" : "green";
  out += "\">";
  out += std::to_string(count);
  out += "</td>";
}

// A share of the torrent's size as a whole percentage: the part left, or with progress display
// the part done.
int percentOf(std::int64_t left, std::int64_t size) {
  return static_cast<int>(static_cast<double>(left) / static_cast<double>(size) * 100.0);
}

// The Min, Average and Max cells.
void appendLeftCells(const IndexContext& page, const TorrentRow& row) {
  const Columns& c = page.columns;
  const TrackerSettings& s = page.settings;
  const bool progress = s.showLeftAsProgress;
  std::string& out = page.out;
  const auto cell = [&](std::int64_t bytes, int percent, bool bar) {
    out += "<td class=\"percent\">";
    if (row.leechers == 0) {
      out += "N/A";
    } else if (!page.listed) {
      out += sizeText(bytes);
    } else {
      out += std::to_string(percent);
      out += '%';
      if (bar) progressBar(out, s, percent);
    }
    out += "</td>";
  };
  const bool sized = row.size > 0;
  if (c.min) {
    const int percent = !sized     ? 0
                        : progress ? 100 - percentOf(row.maxLeft, row.size)
                                   : percentOf(row.minLeft, row.size);
    cell(row.minLeft, percent, false);
  }
  if (c.average) {
    const int percent = progress ? 100 - row.averagePercentLeft : row.averagePercentLeft;
    cell(row.averageLeft, percent, true);
  }
  if (c.max) {
    const int percent = !sized     ? 0
                        : progress ? 100 - percentOf(row.minLeft, row.size)
                                   : percentOf(row.maxLeft, row.size);
    cell(row.maxLeft, percent, false);
  }
}

void appendUploaderCell(std::string& out, const TorrentRow& row) {
  out += "<td class=\"name\">";
  appendHtmlEscaped(out, row.uploader);
  out += "</td>";
}

// A link from stored text only when it leads to a web page; other text is shown, not linked.
void appendInfoCell(std::string& out, const TorrentRow& row) {
  out += "<td class=\"infolink\">";
  if (isWebLink(row.infoLink)) {
    out += "<a target=\"_blank\" href=\"";
    appendHtmlEscaped(out, row.infoLink);
    out += "\">Link</a>";
  } else if (row.infoLink != "http://" && row.infoLink != "https://") {
    appendHtmlEscaped(out, row.infoLink);
  }
  out += "</td>";
}

void appendTrackerCell(std::string& out, const TorrentRow& row) {
  out += "<td class=\"name\">";
  if (isWebLink(row.trackerBaseUrl)) {
    out += "[<a class=\"stats\" href=\"";
    appendHtmlEscaped(out, row.trackerBaseUrl);
    out += "\">Tracker</a>]";
  } else {
    appendHtmlEscaped(out, row.trackerBaseUrl);
  }
  out += "</td>";
}

void appendTypeCell(const IndexContext& page, const TorrentRow& row) {
  std::string& out = page.out;
  out += "<td>";
  const auto& tags = page.tracker.accounts().tagDefinitions();
  const auto tag = std::find_if(tags.begin(), tags.end(), [&](const Accounts::TagDefinition& t) {
    return t.name == row.tag;
  });
  if (tag != tags.end() && !tag->image.empty()) {
    out += "<img src=\"";
    appendHtmlEscaped(out, tag->image);
    out += "\">";
  } else {
    appendHtmlEscaped(out, row.tag);
  }
  out += "</td>";
}

void appendRow(const IndexContext& page, const TorrentRow& row, std::int64_t shown) {
  const Columns& c = page.columns;
  const TrackerSettings& s = page.settings;
  std::string& out = page.out;
  out += shown % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">";
  if (c.type) appendTypeCell(page, row);
  if (c.infoHash) {
    out += "<td class=\"hash\">";
    appendHashHex(out, row.infoHash);
    out += "</td>";
  }
  if (c.name) {
    out += "<td class=\"name\">";
    if (s.showStats) {
      out += "<a class=\"stats\" href=\"/stats.html?info_hash=";
      appendHashHex(out, row.infoHash);
      out += "\">";
    }
    appendHtmlEscaped(out, row.name);
    if (s.showStats) out += "</a>";
    out += "</td>";
  }
  if (c.download) {
    out += "<td class=\"download\">[<a class=\"download\" href=\"";
    if (!s.externalTorrentDir.empty()) {
      appendHtmlEscaped(out, s.externalTorrentDir);
      out += urlEncodeStrict(row.fileName);
    } else {
      out += "/torrent.html?info_hash=";
      appendHashHex(out, row.infoHash);
    }
    out += "\">DL</a>]</td>";
  }
  if (c.size) {
    out += "<td class=\"bytes\">";
    out += sizeText(row.size);
    out += "</td>";
  }
  if (c.files) {
    out += "<td class=\"number\">";
    out += std::to_string(row.files);
    out += "</td>";
  }
  appendCountCell(out, row.seeders);
  appendCountCell(out, row.leechers);
  if (c.info) appendInfoCell(out, row);
  if (c.notes) {
    out += "<td class=\"number\"><a href=\"/comments.html?info_hash=";
    appendHashHex(out, row.infoHash);
    out += "\">";
    out += std::to_string(row.comments);
    out += "</a></td>";
  }
  if (c.added) {
    // Month, day, hour and minute: the year and the seconds are dropped.
    out += "<td class=\"date\">";
    if (row.added.size() > 8) appendHtmlEscaped(out, row.added.substr(5, row.added.size() - 8));
    out += "</td>";
  }
  if (c.done) {
    out += "<td class=\"number\">";
    out += std::to_string(row.completed);
    out += "</td>";
  }
  if (c.total) {
    out += "<td class=\"bytes\">";
    out += sizeText(row.transferred);
    out += "</td>";
  }
  appendLeftCells(page, row);
  if (c.tracker) appendTrackerCell(out, row);
  if (c.user) appendUploaderCell(out, row);
  if (c.admin) {
    out += "<td>[<a href=\"/index.html?del=";
    appendHashHex(out, row.infoHash);
    out += "\">Delete</a>]";
    if ((row.flags & 2) != 0) {
      out += "[G]";
    } else if ((row.flags & 1) != 0) {
      out += "[E]";
    }
    out += "</td>";
  }
  if (c.userAgain) appendUploaderCell(out, row);
  out += "</tr>\n";
}

// The table of the rows that pass the filter and the search, limited to the page.
void appendTable(const IndexContext& page, const std::vector<RowKey>& keys) {
  const IndexQuery& query = page.query;
  std::string& out = page.out;
  if (keys.empty()) return;
  out += "<table summary=\"files\">\n";
  appendHeaderRow(page);
  const auto& torrents = page.tracker.swarms().sorted();
  const std::string_view forcedBaseUrl = trackerBaseUrlOf(page.settings.forceAnnounceUrl);
  const std::size_t count = keys.size();
  const std::size_t first =
      query.start <= 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(query.start, count));
  const std::size_t end =
      query.paging ? first + static_cast<std::size_t>(std::min<std::int64_t>(
                                 query.perPage, static_cast<std::int64_t>(count - first)))
                   : count;
  for (std::size_t k = first; k < end; ++k) {
    TorrentRow row;
    const std::string_view tableKey = torrents[keys[k].index].infoHash;
    row.infoHash = page.tracker.primaryHashOf(tableKey);
    row.peers = row.infoHash == tableKey ? torrents[keys[k].index].swarm : nullptr;
    row.trackerBaseUrl = forcedBaseUrl;
    readDetails(page, row);
    countPeers(page, row);
    appendRow(page, row, static_cast<std::int64_t>(k - first));
  }
  out += "</table>\n";
}

void appendSearchForm(const IndexContext& page) {
  if (!page.query.searchEnabled) return;
  std::string& out = page.out;
  out += "<span class=\"search_index\"><form method=\"get\" action=\"/index.html\">\n";
  if (page.query.sortRead) {
    out += "<input name=\"sort\" type=hidden value=\"";
    out += std::to_string(page.query.sort);
    out += "\">\n";
  }
  if (page.query.filterSet) {
    out += "<input name=\"filter\" type=hidden value=\"";
    appendHtmlEscaped(out, page.query.filter);
    out += "\">\n";
  }
  out +=
      "<p>Torrent Search <input name=\"search\" type=text size=40> <a href=\"/index.html\">Clear "
      "Filter and Search Results</a></p>\n</form></span>\n";
}

void appendBottomNavigation(const IndexContext& page, std::int64_t matching) {
  const IndexQuery& query = page.query;
  if (!query.paging) return;
  std::string& out = page.out;
  out += "<p class=\"pagenum_bottom\">Page:  ";
  for (std::int64_t offset = 0; offset < matching; offset += query.perPage) {
    const bool current = offset == query.start;
    out += ' ';
    if (!current) {
      out += "<a href=\"";
      QueryLink link(out, "/index.html");
      link.add("page", offset / query.perPage);
      addSortCode(page, link);
      addSearchAndFilter(page, link, true, true);
      out += "\">";
    }
    out += std::to_string(offset / query.perPage + 1);
    if (!current) out += "</a>";
    out += ' ';
    if (offset + query.perPage < matching) out += '|';
  }
  out += "</p>\n";
}

void appendTorrentList(const IndexContext& page) {
  std::string& out = page.out;
  out += page.tracker.headerText();
  out += "<span class=\"torrent_table\">\n\n";
  if (page.tracker.swarms().isEmpty()) {
    out += "<p>Not tracking any files yet!</p>\n</span>\n";
    return;
  }
  const RowOrder order = rowOrderOf(page);
  std::vector<RowKey> keys = matchingRows(page, order);
  if (order.field != SortField::kNone) sortKeys(keys, order);
  appendSearchNotice(page);
  appendFilterBar(page);
  appendTopPageLine(page);
  appendTable(page, keys);
  out += "</span>\n<a name=\"search\"></a>\n";
  appendSearchForm(page);
  appendBottomNavigation(page, static_cast<std::int64_t>(keys.size()));
  out += page.tracker.footerText();
}

}  // namespace

void serveIndexPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  const std::uint64_t clock = startClock();
  htmlPreamble(response);
  std::string& out = response.body;
  pageHead(out, tracker, {}, request.user.login, "index");
  ++tracker.counters().indexViews;
  IndexContext page{tracker,      tracker.settings(),
                    request.user, request.params,
                    out,          tracker.allowedTorrents() != nullptr,
                    {},           {}};
  if (!request.user.has(access::kView)) {
    appendRefusal(page);
    endPage(page, clock);
    return;
  }
  if (request.user.has(access::kEdit) && request.params.getItem("del") != nullptr &&
      runDeletion(page, clock)) {
    return;
  }
  page.query = readQuery(page);
  page.columns = columnsOf(page);
  appendTorrentList(page);
  endPage(page, clock);
}

}  // namespace ostrel
