// The application log: the line format on standard output and in the file, the threshold, the
// message cut, rotation at the size limit, whole lines in issue order under concurrent writers, the
// full queue, the file moved away from under the writer, and when lines are guaranteed written.
#include "log/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/log_writer.h"
#include "log/wall_clock.h"
#include "support/temp_dir.h"

namespace {

class AppLogTest : public TempWorkingDirTest {
 protected:
  void TearDown() override {
    setLogLevel(INFO);
    setLogWriterLimits(LogWriterLimits{});
    startLogWriter();  // in case the test stopped it
  }

  // Runs `log` and returns what it wrote to standard output, once written.
  template <typename Log>
  static std::string stdoutOf(Log log) {
    testing::internal::CaptureStdout();
    log();
    flushLog();
    return testing::internal::GetCapturedStdout();
  }

  static long fileSize(const char* name) {
    struct stat info {};
    return stat(name, &info) == 0 ? static_cast<long>(info.st_size) : -1;
  }

  // Grows or shrinks a file to `bytes` without writing them (a sparse file costs nothing).
  static void makeFileOfSize(const char* name, long bytes) {
    const int fd = open(name, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
  }
};

// The lines of `text`, each with its line end.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Splits "<seconds>.<6-digit micros><rest>" into the time stamp and the rest; false for any other shape.
bool splitTimeStamp(const std::string& line, uint64_t& stampUs, std::string& rest) {
  const size_t dot = line.find('.');
  if (dot == 0 || dot == std::string::npos || line.size() < dot + 7) return false;
  for (size_t i = 0; i < dot + 7; ++i) {
    if (i != dot && (line[i] < '0' || line[i] > '9')) return false;
  }
  stampUs = std::stoull(line.substr(0, dot)) * 1000000ULL + std::stoull(line.substr(dot + 1, 6));
  rest = line.substr(dot + 7);
  return true;
}

struct FormatCase {
  LogLevel level;
  const void* object;
  const char* expectedAfterTime;  // everything after "<seconds>.<micros>"
};

TEST_F(AppLogTest, LineFormatPadsObjectAndLevelFields) {
  const void* object = reinterpret_cast<const void*>(0x1234);
  const FormatCase cases[] = {
      {DEBUG, nullptr, "        (nil)   DEBUG Comp::func value 42\n"},
      {FINEST, nullptr, "        (nil)  FINEST Comp::func value 42\n"},
      {FINE, object, "       0x1234    FINE Comp::func value 42\n"},
      {INFO, object, "       0x1234    INFO Comp::func value 42\n"},
      {WARNING, nullptr, "        (nil) WARNING Comp::func value 42\n"},
      {SEVERE, object, "       0x1234  SEVERE Comp::func value 42\n"},
  };
  setLogLevel(DEBUG);
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(logLevelName(c.level));
    std::remove(kLogFileName);
    const uint64_t beforeUs = wallClockUs();
    const std::string out = stdoutOf([&] { appLog(c.level, c.object, "Comp", "func", "value %d", 42); });
    const uint64_t afterUs = wallClockUs();

    uint64_t stampUs = 0;
    std::string rest;
    ASSERT_TRUE(splitTimeStamp(out, stampUs, rest)) << out;
    EXPECT_EQ(rest, c.expectedAfterTime);
    EXPECT_GE(stampUs, beforeUs);
    EXPECT_LE(stampUs, afterUs);
    EXPECT_EQ(readTextFile(kLogFileName), out) << "the file gets the same line as standard output";
  }
}

TEST_F(AppLogTest, ThresholdDecidesWhatIsWrittenAnywhere) {
  const struct {
    LogLevel threshold;
    LogLevel level;
    bool written;
  } cases[] = {
      {INFO, FINE, false},  {INFO, DEBUG, false},     {INFO, INFO, true},   {INFO, WARNING, true},
      {INFO, SEVERE, true}, {SEVERE, WARNING, false}, {DEBUG, DEBUG, true}, {FINE, FINEST, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(logLevelName(c.level)) + " at threshold " + logLevelName(c.threshold));
    std::remove(kLogFileName);
    setLogLevel(c.threshold);
    const std::string out = stdoutOf([&] { appLog(c.level, nullptr, "Comp", "func", "message"); });
    EXPECT_EQ(!out.empty(), c.written) << out;
    EXPECT_EQ(fileExists(kLogFileName), c.written);
  }
}

TEST_F(AppLogTest, NamesLongerThanTheLineBufferStillGiveOneWholeLine) {
  for (const size_t length : {size_t{900}, size_t{3000}}) {
    SCOPED_TRACE(length);
    std::remove(kLogFileName);
    const std::string function(length, 'f');
    const std::string out = stdoutOf([&] { appLog(INFO, nullptr, "C", function.c_str(), "value %d", 7); });
    const std::string expectedTail = "    INFO C::" + function + " value 7\n";
    ASSERT_GE(out.size(), expectedTail.size());
    EXPECT_EQ(out.substr(out.size() - expectedTail.size()), expectedTail);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(readTextFile(kLogFileName), out);
  }
}

TEST_F(AppLogTest, MessageIsCutAfter1023BytesAndTheLineStillEnds) {
  for (const size_t length : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{5000}}) {
    SCOPED_TRACE(length);
    std::remove(kLogFileName);
    const std::string message(length, 'm');
    const std::string out = stdoutOf([&] { appLog(INFO, nullptr, "C", "f", "%s", message.c_str()); });
    const std::string expectedTail = " C::f " + std::string(std::min<size_t>(length, 1023), 'm') + "\n";
    ASSERT_GE(out.size(), expectedTail.size());
    EXPECT_EQ(out.substr(out.size() - expectedTail.size()), expectedTail);
    EXPECT_EQ(readTextFile(kLogFileName), out);
  }
}

