// Bounds of the HTTP listener: how long a connection may sit idle or trickle a request, how long a
// response may take to leave, how large a request may be, how many connections are served at once
// and on how many event loops. Tests shorten the times; production uses the defaults and the
// environment overrides of the connection maximum and the loop count.
//
// Thread safety: a plain value, copied into each server at construction.
#pragma once

#include <cstddef>

inline constexpr std::size_t kDefaultHTTPMaxConnections = 10000;

struct HTTPServerLimits {
  int idleTimeoutMs = 15000;         // between requests on a kept-alive connection
  int requestReadTimeoutMs = 30000;  // from the first byte of a request to its last body byte
  int sendTimeoutMs = 10000;         // a client that reads nothing for this long is dropped
  int acceptWaitMs = 100;            // longest wait of a loop for events; a stop is noticed after it
  std::size_t maxHeadBytes = 65535;
  std::size_t maxBodyBytes = 1048576;
  std::size_t maxConnections = kDefaultHTTPMaxConnections;
  int loopCount = 0;  // event loops; 0 means one per core
};
