// The one log of the service: every component reports through appLog. A line that passes the
// threshold goes to standard output and is appended to application.log in the working directory,
// which is rotated to application.1.log once it has grown past 32 MiB. Everything else the service
// prints on standard output goes through logStandardOutput, so echoes and log lines keep the order
// in which they were issued. The writing itself is done by one thread (log/log_writer.h).
//
// Thread safety: appLog, logStandardOutput and flushLog are safe from any thread; each line enters
// the queue whole, so lines never interleave. INFO and below return once queued; WARNING and SEVERE
// return once written. setLogLevel is meant for start-up, before other threads exist. stopLogWriter
// belongs to the end of main; lines logged after it are written by the calling thread.
#pragma once

#include <cstdint>
#include <string_view>

enum LogLevel : int {
  DEBUG = 0,
  FINEST = 1,
  FINE = 2,
  INFO = 3,
  WARNING = 4,
  SEVERE = 5,
};

inline constexpr const char* kLogFileName = "application.log";
inline constexpr const char* kLogRotatedFileName = "application.1.log";
inline constexpr long kLogRotateBytes = 33554432;  // a file larger than this is rotated
inline constexpr int kLogMessageBytes = 1024;      // formatted message is cut to this minus one

// Writes one line "<sec>.<usec> <object> <level> <component>::<function> <message>".
// `object` is the instance the line is written for, or nullptr for code that has none.
void appLog(LogLevel level, const void* object, const char* component, const char* function,
            const char* format, ...) __attribute__((format(printf, 5, 6)));

// Standard output only, in order with the log lines; `text` is written as given (no line is added).
void logStandardOutput(std::string_view text);
void logStandardOutputFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Returns once everything logged or printed before the call is written to both destinations.
void flushLog();
// flushLog, then ends the writer thread. Also run from an exit hook, without waiting for the
// thread, so that lines queued before a std::exit are not lost.
void stopLogWriter();

void setLogLevel(LogLevel level);
// Off: log lines reach standard output only (for commands that inspect and leave no files behind).
void setLogFileEnabled(bool enabled);
LogLevel logLevel();

// Name shown for a level ("INFO", "WARNING", ...); "" for a value outside the table.
const char* logLevelName(int level);
// The level of an exact name from the table above; false for any other text.
bool logLevelFromName(std::string_view name, LogLevel& level);
