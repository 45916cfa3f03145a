// The entry point: the executable's directory becomes current, a service switch is handled, and
// otherwise the console server runs.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/interrupt.hpp"
#include "core/run_server.hpp"
#include "core/service_control.hpp"
#include "platform/file_system.hpp"

namespace {

void printServiceName() {
  std::string name = ostrel::config().getString("tracker_service_name", "Ostrel Service");
  std::printf("Service name %s\n", name.c_str());
  std::fflush(stdout);
}

void enterExecutableDirectory(const char* programPath) {
  if (programPath == nullptr) return;
  std::string_view path(programPath);
  std::size_t separator = path.size();
  while (separator > 0 && !ostrel::platform::isPathSeparator(path[separator - 1])) --separator;
  if (separator == 0) return;
  ostrel::platform::changeDirectory(std::string(path.substr(0, separator - 1)));
}

}  // namespace

int main(int argc, char** argv) {
  // Installed first, so an interrupt during start-up is kept as a stop request instead of
  // killing the process halfway through writing the configuration.
  ostrel::installInterruptHandling();
  enterExecutableDirectory(argc > 0 ? argv[0] : nullptr);
  if (argc > 1) {
    ostrel::loadConfiguration();
    printServiceName();
    // Only the first argument is looked at; anything else runs the console server.
    if (std::optional<int> status = ostrel::runServiceSwitch(argv[1])) return *status;
  }
  return ostrel::runServer();
}
