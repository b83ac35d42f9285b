#include "app/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "log/app_log.h"

namespace {
constexpr const char* kComponent = "Application";
constexpr const char* kFunction = "raiseOpenFileLimit";
}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    appLog(WARNING, nullptr, kComponent, kFunction, "Cannot read the open file limit: %s", std::strerror(errno));
    return;
  }
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      appLog(WARNING, nullptr, kComponent, kFunction, "Cannot raise the open file limit from %llu to %llu: %s",
             static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_max),
             std::strerror(errno));
      return;
    }
  }
  appLog(INFO, nullptr, kComponent, kFunction, "Open file limit %llu (was %llu, hard limit %llu)",
         static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(before),
         static_cast<unsigned long long>(limit.rlim_max));
}
