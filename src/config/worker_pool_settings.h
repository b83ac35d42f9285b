// Sizing and pacing of an auto-scaling worker pool, as set by the "config" member of the
// configuration file: the receipt workers of the receive side and the message workers of the
// submit side each have one.
//
// Thread safety: a plain value; each client owns its copy.
#pragma once

#include <cstdint>

struct WorkerPoolSettings {
  int minWorkers = 2;
  int maxWorkers = 16;
  int initialWorkers = 4;   // wanted number of workers once the configuration is loaded
  int queueThreshold = 10;  // queue length that drives scaling
  uint64_t intervalUs = 0;  // receive side: least time between scaling decisions; submit side:
                            // least time between two destinations on one session
};

// Settings of the receipt workers before the file is read.
inline constexpr WorkerPoolSettings kDlrWorkerDefaults{2, 16, 4, 10, 10000 * 1000ULL};
// Settings of the message workers before the file is read.
inline constexpr WorkerPoolSettings kMessageWorkerDefaults{2, 16, 4, 10, 100 * 1000ULL};
