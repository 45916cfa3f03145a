// Construction, settings, periodic work and request dispatch of the tracker.
#include "tracker/tracker.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "bencode/bcodec.hpp"
#include "config/config.hpp"
#include "config/config_defaults.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "platform/memory.hpp"
#include "tracker/cross_site.hpp"
#include "tracker/table_capture.hpp"
#include "tracker/unique_rebuild.hpp"
#include "util/file_util.hpp"

namespace ostrel {

namespace {

// A route of the GET table: a handler of the tracker core, or else a page.
struct GetRoute {
  std::string_view path;
  bool prefix;  // the path only begins with `path`; the handler gets the rest
  Page page;
  void (*handler)(Tracker& tracker, HttpResponse& response, const PageRequest& request,
                  std::string_view rest);
};

// The GET routes, compared exactly (bytes, case-sensitive) in this order; the first match wins.
// A path of none of them answers "404 Not Found".
constexpr std::array<GetRoute, 15> kGetRoutes = {{
    {"/", false, Page::kIndex, nullptr},
    {"/index.html", false, Page::kIndex, nullptr},
    {"/announce", false, Page::kCount,
     [](Tracker& tracker, HttpResponse& response, const PageRequest& request, std::string_view) {
       tracker.serveAnnounce(response, request.clientAddress, request.params);
     }},
    {"/scrape", false, Page::kCount,
     [](Tracker& tracker, HttpResponse& response, const PageRequest& request, std::string_view) {
       tracker.serveScrape(response, request.params, request.requestText);
     }},
    {"/stats.html", false, Page::kStats, nullptr},
    {"/comments.html", false, Page::kComments, nullptr},
    {"/admin.html", false, Page::kAdmin, nullptr},
    {"/files/", true, Page::kCount,
     [](Tracker& tracker, HttpResponse& response, const PageRequest&, std::string_view rest) {
       tracker.serveFile(response, rest);
     }},
    {"/torrent.html", false, Page::kTorrent, nullptr},
    {"/upload.html", false, Page::kUpload, nullptr},
    {"/users.html", false, Page::kUsers, nullptr},
    {"/login.html", false, Page::kLogin, nullptr},
    {"/info.html", false, Page::kInfo, nullptr},
    {"/signup.html", false, Page::kSignup, nullptr},
    {"/robots.txt", false, Page::kCount,
     [](Tracker& tracker, HttpResponse& response, const PageRequest&, std::string_view) {
       tracker.serveRobots(response);
     }},
}};

// Settings of Globals that saveSettings stores before the tracker's own.
bool storeGlobalSetting(Config& store, std::string_view key) {
  const Globals& settings = globals();
  if (key == "vorn_flush_interval") {
    store.setInt("vorn_flush_interval", settings.flushInterval);
  } else if (key == "vorn_debug") {
    store.setInt("vorn_debug", settings.debug ? 1 : 0);
  } else if (key == "vorn_max_conns") {
    store.setInt("vorn_max_conns", settings.maxConns);
  } else if (key == "vorn_style_sheet") {
    store.setString("vorn_style_sheet", settings.styleSheet);
  } else if (key == "vorn_charset") {
    store.setString("vorn_charset", settings.charset);
  } else if (key == "vorn_realm") {
    store.setString("vorn_realm", settings.realm);
  } else {
    return false;
  }
  return true;
}

}  // namespace

Tracker::Tracker(Clock clock) : clock_(clock ? std::move(clock) : Clock(uptime)) {
  applyConfig();
  const std::int64_t start = now();
  startedAt_ = start;
  timers_.nextRescan = start + std::int64_t{settings_.parseAllowedInterval} * 60;
  timers_.nextHostNames = start + 30;
  timers_.nextSave = start + settings_.saveDfileInterval;
  timers_.lastExpiry = 1;
  timers_.nextExpiry = start + settings_.downloaderTimeoutInterval;
  timers_.nextStaticRefresh = 0;
  timers_.nextXmlDump = start + settings_.dumpXmlInterval;
  // The host-lookup worker of the client table (hostLookup_) is ready from its construction;
  // it starts on the first lookup.
  accounts_.readTagDefinitions(config());
  if (config().getInt("enable_global_torrents", 1) != 0) globalTorrents_.emplace();
  if (!settings_.clientsFile.empty()) {
    BValue clients = decodeFile(settings_.clientsFile);
    clients_.emplace(std::move(clients));
  }
  loadState();
  savedRecords_ = swarms_.flatCount();  // the file read holds as many
  accounts_.loadFiles();
  if (globalTorrents_) accounts_.enterGlobalTorrents(&*globalTorrents_);
  // A small peer table is counted at once, however large the client table: a recount in the
  // background would note every announce until the first update takes it.
  if (settings_.countUniquePeers) {
    if (swarms_.flatCount() < kBackgroundRecords) {
      recountOnThisThread();
    } else {
      countUniquePeers();
    }
  }
  if (!settings_.allowedDir.empty()) parseAllowedDir();
  // From here on the scans alone tell which hashes are a hybrid's second ones.
  restoredSecond_.clear();
  createLink();
  accounts_.loadBans();
}

Tracker::~Tracker() {
  // The links close first, each with its close message.
  link_.reset();
  // Snapshots still being taken are completed, so that their writers run to the end.
  continueCapture(0);
  collectUniqueRebuild(true);
  if (dumper_.running()) dumper_.join();
  // The connections have finished when the server destroys the tracker: this is the last state.
  saveState();
}

void Tracker::applyConfig() {
  settings_ = readTrackerSettings(config());
  AccountSettings accounts;
  accounts.usersFile = settings_.usersFile;
  accounts.tagFile = settings_.tagFile;
  accounts.commentsFile = settings_.commentsFile;
  accounts.banFile = settings_.banFile;
  accounts.guestAccess = settings_.guestAccess;
  accounts_.configure(accounts);
  if (settings_.allowedDir.empty()) {
    clearAllowedTorrents(false);
  } else if (!allowedTorrents_) {
    allowedTorrents_.emplace();
  }
}

// ---- The tracker link ----

namespace {

TrackerLinkFactory& installedLinkFactory() {
  static TrackerLinkFactory factory;
  return factory;
}

}  // namespace

void setTrackerLinkFactory(TrackerLinkFactory factory) {
  installedLinkFactory() = std::move(factory);
}

const TrackerLinkFactory& trackerLinkFactory() {
  return installedLinkFactory();
}

void Tracker::createLink() {
  // A primary never also connects to another tracker.
  std::optional<LinkRole> role;
  if (config().getInt("vorn_tlink_server", 0) != 0) {
    role = LinkRole::kPrimary;
  } else if (!config().getString("vorn_tlink_connect", "").empty()) {
    role = LinkRole::kSecondary;
  }
  if (role && trackerLinkFactory()) link_ = trackerLinkFactory()(*role, *this);
}

void Tracker::setLink(std::unique_ptr<TrackerLink> link) {
  link_ = std::move(link);
}

// ---- end of the tracker link ----

std::int64_t Tracker::stepBudget() const {
  if (!updateStarted_) return kStepBudgetMicroseconds;
  const auto used = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - *updateStarted_)
                        .count();
  return std::max<std::int64_t>(1, kStepBudgetMicroseconds - used);
}

