// The log writer: the queue, the writer thread, the open log file and its rotation.
#include "log/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "thread/thread_name.h"

namespace {

constexpr mode_t kLogFileMode = 0666;  // what fopen creates with; the umask narrows it
// How long the writer waits for more lines once the first of a batch is queued, and the size at
// which it stops waiting.
constexpr std::chrono::milliseconds kGatherTime{1};
constexpr size_t kGatherBytes = 256 * 1024;

enum class WriterMode {
  kNotStarted,  // the first queued text starts the thread
  kThread,      // the writer thread writes; callers only queue
  kCaller,      // stopped: each caller writes out the queue itself
};

// Lines bound for one file, in issue order.
struct FileLines {
  std::string text;
  std::vector<size_t> lineEnds;  // offset just past each line in `text`: rotation falls between lines

  void append(std::string_view line) {
    text.append(line);
    lineEnds.push_back(text.size());
  }
  void clear() {
    text.clear();
    lineEnds.clear();
  }
};

// Text waiting to be written, or being written. Every buffer holds its lines in issue order.
struct LogBatch {
  std::string standardOutput;
  FileLines application;
  FileLines access;

  size_t bytes() const { return standardOutput.size() + application.text.size() + access.text.size(); }
  void clear() {
    standardOutput.clear();
    application.clear();
    access.clear();
  }
};

// One file the writer appends to, kept open between batches; rotated to `rotatedPath`.
struct OpenLogFile {
  std::string path;  // "" for a file that is switched off
  std::string rotatedPath;
  int fd = -1;
  dev_t device = 0;  // identity of the open file, compared with what the path names now
  ino_t inode = 0;
  long bytes = 0;  // current size, as the rotation test needs it
};

struct LogWriterState {
  std::mutex ioMutex;  // held while a batch is taken and written; taken before queueMutex
  OpenLogFile file{kLogFileName, kLogRotatedFileName};  // application.log; guarded by ioMutex
  OpenLogFile accessFile;  // off until setAccessLogPath; guarded by ioMutex
  LogBatch writing;    // guarded by ioMutex; keeps its capacity from batch to batch

  std::mutex queueMutex;
  std::condition_variable workQueued;         // the writer thread waits here for text or a stop
  std::condition_variable roomMade;           // callers wait here while the queue is full
  std::condition_variable batchWritten;       // callers wait here for their text to be written
  LogBatch queued;                            // guarded by queueMutex
  uint64_t queuedTexts = 0;                   // guarded by queueMutex; texts queued since start
  uint64_t writtenTexts = 0;                  // guarded by queueMutex; of those, written out
  WriterMode mode = WriterMode::kNotStarted;  // guarded by queueMutex
  std::thread writer;                         // guarded by queueMutex
  LogWriterLimits limits;                     // guarded by queueMutex
  bool hurry = false;                         // guarded by queueMutex; someone waits for the next batch
  bool exitHookInstalled = false;             // guarded by queueMutex
};

// Never destroyed: static destructors and other threads may still log while the process exits.
LogWriterState& writerState() {
  static LogWriterState* const state = new LogWriterState;
  return *state;
}

// A destination that is closed or broken loses the text, as it did with stdio.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking destination (some supervisors hand down such a pipe) that is full: wait
        // for room, as a blocking one makes us do, instead of dropping the rest of the batch.
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, 1000);
        continue;
      }
      return;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void closeLogFile(OpenLogFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
}

// Leaves file.fd at -1 when the file cannot be opened; the lines then reach standard output only.
void openLogFile(OpenLogFile& file) {
  if (file.path.empty()) return;
  file.fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (file.fd < 0) return;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    closeLogFile(file);
    return;
  }
  file.device = info.st_dev;
  file.inode = info.st_ino;
  file.bytes = static_cast<long>(info.st_size);
}

