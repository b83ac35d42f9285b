// Application log: formatting, the threshold, the 1,023-byte message cut and size-based rotation.
#include "log/app_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log/wall_clock.h"

namespace {

std::atomic<int> threshold{INFO};
std::mutex logMutex;  // guards formatting, standard output and the log files as one step

// Opens the log for appending and rotates it first when it has grown past the limit. Returns null
// when the file cannot be opened; the caller has then written the line to standard output only.
FILE* openLogForAppend() {
  FILE* file = std::fopen(kLogFileName, "a");
  if (file == nullptr) return nullptr;
  if (std::ftell(file) > kLogRotateBytes) {
    std::fclose(file);
    std::remove(kLogRotatedFileName);  // absent on the first rotation; that is fine
    std::rename(kLogFileName, kLogRotatedFileName);
    file = std::fopen(kLogFileName, "a");
  }
  return file;
}

}  // namespace

const char* logLevelName(int level) {
  static constexpr const char* kNames[] = {"DEBUG", "FINEST", "FINE", "INFO", "WARNING", "SEVERE"};
  if (level < 0 || level > SEVERE) return "";
  return kNames[level];
}

void setLogLevel(LogLevel level) { threshold.store(level, std::memory_order_relaxed); }

LogLevel logLevel() { return static_cast<LogLevel>(threshold.load(std::memory_order_relaxed)); }

void appLog(LogLevel level, const void* object, const char* component, const char* function,
            const char* format, ...) {
  if (level < threshold.load(std::memory_order_relaxed)) return;

  const uint64_t nowUs = wallClockUs();
  const unsigned long long seconds = nowUs / 1000000ULL;
  const unsigned long long micros = nowUs % 1000000ULL;

  std::lock_guard<std::mutex> lock(logMutex);

  char message[kLogMessageBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);  // cuts after 1,023 bytes
  va_end(args);

  const char* levelName = logLevelName(level);
  std::printf("%llu.%06llu %12p %7s %s::%s %s\n", seconds, micros, object, levelName, component, function,
              message);
  std::fflush(stdout);

  FILE* file = openLogForAppend();
  if (file == nullptr) return;
  std::fprintf(file, "%llu.%06llu %12p %7s %s::%s %s\n", seconds, micros, object, levelName, component,
               function, message);
  std::fclose(file);
}
