// The entry point: --version and --help are answered, the executable's directory becomes current,
// a service switch is handled, and otherwise the console server runs.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_server.hpp"
#include "app/service_control.hpp"
#include "config/config.hpp"
#include "core/build_info.hpp"
#include "core/interrupt.hpp"
#include "platform/file_system.hpp"

namespace {

constexpr const char* kHelpText =
    "Usage: ostrel [SWITCH]\n"
    "A BitTorrent tracker that is its own web server. It works in the directory that holds its\n"
    "executable when started by a path, else in the current directory; it reads and rewrites\n"
    "vorn.cfg there, with every setting and its default, and keeps its state files beside it.\n"
    "\n"
    "Without a switch it runs as a console server until SIGINT or SIGTERM (a second one during\n"
    "the stop ends it at once with status 1).\n"
    "\n"
    "  -i        install the service named by tracker_service_name\n"
    "  -u        remove the service\n"
    "  -start    start the installed service\n"
    "  -stop     stop the installed service\n"
    "  -s        run as the service (as the service manager starts it)\n"
    "  -V, --version   print the version and exit\n"
    "  -h, --help      print this text and exit\n"
    "\n"
    "Service switches are compared in any letter case; any other argument prints the service\n"
    "name and runs the console server. Only the first argument is looked at.\n"
    "The settings, files and signals are described in ostrel(8).\n";

// Answers --version and --help (and -V, -h), compared exactly, before anything is read or
// written. None for any other argument.
std::optional<int> runInformationSwitch(std::string_view argument) {
  if (argument == "--version" || argument == "-V") {
    std::printf("%.*s %.*s\n", static_cast<int>(ostrel::build::kProgramName.size()),
                ostrel::build::kProgramName.data(),
                static_cast<int>(ostrel::build::kVersion.size()), ostrel::build::kVersion.data());
  } else if (argument == "--help" || argument == "-h") {
    std::fputs(kHelpText, stdout);
  } else {
    return std::nullopt;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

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
  if (argc > 1) {
    if (std::optional<int> status = runInformationSwitch(argv[1])) return *status;
  }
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
