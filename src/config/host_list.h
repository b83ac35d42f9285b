// The SMSC addresses of the configuration file's "hosts" array. Every account's sessions are opened
// to each of them in turn, with the account's own port.
//
// Thread safety: written by loadHostsFromJSON on the main thread before any other thread starts,
// only read afterwards.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> hostList;  // host names or dotted IPv4 addresses, file order
inline int hostCount = 0;                  // entries in hostList

// Replaces hostList with the "hosts" of the file. A file that cannot be opened gives the single host
// "127.0.0.1" and true; a file that is not JSON, or has a value of the wrong type anywhere (each is
// logged at SEVERE with its key path), gives false.
bool loadHostsFromJSON(const std::string& fileName);
