// Application log: formatting, the threshold and the 1,023-byte message cut. Writing, the file and
// its rotation are the writer's (log_writer.cpp).
#include "log/app_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log_prefix.h"
#include "log/log_writer.h"
#include "log/wall_clock.h"
#include "metrics/metrics.h"

namespace {

std::atomic<int> threshold{INFO};
std::atomic<bool> fileEnabled{true};

// Lines written, by level: a rising WARNING count is worth an alert even where nobody reads logs.
// Each level's cell is looked up once: this runs for every line.
void countLine(LogLevel level) {
  static CounterFamily& lines =
      MetricsRegistry::instance().counter("relvane_log_lines_total", "Log lines written, by level.", {"level"});
  static std::atomic<MetricCounter*> cells[SEVERE + 1] = {};
  MetricCounter* cell = cells[level].load(std::memory_order_acquire);
  if (cell == nullptr) {
    cell = &lines.with({logLevelName(level)});
    cells[level].store(cell, std::memory_order_release);
  }
  cell->add();
}

// The same head as formatLogPrefix writes, for lines too long for the stack buffer.
constexpr const char* kLineFormat = "%llu.%06llu %12p %7s %s::%s %s\n";
// Holds any line whose component and function names are of ordinary length; longer ones are
// formatted again on the heap.
constexpr size_t kLineBytes = 2 * kLogMessageBytes;

// vsnprintf into a stack buffer when the text fits, otherwise into a string of the exact size;
// then hands the text to the writer.
void formatAndAppend(LogDestination destination, bool waitUntilWritten, const char* format, va_list args) {
  char text[kLineBytes];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof text) {
    va_end(again);
    appendLogText(std::string_view(text, static_cast<size_t>(length)), destination, waitUntilWritten);
    return;
  }
  std::string longText(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(longText.data(), longText.size(), format, again);
  va_end(again);
  longText.pop_back();
  appendLogText(longText, destination, waitUntilWritten);
}

void appendFormatted(LogDestination destination, bool waitUntilWritten, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void appendFormatted(LogDestination destination, bool waitUntilWritten, const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatAndAppend(destination, waitUntilWritten, format, args);
  va_end(args);
}

}  // namespace

const char* logLevelName(int level) {
  static constexpr const char* kNames[] = {"DEBUG", "FINEST", "FINE", "INFO", "WARNING", "SEVERE"};
  if (level < 0 || level > SEVERE) return "";
  return kNames[level];
}

bool logLevelFromName(std::string_view name, LogLevel& level) {
  for (int candidate = DEBUG; candidate <= SEVERE; ++candidate) {
    if (name == logLevelName(candidate)) {
      level = static_cast<LogLevel>(candidate);
      return true;
    }
  }
  return false;
}

void setLogFileEnabled(bool enabled) { fileEnabled.store(enabled, std::memory_order_relaxed); }

void setLogLevel(LogLevel level) { threshold.store(level, std::memory_order_relaxed); }

LogLevel logLevel() { return static_cast<LogLevel>(threshold.load(std::memory_order_relaxed)); }

void appLog(LogLevel level, const void* object, const char* component, const char* function,
            const char* format, ...) {
  if (level < threshold.load(std::memory_order_relaxed)) return;
  countLine(level);

  const uint64_t nowUs = wallClockUs();

  // A warning or worse is on disk before the caller goes on, as it may be the last thing the
  // process says; everything below waits for the writer's next batch.
  const LogDestination destination = fileEnabled.load(std::memory_order_relaxed)
                                         ? LogDestination::kStandardOutputAndFile
                                         : LogDestination::kStandardOutputOnly;
  const bool waitUntilWritten = level >= WARNING;
  // The message is formatted straight after the prefix: one pass over it, where formatting it
  // apart and copying it in with "%s" took two on every line.
  char line[kLineBytes];
  const size_t prefix =
      formatLogPrefix(line, sizeof line, nowUs, object, logLevelName(level), component, function);
  if (prefix > 0 && prefix + kLogMessageBytes < sizeof line) {
    char* message = line + prefix;
    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(message, kLogMessageBytes, format, args);  // cuts after 1,023 bytes
    va_end(args);
    // A NUL produced by the format ends the message, as it did when the message was copied in.
    const size_t length = formatted < 0 ? 0 : strnlen(message, std::min<size_t>(formatted, kLogMessageBytes - 1));
    message[length] = '\n';
    appendLogText(std::string_view(line, prefix + length + 1), destination, waitUntilWritten);
    return;
  }

  // Component and function names too long for the line buffer: formatted apart, then on the heap.
  char message[kLogMessageBytes];
  va_list args;
  va_start(args, format);
  const int formatted = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (formatted < 0) message[0] = '\0';
  const unsigned long long seconds = nowUs / 1000000ULL;
  const unsigned long long micros = nowUs % 1000000ULL;
  appendFormatted(destination, waitUntilWritten, kLineFormat, seconds, micros, object, logLevelName(level), component,
                  function, message);
}

void logStandardOutput(std::string_view text) {
  appendLogText(text, LogDestination::kStandardOutputOnly, false);
}

void logStandardOutputFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatAndAppend(LogDestination::kStandardOutputOnly, false, format, args);
  va_end(args);
}
