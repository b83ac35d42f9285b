// The log's single writer. Callers copy finished text into a bounded in-memory queue; one thread
// gathers lines for at most a millisecond after the first of a batch (cut short by anyone waiting
// for the write), takes everything queued at once and writes it with one `write` to standard
// output and as few as possible to application.log and, when one is named, the HTTP access log;
// both stay open between batches and rotate alike (the access log to "<path>.1"). The file is
// reopened when it is rotated past the size limit and when its path no longer names the open file
// (moved or removed from outside, or the working directory changed), which is checked with one
// stat per batch.
//
// Thread safety: every function is safe from any thread. Two locks, always taken in this order:
// the I/O lock, held by whoever is writing a batch (the writer thread, or a caller once the thread is
// stopped), and the queue lock, held only to copy text in or to take a batch out. Nobody does I/O
// while holding the queue lock, so a caller waits for I/O only when the queue is full or when it
// asked for its text to be written before returning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "log/app_log.h"

enum class LogDestination {
  kStandardOutputOnly,  // echoes and banners: not log lines, so not in the file
  kStandardOutputAndFile,
  kAccessLog,  // the access log's file alone; lost while no path is set
};

// Queues `text` behind everything queued before it. Waits while the queue is full. With
// `waitUntilWritten`, returns only once the text has been written to its destinations.
void appendLogText(std::string_view text, LogDestination destination, bool waitUntilWritten);

// Names the access log's file ("" turns it off, as it starts). Lines queued before the call go to
// the file named when they are written. A file that cannot be opened loses its lines, as
// application.log does, and is tried again with the next batch.
void setAccessLogPath(const std::string& path);

// Starts the writer thread if it is not running (it also starts with the first queued text, unless
// stopLogWriter was called). After stopLogWriter, tests use this to get the thread back.
void startLogWriter();

inline constexpr size_t kLogQueueBytes = 4 * 1024 * 1024;  // callers wait while this much is unwritten

// Limits the tests shrink to reach the full queue and the rotation point quickly.
struct LogWriterLimits {
  size_t queueBytes = kLogQueueBytes;
  long rotateBytes = kLogRotateBytes;
};
void setLogWriterLimits(const LogWriterLimits& limits);
