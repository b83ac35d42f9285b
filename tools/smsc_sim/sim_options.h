// Command-line options of the smsc_sim program. Thread-compatible.
#pragma once

#include <string>

#include "smsc_sim/smsc_server.h"

namespace smsc_sim {

struct ProgramOptions {
  ServerOptions server;
  std::string portsFile;  // where to write {"smpp_port":..,"control_port":..} once listening
  bool help = false;
};

// False with `error` set on an unknown option, a missing or bad value.
bool parseOptions(int argc, const char* const* argv, ProgramOptions& out, std::string& error);

extern const char kUsage[];

}  // namespace smsc_sim
