// `relvane check-config [FILE]`: reads a configuration file with the loaders start-up uses and says
// whether the service would start with it, without opening a socket or writing a log file, so an
// operator can check a change before restarting.
//
// Thread safety: runs on the main thread before anything else has started.
#pragma once

#include <string>

inline constexpr const char* kCheckConfigArgument = "check-config";

// Prints every problem as "<file>: <problem>" and then one summary line on standard output.
// Returns 0 when start-up would accept the file, 1 otherwise. Stricter than start-up in two places,
// because a service in either state serves nothing: a file that cannot be opened (start-up runs on
// defaults with no account) and a file without accounts.
int checkConfiguration(const std::string& fileName);