TEST_F(AppLogTest, FileOfExactlyTheLimitIsNotRotatedButTheNextCallRotates) {
  ASSERT_TRUE(writeTextFile(kLogRotatedFileName, "older generation\n"));
  makeFileOfSize(kLogFileName, kLogRotateBytes);

  const std::string first = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "first"); });
  EXPECT_EQ(fileSize(kLogFileName), kLogRotateBytes + static_cast<long>(first.size()));
  EXPECT_EQ(readTextFile(kLogRotatedFileName), "older generation\n");

  const std::string second = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "second"); });
  EXPECT_EQ(readTextFile(kLogFileName), second) << "the rotating line starts the new file";
  EXPECT_EQ(fileSize(kLogRotatedFileName), kLogRotateBytes + static_cast<long>(first.size()))
      << "the full file replaced the older generation";

  const std::string third = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "third"); });
  EXPECT_EQ(readTextFile(kLogFileName), second + third);
}

TEST_F(AppLogTest, RotationWithoutAnOlderGeneration) {
  makeFileOfSize(kLogFileName, kLogRotateBytes + 1);
  const std::string line = stdoutOf([] { appLog(WARNING, nullptr, "C", "f", "after"); });
  EXPECT_EQ(readTextFile(kLogFileName), line);
  EXPECT_EQ(fileSize(kLogRotatedFileName), kLogRotateBytes + 1);
}

TEST_F(AppLogTest, UnwritableLogFileStillReachesStandardOutput) {
  ASSERT_EQ(mkdir(kLogFileName, 0755), 0);  // a directory cannot be opened for appending
  const std::string out = stdoutOf([] { appLog(SEVERE, nullptr, "C", "f", "still shown"); });
  EXPECT_NE(out.find("  SEVERE C::f still shown\n"), std::string::npos) << out;
}

struct BurstCase {
  const char* name;
  size_t queueBytes;
  int threads;
  int linesPerThread;
  size_t payloadBytes;
};

