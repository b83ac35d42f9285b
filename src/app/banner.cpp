// Start-up banner.
#include "app/banner.h"

#include "log/app_log.h"

#ifndef RELVANE_BUILD_ID
#error "the build must define RELVANE_BUILD_ID"
#endif

const char* buildId() { return RELVANE_BUILD_ID; }

void printBanner() {
  logStandardOutputFormatted("Kelvadi %s | Build time: %s %s | Build %s\n", kProductName, __DATE__, __TIME__,
                             buildId());
  // Flushed so that it precedes anything the stop handler writes straight to the descriptor.
  flushLog();
}