// Once per batch: the path must still name the open file. Someone may have moved or removed it, or
// shortened it; the size is taken from the file so that rotation follows what is really there.
void checkLogFile(OpenLogFile& file) {
  if (file.fd >= 0) {
    struct stat info {};
    if (::stat(file.path.c_str(), &info) == 0 && info.st_dev == file.device && info.st_ino == file.inode) {
      file.bytes = static_cast<long>(info.st_size);
      return;
    }
    closeLogFile(file);
  }
  openLogFile(file);
}

void rotateLogFile(OpenLogFile& file) {
  closeLogFile(file);
  std::remove(file.rotatedPath.c_str());  // absent on the first rotation; that is fine
  std::rename(file.path.c_str(), file.rotatedPath.c_str());
  openLogFile(file);
}

// A line is written to a file that is over the limit only after that file has been rotated, so the
// file ends at the first line that took it past the limit.
void writeLogFileLines(OpenLogFile& file, const FileLines& lines, long rotateBytes) {
  if (lines.text.empty()) return;
  checkLogFile(file);
  if (file.fd < 0) return;
  const char* data = lines.text.data();
  size_t unwrittenFrom = 0;
  size_t lineStart = 0;
  for (const size_t lineEnd : lines.lineEnds) {
    if (file.bytes > rotateBytes) {
      writeAll(file.fd, data + unwrittenFrom, lineStart - unwrittenFrom);
      rotateLogFile(file);
      if (file.fd < 0) return;
      unwrittenFrom = lineStart;
    }
    file.bytes += static_cast<long>(lineEnd - lineStart);
    lineStart = lineEnd;
  }
  writeAll(file.fd, data + unwrittenFrom, lines.text.size() - unwrittenFrom);
}

// A caller is about to wait for the writer: its pause to gather lines ends now. Caller holds
// queueMutex.
void hurryLocked(LogWriterState& state) {
  state.hurry = true;
  state.workQueued.notify_one();
}

// Takes everything queued and writes it. Whoever holds ioMutex takes the batch, so batches leave in
// the order they were queued no matter which thread writes them.
void writeQueued(LogWriterState& state) {
  std::lock_guard<std::mutex> io(state.ioMutex);
  uint64_t through = 0;
  long rotateBytes = 0;
  {
    std::lock_guard<std::mutex> queue(state.queueMutex);
    if (state.writtenTexts == state.queuedTexts) return;
    std::swap(state.writing, state.queued);
    state.hurry = false;
    through = state.queuedTexts;
    rotateBytes = state.limits.rotateBytes;
  }
  state.roomMade.notify_all();

  writeAll(STDOUT_FILENO, state.writing.standardOutput.data(), state.writing.standardOutput.size());
  writeLogFileLines(state.file, state.writing.application, rotateBytes);
  writeLogFileLines(state.accessFile, state.writing.access, rotateBytes);
  state.writing.clear();

  {
    std::lock_guard<std::mutex> queue(state.queueMutex);
    state.writtenTexts = through;
  }
  state.batchWritten.notify_all();
}

void writerLoop(LogWriterState& state) {
  nameThisThread("log-writer");
  for (;;) {
    {
      std::unique_lock<std::mutex> queue(state.queueMutex);
      state.workQueued.wait(queue,
                            [&] { return state.mode != WriterMode::kThread || state.queued.bytes() > 0; });
      if (state.mode != WriterMode::kThread) return;  // whoever stopped the thread writes the rest
      // Busy callers queue a line every few microseconds: a short pause lets hundreds share one
      // write and one wake-up instead of waking this thread for nearly every line. Nobody waits
      // for an INFO line; whoever does wait (a warning, a flush, a full queue) ends the pause.
      state.workQueued.wait_for(queue, kGatherTime, [&] {
        return state.mode != WriterMode::kThread || state.hurry || state.queued.bytes() >= kGatherBytes;
      });
    }
    writeQueued(state);
  }
}

// Leaves the thread to itself rather than joining it: a join from an exit path could wait on a
// thread that is itself waiting for something the exiting thread holds.
void writeOutAtExit() {
  LogWriterState& state = writerState();
  {
    std::lock_guard<std::mutex> queue(state.queueMutex);
    state.mode = WriterMode::kCaller;
    if (state.writer.joinable()) state.writer.detach();
  }
  state.workQueued.notify_all();
  state.roomMade.notify_all();
  writeQueued(state);
}

