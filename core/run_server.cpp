#include "core/run_server.hpp"

#include "config/config.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/socket_layer.hpp"
#include "platform/thread.hpp"

namespace ostrel {

namespace {

// Longest wait of one main-loop step, in milliseconds, before the stop request is looked at
// again.
constexpr int kStepWaitMilliseconds = 100;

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

// One step of the main loop. Until the server is built into it, a step only waits for the stop
// request. Returns true once a stop was requested.
bool updateStep() {
  if (globals().stopRequested) return true;
  platform::sleepMilliseconds(kStepWaitMilliseconds);
  return globals().stopRequested;
}

}  // namespace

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
  while (!updateStep()) {
  }
  closeLogFiles();
  platform::stopSocketLayer();
  return 0;
}

}  // namespace ostrel