void Tracker::update() {
  // A rescan serves connections and so runs updates inside this one: each has its own budget.
  const auto outerStarted = updateStarted_;
  updateStarted_ = std::chrono::steady_clock::now();
  const std::int64_t time = now();
  if (!settings_.allowedDir.empty() && settings_.parseAllowedInterval > 0 &&
      time > timers_.nextRescan) {
    logDebug("tracker - parsing torrents (%s)\n", settings_.allowedDir.c_str());
    // A rescan serves connections and so re-enters update: this keeps it from starting again.
    timers_.nextRescan = time + 9999;
    parseAllowedDir();
    timers_.nextRescan = now() + std::int64_t{settings_.parseAllowedInterval} * 60;
  }
  if (time > timers_.nextHostNames) {
    hostLookup_.applyResults(clients(),
                             [this](std::string_view address) { clientChanging(address); });
    timers_.nextHostNames = time + 30;
  }
  if (time > timers_.nextSave) {
    // A small table is written at once; a large one from a snapshot on a thread of its own,
    // so that no request waits for the encoding and the writing. A file of a large table is
    // also replaced from that thread: the system frees the old file's pages in the rename
    // (10-25 ms for a million peers).
    if (swarms_.flatCount() < kBackgroundRecords && savedRecords_ < kBackgroundRecords) {
      saveState();
    } else {
      queueSave();
    }
    timers_.nextSave = time + settings_.saveDfileInterval;
  }
  if ((!settings_.staticHeader.empty() || !settings_.staticFooter.empty() ||
       !settings_.staticBanFile.empty()) &&
      time > timers_.nextStaticRefresh) {
    refreshStatic();  // which sets the next refresh
  }
  if (releasePending_ && (recountingUniquePeers() || capture_ || !waitingCaptures_.empty())) {
    // The allocator's trim holds the heap's lock for its whole walk (15-30 ms after a pass
    // that freed a million peers), and this thread waits for it at its next allocation: the
    // release waits until the recount and the snapshots the pass began, which allocate in
    // every slice, are done.
    releasePending_ = false;
    releaseAfterBackground_ = true;
  }
  if (releasePending_) {
    releaseFreeMemory();
  } else if (expiry_) {
    continueExpiry(stepBudget());
  } else if (time > timers_.nextExpiry) {
    logDebug("tracker - expiring downloaders\n");
    beginExpiry();
    timers_.nextExpiry = time + settings_.downloaderTimeoutInterval;
    continueExpiry(stepBudget());
  }
  collectUniqueRebuild(false);
  if (!settings_.dumpXmlFile.empty() && time > timers_.nextXmlDump) {
    logDebug("tracker - dumping xml\n");
    if (swarms_.flatCount() < kBackgroundRecords && dumpedRecords_ < kBackgroundRecords) {
      dumpXml();
    } else {
      queueXmlDump();
    }
    timers_.nextXmlDump = time + settings_.dumpXmlInterval;
  }
  // The snapshots of the save, the dump and the unique-peer recount, a slice at each update.
  continueCapture(stepBudget());
  collectBackgroundWork();
  updateStarted_ = outerStarted;
  if (link_) link_->update();
}