// Each thread numbers its lines; both destinations must hold every line whole, each thread's lines
// in the order it issued them, and the very same bytes. A queue smaller than two lines makes nearly
// every caller wait for the writer, which must neither lose nor reorder a line.
TEST_F(AppLogTest, ConcurrentWritersKeepTheirOrderInBothDestinations) {
  const BurstCase cases[] = {
      {"ample queue, long lines", kLogQueueBytes, 4, 300, 700},
      {"tiny queue: callers wait", 160, 16, 200, 40},
  };
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kLogFileName);
    setLogWriterLimits(LogWriterLimits{c.queueBytes, kLogRotateBytes});
    const std::string out = stdoutOf([&] {
      std::vector<std::thread> writers;
      for (int t = 0; t < c.threads; ++t) {
        writers.emplace_back([&c, t] {
          const std::string payload(c.payloadBytes, static_cast<char>('a' + t));
          for (int i = 0; i < c.linesPerThread; ++i) appLog(INFO, nullptr, "C", "f", "%d %d %s", t, i, payload.c_str());
        });
      }
      for (std::thread& writer : writers) writer.join();
    });
    EXPECT_EQ(readTextFile(kLogFileName), out) << "the file and standard output differ";

    std::vector<int> next(static_cast<size_t>(c.threads), 0);
    int lines = 0;
    for (const std::string& line : linesOf(out)) {
      uint64_t stampUs = 0;
      std::string rest;
      ASSERT_TRUE(splitTimeStamp(line, stampUs, rest)) << line.substr(0, 80);
      int thread = -1;
      int index = -1;
      char payloadStart = 0;
      ASSERT_EQ(std::sscanf(rest.c_str(), "        (nil)    INFO C::f %d %d %c", &thread, &index, &payloadStart), 3)
          << rest.substr(0, 80);
      ASSERT_TRUE(thread >= 0 && thread < c.threads) << rest.substr(0, 80);
      const std::string expected = "        (nil)    INFO C::f " + std::to_string(thread) + " " + std::to_string(index) +
                                   " " + std::string(c.payloadBytes, static_cast<char>('a' + thread)) + "\n";
      ASSERT_EQ(rest, expected) << "torn line";
      ASSERT_EQ(index, next[static_cast<size_t>(thread)]) << "thread " << thread << " out of order";
      ++next[static_cast<size_t>(thread)];
      ++lines;
    }
    EXPECT_EQ(lines, c.threads * c.linesPerThread);
  }
}

TEST_F(AppLogTest, StandardOutputTextKeepsItsPlaceAmongLogLines) {
  const std::string out = stdoutOf([] {
    logStandardOutput("GET / HTTP/1.1\nHost: x\n\n");
    appLog(INFO, nullptr, "C", "f", "first");
    logStandardOutputFormatted("%s\n", "json");
    logStandardOutput("");
    appLog(INFO, nullptr, "C", "f", "second");
    logStandardOutput("no line end");
  });
  const std::vector<std::string> fileLines = linesOf(readTextFile(kLogFileName));
  ASSERT_EQ(fileLines.size(), 2u) << "echoes stay out of the file";
  EXPECT_NE(fileLines[0].find(" C::f first\n"), std::string::npos);
  EXPECT_EQ(out, "GET / HTTP/1.1\nHost: x\n\n" + fileLines[0] + "json\n" + fileLines[1] + "no line end");
}

struct RotationCase {
  const char* name;
  long rotateBytes;
  int lines;
  bool flushEachLine;  // one batch per line rather than a few large ones
};

// What the file and its older generation must hold after `lines`, by the rule: before each line, a
// file larger than the limit becomes the older generation and the line starts a new file.
void expectedRotation(const std::vector<std::string>& lines, long rotateBytes, std::string& current,
                      std::string& older) {
  for (const std::string& line : lines) {
    if (static_cast<long>(current.size()) > rotateBytes) {
      older = current;
      current.clear();
    }
    current += line;
  }
}

// Standard output may be a non-blocking pipe (some supervisors hand one down) read slowly: a full
// pipe makes the writer wait for room; it must not drop the rest of what it was writing.
TEST_F(AppLogTest, AFullNonBlockingStandardOutputLosesNoLine) {
  std::fflush(stdout);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  std::string received;
  std::thread reader([&] {
    char chunk[512];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i)
    appLog(INFO, nullptr, "Pipe", "slow", "line %03d of a slowly read pipe", i);
  flushLog();
  dup2(savedStdout, STDOUT_FILENO);  // the pipe's last write end goes: the reader sees its end
  close(savedStdout);
  reader.join();
  close(fds[0]);
  const std::vector<std::string> lines = linesOf(received);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "line %03d of", i);
    EXPECT_NE(lines[static_cast<size_t>(i)].find(expected), std::string::npos)
        << lines[static_cast<size_t>(i)];
  }
}

