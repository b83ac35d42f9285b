// The one log of the service: every component reports through appLog. A line that passes the
// threshold goes to standard output and is appended to application.log in the working directory,
// which is rotated to application.1.log once it has grown past 32 MiB.
//
// Thread safety: appLog is safe from any thread; one mutex covers a whole line, from formatting to
// closing the file, so lines never interleave and rotation never races a writer. setLogLevel is
// meant for start-up, before other threads exist.
#pragma once

#include <cstdint>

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

void setLogLevel(LogLevel level);
LogLevel logLevel();

// Name shown for a level ("INFO", "WARNING", ...); "" for a value outside the table.
const char* logLevelName(int level);