void startWriterLocked(LogWriterState& state) {
  try {
    state.writer = std::thread([&state] { writerLoop(state); });
    state.mode = WriterMode::kThread;
  } catch (const std::system_error&) {
    state.mode = WriterMode::kCaller;  // no thread to be had: every caller writes its own lines
    return;
  }
  if (!state.exitHookInstalled) {
    state.exitHookInstalled = true;
    std::atexit(writeOutAtExit);
  }
}

}  // namespace

void appendLogText(std::string_view text, LogDestination destination, bool waitUntilWritten) {
  if (text.empty()) return;
  LogWriterState& state = writerState();
  std::unique_lock<std::mutex> queue(state.queueMutex);
  if (state.mode == WriterMode::kNotStarted) startWriterLocked(state);
  // A text larger than the whole bound still goes in, alone, or it would never go in.
  auto roomFor = [&] {
    return state.mode != WriterMode::kThread || state.queued.bytes() == 0 ||
           state.queued.bytes() + text.size() <= state.limits.queueBytes;
  };
  if (!roomFor()) {
    hurryLocked(state);
    state.roomMade.wait(queue, roomFor);
  }

  const size_t bytesBefore = state.queued.bytes();
  switch (destination) {
    case LogDestination::kStandardOutputOnly:
      state.queued.standardOutput.append(text);
      break;
    case LogDestination::kStandardOutputAndFile:
      state.queued.standardOutput.append(text);
      state.queued.application.append(text);
      break;
    case LogDestination::kAccessLog:
      state.queued.access.append(text);
      break;
  }
  const uint64_t mine = ++state.queuedTexts;

  if (state.mode != WriterMode::kThread) {
    queue.unlock();
    writeQueued(state);
    return;
  }
  if (waitUntilWritten) {
    hurryLocked(state);
    state.batchWritten.wait(queue, [&] { return state.writtenTexts >= mine; });
    return;
  }
  // The thread sleeps on an empty queue, or pauses to gather a batch until it holds kGatherBytes:
  // only the text that ends the emptiness or reaches that size wakes it.
  if (bytesBefore == 0 || (bytesBefore < kGatherBytes && state.queued.bytes() >= kGatherBytes)) {
    state.workQueued.notify_one();
  }
}

void flushLog() {
  LogWriterState& state = writerState();
  std::unique_lock<std::mutex> queue(state.queueMutex);
  const uint64_t target = state.queuedTexts;
  if (state.mode == WriterMode::kThread) {
    if (state.writtenTexts < target) hurryLocked(state);
    state.batchWritten.wait(queue, [&] { return state.writtenTexts >= target; });
    return;
  }
  queue.unlock();
  writeQueued(state);
}

void stopLogWriter() {
  LogWriterState& state = writerState();
  std::thread writer;
  {
    std::lock_guard<std::mutex> queue(state.queueMutex);
    state.mode = WriterMode::kCaller;
    writer = std::move(state.writer);
  }
  state.workQueued.notify_all();
  state.roomMade.notify_all();
  if (writer.joinable()) writer.join();
  writeQueued(state);
}

void startLogWriter() {
  LogWriterState& state = writerState();
  std::lock_guard<std::mutex> queue(state.queueMutex);
  if (state.mode != WriterMode::kThread) startWriterLocked(state);
}

void setAccessLogPath(const std::string& path) {
  LogWriterState& state = writerState();
  std::lock_guard<std::mutex> io(state.ioMutex);
  if (state.accessFile.path == path) return;
  closeLogFile(state.accessFile);
  state.accessFile.path = path;
  state.accessFile.rotatedPath = path.empty() ? std::string() : path + ".1";
}

void setLogWriterLimits(const LogWriterLimits& limits) {
  LogWriterState& state = writerState();
  std::lock_guard<std::mutex> queue(state.queueMutex);
  state.limits = limits;
}
