#include "app/run_server.hpp"

#include <atomic>
#include <memory>

#include "admin/admin_pages.hpp"
#include "cluster/cluster_node.hpp"
#include "config/config.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "http/server_figures.hpp"
#include "link/link_factory.hpp"
#include "metrics/tracker_metrics.hpp"
#include "metrics/udp_metrics.hpp"
#include "net/http_server.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/socket_layer.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_handler.hpp"
#include "web/site.hpp"
#ifdef OSTREL_WITH_UDP
#include "udp/udp_front_end.hpp"
#endif

namespace ostrel {

namespace {

// The one server while it exists; set and cleared by runServer, read by the serve pass of a
// long directory scan and by the service's control thread.
std::atomic<HttpServer*> runningServer{nullptr};

void readGlobals() {
  Config& store = config();
  Globals& settings = globals();
  settings.errorLogDir = withTrailingSeparator(store.getString("vorn_error_log_dir", ""));
  settings.accessLogDir = withTrailingSeparator(store.getString("vorn_access_log_dir", ""));
  settings.flushInterval = store.getInt("vorn_flush_interval", 100);
  settings.debug = store.getInt("vorn_debug", 1) != 0;
  settings.maxConns = store.getInt("vorn_max_conns", 64);
  settings.styleSheet = store.getString("vorn_style_sheet", "");
  settings.charset = store.getString("vorn_charset", "iso-8859-1");
  settings.realm = store.getString("vorn_realm", "VORN");
  configureLogs(settings.errorLogDir, settings.accessLogDir, settings.flushInterval);
}

// The tracker as the server sees it, with the cluster node's periodic work beside the
// tracker's. The base holds a reference to tracker_ and uses it only once constructed.
class TrackerService final : public TrackerHandler {
 public:
  TrackerService() : TrackerHandler(tracker_) {
    installSitePages(tracker_);
    installAdminPages(tracker_);
    // A long scan of the allowed directory serves clients between two files.
    tracker_.setServePass([] {
      if (HttpServer* server = runningServer.load()) server->update(false);
    });
    cluster_ = startClusterNode(tracker_, ClusterSettings::fromConfig(config()));
  }

  void update() override {
    TrackerHandler::update();
    if (cluster_) cluster_->update();
  }
  const Tracker& tracker() const { return tracker_; }
  Tracker& tracker() { return tracker_; }

 private:
  Tracker tracker_;
  // After the tracker, so that it goes first: it takes its hook out of the tracker as it goes.
  std::unique_ptr<ClusterNode> cluster_;
};

}  // namespace

bool serverRunning() {
  return runningServer.load() != nullptr;
}

void loadConfiguration() {
  Config& store = config();
  store.load(kConfigFileName);
  store.setDefaults();
  store.save(kConfigFileName);
}

int runServer() {
  Globals& settings = globals();
  settings.startTime = platform::nowSeconds();
  platform::seedRandom(static_cast<std::uint32_t>(settings.startTime));
  loadConfiguration();
  readGlobals();

  if (!platform::startSocketLayer()) {
    logMessage("error - unable to start winsock (%s)\n", systemErrorText().c_str());
    closeLogFiles();
    return 1;
  }
  // The tracker the server builds makes its link server or link client through this.
  installTrackerLink();
  Tracker* built = nullptr;
#ifdef OSTREL_WITH_UDP
  // Started once the server listens; the metrics page reads its counters while it runs.
  std::unique_ptr<udp::UdpFrontEnd> udpSide;
  UdpFiguresSource udpFigures = [&udpSide](UdpFigures& figures) {
    if (!udpSide) return false;
    const udp::UdpCounters c = udpSide->server().counters();
    figures = {.connects = c.connects,
               .announces = c.announces,
               .scrapes = c.scrapes,
               .malformed = c.malformed,
               .badConnectionId = c.badConnectionId,
               .queueFull = c.overloaded,
               .datagramsReceived = c.received,
               .datagramsSent = c.sent,
               .bytesReceived = c.bytesReceived,
               .bytesSent = c.bytesSent};
    return true;
  };
#else
  UdpFiguresSource udpFigures;
#endif
  auto* server = new HttpServer([&built, &udpFigures]() -> std::unique_ptr<RequestHandler> {
    auto service = std::make_unique<TrackerService>();
    built = &service->tracker();
    return withMetrics(std::move(service), *built, udpFigures);
  });
  runningServer.store(server);
  setServerFiguresSource(server);
  // A server that could not listen has requested the stop already: its one step ends the loop.
  const bool served = server->listened();
#ifdef OSTREL_WITH_UDP
  // The UDP tracker protocol on the HTTP port (udp_port); its requests are answered between
  // the server's steps, which its batches wake.
  if (built) udpSide = udp::startUdpFrontEnd(config(), *built, server->listeningPort());
  if (udpSide) server->watchReadable(udpSide->readyHandle());
  while (!server->update(true)) {
    if (udpSide) udpSide->serve();
  }
  udpSide.reset();
#else
  while (!server->update(true)) {
  }
#endif
  // Nothing may step a server that is shutting down; the tracker saves its state as it goes.
  runningServer.store(nullptr);
  setServerFiguresSource(nullptr);
  delete server;
  closeLogFiles();
  platform::stopSocketLayer();
  // A tracker that never listened has failed, whatever stopped it: a service manager or a
  // script must not take that for an orderly stop.
  return served ? 0 : 1;
}

}  // namespace ostrel