TEST_F(AppLogTest, RotationAtTheLimitKeepsOneOlderGeneration) {
  const RotationCase cases[] = {
      {"several rotations inside one batch", 1000, 40, false},
      {"several rotations across batches", 1000, 40, true},
      {"every line past the first rotates", 0, 5, false},
      {"never reaches the limit", 1 << 20, 40, false},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kLogFileName);
    ASSERT_TRUE(writeTextFile(kLogRotatedFileName, "older generation\n"));
    setLogWriterLimits(LogWriterLimits{kLogQueueBytes, c.rotateBytes});
    const std::string out = stdoutOf([&] {
      for (int i = 0; i < c.lines; ++i) {
        appLog(INFO, nullptr, "C", "f", "line %03d of a rotation test", i);
        if (c.flushEachLine) flushLog();
      }
    });
    std::string current;
    std::string older = "older generation\n";
    expectedRotation(linesOf(out), c.rotateBytes, current, older);
    EXPECT_EQ(readTextFile(kLogFileName), current);
    EXPECT_EQ(readTextFile(kLogRotatedFileName), older);
  }
}

TEST_F(AppLogTest, FileMovedOrRemovedFromOutsideIsRecreated) {
  const struct {
    const char* name;
    bool moved;              // renamed to moved.log rather than removed
    const char* replacement;  // written at the old path afterwards; null for none
  } cases[] = {
      {"removed", false, nullptr},
      {"renamed", true, nullptr},
      {"renamed and replaced by another file", true, "someone else's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kLogFileName);
    std::remove("moved.log");
    const std::string before = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "before"); });
    ASSERT_EQ(readTextFile(kLogFileName), before);
    if (c.moved) {
      ASSERT_EQ(std::rename(kLogFileName, "moved.log"), 0);
    } else {
      ASSERT_EQ(std::remove(kLogFileName), 0);
    }
    if (c.replacement != nullptr) {
      ASSERT_TRUE(writeTextFile(kLogFileName, c.replacement));
    }
    const std::string after = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "after"); });
    EXPECT_EQ(readTextFile(kLogFileName), std::string(c.replacement != nullptr ? c.replacement : "") + after);
    if (c.moved) {
      EXPECT_EQ(readTextFile("moved.log"), before) << "nothing more is written to the moved file";
    }
  }
}

// Many INFO lines are queued first, so the writer is still busy with them when the line of interest
// comes: only a caller that waits finds its line in the file.
TEST_F(AppLogTest, WarningAndSevereAreInTheFileWhenAppLogReturns) {
  constexpr int kQueuedBefore = 3000;
  for (const LogLevel level : {WARNING, SEVERE}) {
    SCOPED_TRACE(logLevelName(level));
    std::remove(kLogFileName);
    std::string fileOnReturn;
    stdoutOf([&] {
      for (int i = 0; i < kQueuedBefore; ++i) appLog(INFO, nullptr, "C", "f", "queued %d", i);
      appLog(level, nullptr, "C", "f", "the last word");
      fileOnReturn = readTextFile(kLogFileName);
    });
    const std::vector<std::string> lines = linesOf(fileOnReturn);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kQueuedBefore + 1));
    EXPECT_NE(lines.back().find(" C::f the last word\n"), std::string::npos) << lines.back();
  }
}

TEST_F(AppLogTest, StopWritesEverythingQueuedAndLaterLinesAreWrittenAtOnce) {
  constexpr int kQueued = 3000;
  std::string fileAfterStop;
  std::string fileAfterLateLine;
  const std::string out = stdoutOf([&] {
    for (int i = 0; i < kQueued; ++i) appLog(INFO, nullptr, "C", "f", "queued %d", i);
    stopLogWriter();
    fileAfterStop = readTextFile(kLogFileName);
    appLog(INFO, nullptr, "C", "f", "after the stop");
    fileAfterLateLine = readTextFile(kLogFileName);
  });
  EXPECT_EQ(linesOf(fileAfterStop).size(), static_cast<size_t>(kQueued));
  ASSERT_EQ(linesOf(fileAfterLateLine).size(), static_cast<size_t>(kQueued + 1));
  EXPECT_NE(fileAfterLateLine.find(" C::f after the stop\n"), std::string::npos);
  EXPECT_EQ(out, fileAfterLateLine);
}

}  // namespace

namespace {

// Nobody waits for an INFO line, so the writer's pause to gather a batch must end by itself: the
// line reaches the file without a flush or a later warning.
TEST_F(AppLogTest, AnInfoLineAloneReachesTheFileWithoutAFlush) {
  std::remove(kLogFileName);
  testing::internal::CaptureStdout();
  appLog(INFO, nullptr, "C", "f", "on its own");
  std::string file;
  for (int attempt = 0; attempt < 200 && file.find("on its own") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    file = readTextFile(kLogFileName);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_NE(file.find(" C::f on its own\n"), std::string::npos) << file;
}

}  // namespace
