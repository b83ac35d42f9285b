// The service's start-up, run loop and ordered shutdown.
//
// Thread safety: runApplication runs once, on the main thread. publicIP is written during start-up
// before any other thread exists and only read afterwards.
#pragma once

#include <string>

inline constexpr int kExitOk = 0;             // `version`, or a normal stop after SIGINT/SIGTERM
inline constexpr int kExitStartupFailed = 1;  // start-up could not complete
inline constexpr const char* kVersionArgument = "version";

inline std::string publicIP;  // the lookup's answer exactly as received

// Everything main does; returns the exit status.
int runApplication(int argc, char** argv);
