// smsc_sim: a simulated SMPP 3.4 SMSC for tests, the local stack and benchmarks.
#include <csignal>
#include <cstdio>
#include <fstream>

#include "smsc_sim/sim_options.h"

namespace {

smsc_sim::SmscServer* gServer = nullptr;  // for the signal handler only

void onStopSignal(int) {
  if (gServer != nullptr) gServer->stop();
}

// Written under a temporary name and renamed, so a reader never sees half a file.
bool writePortsFile(const std::string& path, const smsc_sim::SmscServer& server) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << nlohmann::json{{"smpp_port", server.smppPort()}, {"control_port", server.controlPort()}}.dump() << "\n";
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  smsc_sim::ProgramOptions options;
  std::string error;
  if (!smsc_sim::parseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "smsc_sim: %s\n%s", error.c_str(), smsc_sim::kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(smsc_sim::kUsage, stdout);
    return 0;
  }
  std::string host = options.server.host;
  smsc_sim::SmscServer server(std::move(options.server));
  if (!server.open(error)) {
    std::fprintf(stderr, "smsc_sim: %s\n", error.c_str());
    return 1;
  }
  gServer = &server;
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  std::signal(SIGPIPE, SIG_IGN);
  if (!options.portsFile.empty() && !writePortsFile(options.portsFile, server)) {
    std::fprintf(stderr, "smsc_sim: cannot write %s\n", options.portsFile.c_str());
    return 1;
  }
  std::printf("smsc_sim listening: smpp %s:%u control %s:%u\n", host.c_str(), server.smppPort(), host.c_str(),
              server.controlPort());
  std::fflush(stdout);
  server.run();
  std::printf("smsc_sim stopped\n");
  return 0;
}