void Tracker::releaseFreeMemory() {
  if (releaser_.running()) {
    if (!releaseDone_->load()) return;  // the next update tries again
    releaser_.join();
  }
  releasePending_ = false;
  releaseDone_ = std::make_shared<std::atomic<bool>>(false);
  auto body = [done = releaseDone_] {
    platform::releaseFreeMemory();
    done->store(true);
  };
  if (!releaser_.start(inBackground(body))) body();
}

void Tracker::serveGet(HttpResponse& response, std::string_view clientAddress,
                       std::string_view path, const BDict* params, const UserRecord& user,
                       std::string_view requestText) {
  if (params == nullptr) {
    response.status = "500 Server Error";
    return;
  }
  ++counters_.gets;
  // A state change that another site started goes to its page without what makes it act and
  // as from a visitor without rights, so the page refuses it as it refuses a missing right.
  const std::optional<BDict> refused = refuseCrossSite("GET", path, *params, requestText);
  const UserRecord nobody;
  const PageRequest request{
      clientAddress,           path,       refused ? *refused : *params, nullptr,
      refused ? nobody : user, requestText};
  for (const GetRoute& route : kGetRoutes) {
    const bool matches =
        route.prefix ? path.substr(0, route.path.size()) == route.path : path == route.path;
    if (!matches) continue;
    if (route.handler != nullptr) {
      route.handler(*this, response, request,
                    path.substr(route.prefix ? route.path.size() : path.size()));
    } else {
      servePage(route.page, response, request);
    }
    return;
  }
  response.status = "404 Not Found";
}

void Tracker::servePost(HttpResponse& response, std::string_view clientAddress,
                        std::string_view path, const BDict* params, const BList* parts,
                        const UserRecord& user, std::string_view requestText) {
  if (parts == nullptr) {
    response.status = "500 Server Error";
    return;
  }
  if (path != "/upload.html") {
    response.status = "404 Not Found";
    return;
  }
  const BDict noParams;
  const BDict& query = params ? *params : noParams;
  const std::optional<BDict> refused = refuseCrossSite("POST", path, query, requestText);
  const UserRecord nobody;
  servePage(
      Page::kUploadPost, response,
      PageRequest{clientAddress, path, refused ? *refused : query, parts, refused ? nobody : user});
}

void Tracker::servePage(Page page, HttpResponse& response, const PageRequest& request) {
  PageHandler handler = pages_[static_cast<std::size_t>(page)];
  if (handler == nullptr) {
    response.status = "404 Not Found";
    return;
  }
  handler(*this, response, request);
}

void Tracker::refreshStatic() {
  logDebug("tracker - refreshing static header and footer\n");
  if (!settings_.staticHeader.empty()) headerText_ = readFile(settings_.staticHeader);
  if (!settings_.staticFooter.empty()) footerText_ = readFile(settings_.staticFooter);
  if (!settings_.staticBanFile.empty())
    accounts_.setStaticBanText(readFile(settings_.staticBanFile));
  accounts_.loadBans();
  timers_.nextStaticRefresh = now() + std::int64_t{settings_.refreshStaticInterval} * 60;
}

void Tracker::saveSettings() {
  logDebug("tracker - saving config (%s)\n", kConfigFileName);
  Config& store = config();
  for (const char* key : kSavedSettingKeys) {
    if (!storeGlobalSetting(store, key)) storeTrackerSetting(store, settings_, key);
  }
  store.save(kConfigFileName);
}

}  // namespace ostrel
